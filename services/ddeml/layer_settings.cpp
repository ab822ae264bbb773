// The DDE layer's settings from the configuration: the same for the
// layer over Unix sockets and for the bridge to the system's DDEML.
#include "platform/ddeml.h"
#include "common/c_boundary.h"
#include "platform/msgbox.h"
#include "services/config/config.h"

extern "C" void DdeLayerReadSettings(DdeLayerSettings *settings) {
  if (settings == nullptr) return;
  settings->start_offer = OS_ANSWER_ASK;
  settings->read_timeout_ms = 60000;
  // Settings that cannot be read (memory) stay the defaults.
  pvn::guarded_void([&] {
    const pvn::config::LoadResult loaded = pvn::config::current();
    if (!loaded.ok()) return;
    switch (loaded.config->start_offer) {
      case pvn::config::StartOffer::kAsk: settings->start_offer = OS_ANSWER_ASK; break;
      case pvn::config::StartOffer::kYes: settings->start_offer = OS_ANSWER_YES; break;
      case pvn::config::StartOffer::kNo: settings->start_offer = OS_ANSWER_NO; break;
    }
    settings->read_timeout_ms = loaded.config->dde_read_timeout_ms;
  });
}
