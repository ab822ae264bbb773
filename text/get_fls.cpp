// pvn_get_fls: the text of an error number from the message file
// "PVNERROR", which stays open from the first call until a caller asks
// for the close (error number 0 with size 0).
#include "include/pvn.h"
#include "text/fls.h"

namespace pvn {
namespace {

// The open "PVNERROR" file; 0 while none is open. Callers serialise.
uint32_t g_pvnerror = 0;

}  // namespace

void fls_close_error_file() {
  if (g_pvnerror != 0) fls_close_text(g_pvnerror);
  g_pvnerror = 0;
}

}  // namespace pvn

extern "C" PVN_API int32_t pvn_get_fls(int16_t error_number, char *buffer, int16_t size) {
  using namespace pvn;
  if (error_number == 0 && size == 0 && g_pvnerror != 0) {
    fls_close_error_file();
    return 1;
  }
  if (buffer == nullptr && size > 0) return PVN_E_BAD_ARGUMENT;
  if (g_pvnerror == 0 && fls_open_text("PVNERROR", &g_pvnerror) != nullptr) {
    g_pvnerror = 0;
    return 0;
  }
  fls_get_text(g_pvnerror, error_number, buffer, size, 0);
  return 1;
}
