// pvn-dde-demo: a DDE server application for trying and testing the DDE
// side of pvn. Service PVNDEMO (or --service NAME), topic PLANT, items:
//   FLOW, LEVEL  numbers that change every second
//   NOTE         a text that clients may poke
//   SETPOINT     a number that clients may poke
//   SLOW         never answers
// Executes: "[RESET]" is accepted (NOTE and SETPOINT return to their first
// values), anything else is refused. Runs until SIGTERM or SIGINT (on
// Windows, until Ctrl+C or until it is ended).
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <chrono>

#include "platform/ddeml.h"

namespace {

// Only the signal handler sets g_stop. Being volatile sig_atomic_t, it is reread by the main loop
// on each pass.
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

constexpr const char *kTopic = "PLANT";
constexpr const char *kFirstNote = "demo";
constexpr double kFirstSetpoint = 50.0;

uint32_t g_instance = 0;
// The string handles are created once in main. The callback tells topics and items apart by
// comparing the handles it receives with these.
HSZ g_topic = 0;
HSZ g_flow = 0, g_level = 0, g_note = 0, g_setpoint = 0, g_slow = 0;
double g_flow_value = 0;
double g_level_value = 0;
std::string g_note_value = kFirstNote;
double g_setpoint_value = kFirstSetpoint;

std::string number_text(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

// The text of an item, or false for an item this server does not have.
bool item_text(HSZ item, std::string *text) {
  // SLOW has no text here, so an advise request for it gets no data.
  if (item == g_flow) *text = number_text(g_flow_value);
  else if (item == g_level) *text = number_text(g_level_value);
  else if (item == g_note) *text = g_note_value;
  else if (item == g_setpoint) *text = number_text(g_setpoint_value);
  else return false;
  return true;
}

HDDEDATA answer(HSZ item) {
  std::string text;
  if (!item_text(item, &text)) return 0;
  // The size includes the terminating zero, as CF_TEXT data carries it.
  return DdeCreateDataHandle(g_instance, reinterpret_cast<const uint8_t *>(text.c_str()),
                             static_cast<uint32_t>(text.size() + 1), 0, item, CF_TEXT, 0);
}

// The text of a data handle, up to its first zero byte.
std::string text_of(HDDEDATA data) {
  // The first call, with no buffer, gives the size and the second copies the data. The resize
  // drops everything from the first zero byte on.
  uint32_t size = DdeGetData(data, nullptr, 0, 0);
  std::string text(size, '\0');
  DdeGetData(data, reinterpret_cast<uint8_t *>(text.data()), size, 0);
  text.resize(std::strlen(text.c_str()));
  return text;
}

// strtod skips leading white space, and trailing spaces, tabs and line ends are allowed.
// "55.5\r\n" gives 55.5, while "55x", "inf" and "nan" are refused.
bool parse_number(const std::string &text, double *value) {
  char *end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end == text.c_str()) return false;
  while (*end == ' ' || *end == '\r' || *end == '\n' || *end == '\t') ++end;
  if (*end != '\0' || !std::isfinite(v)) return false;
  *value = v;
  return true;
}

HDDEDATA callback(uint32_t type, uint32_t, HCONV, HSZ hsz1, HSZ hsz2, HDDEDATA data, uintptr_t,
                  uintptr_t) {
  switch (type) {
    // Connections are accepted only for the topic PLANT.
    case XTYP_CONNECT: return hsz1 == g_topic ? 1 : 0;
    // Advise loops are allowed for all five items, SLOW included.
    case XTYP_ADVSTART: return hsz2 == g_flow || hsz2 == g_level || hsz2 == g_note ||
                               hsz2 == g_setpoint || hsz2 == g_slow;
    case XTYP_REQUEST:
      // CBR_BLOCK blocks the transaction, and nothing here ever unblocks it, so a request for SLOW
      // gets no answer.
      if (hsz2 == g_slow) return CBR_BLOCK;
      return answer(hsz2);
    case XTYP_ADVREQ: return answer(hsz2);
    case XTYP_POKE: {
      std::string text = text_of(data);
      if (hsz2 == g_note) {
        g_note_value = text;
      } else if (hsz2 == g_setpoint) {
        // parse_number writes only on success, so a refused poke leaves the setpoint as it was.
        if (!parse_number(text, &g_setpoint_value)) return DDE_FNOTPROCESSED;
      } else {
        return DDE_FNOTPROCESSED;
      }
      // The advise loops on the poked item are told of the change, and their clients then fetch
      // the new value through XTYP_ADVREQ.
      DdePostAdvise(g_instance, g_topic, hsz2);
      return DDE_FACK;
    }
    case XTYP_EXECUTE:
      // Only the exact text is accepted, so "[reset]" or "[RESET] " is refused.
      if (text_of(data) != "[RESET]") return DDE_FNOTPROCESSED;
      g_note_value = kFirstNote;
      g_setpoint_value = kFirstSetpoint;
      DdePostAdvise(g_instance, g_topic, g_note);
      DdePostAdvise(g_instance, g_topic, g_setpoint);
      return DDE_FACK;
    default: return 0;
  }
}

constexpr const char *kUsage = "usage: pvn-dde-demo [--service NAME] [PLANT]\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

int help() {
  std::fputs(kUsage, stdout);
  std::fputs("A DDE server application for trying and testing pvn's DDE side: service PVNDEMO, topic PLANT,\n"
             "items FLOW, LEVEL, NOTE, SETPOINT and SLOW; the execute [RESET]. Runs until SIGTERM or SIGINT.\n"
             "\n"
             "  --service NAME  serve NAME instead of PVNDEMO (1 to 32 letters, digits, '_' or '-')\n"
             "  PLANT           the topic, as a client's start offer names it; any other argument is refused\n"
             "  -h, --help      print this help and exit\n",
             stdout);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  std::string service = "PVNDEMO";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // When "--service" is the last argument it has no value. It then falls through to the topic
    // check and ends with the usage text and code 2.
    if (arg == "--service" && i + 1 < argc) {
      service = argv[++i];
    } else if (arg == "--help" || arg == "-h") {
      return help();
    } else if (strcasecmp(argv[i], kTopic) != 0) {
      // A client that starts this program names the topic it wants.
      return usage();
    }
  }
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
#ifdef SIGPIPE
  // With SIGPIPE ignored, a write to a closed connection returns an error instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
#endif

  if (DdeInitializeA(&g_instance, callback, APPCLASS_STANDARD, 0) != DMLERR_NO_ERROR) {
    std::fprintf(stderr, "pvn-dde-demo: the DDE layer could not start\n");
    return 1;
  }
  HSZ hservice = DdeCreateStringHandleA(g_instance, service.c_str(), CP_WINANSI);
  g_topic = DdeCreateStringHandleA(g_instance, kTopic, CP_WINANSI);
  g_flow = DdeCreateStringHandleA(g_instance, "FLOW", CP_WINANSI);
  g_level = DdeCreateStringHandleA(g_instance, "LEVEL", CP_WINANSI);
  g_note = DdeCreateStringHandleA(g_instance, "NOTE", CP_WINANSI);
  g_setpoint = DdeCreateStringHandleA(g_instance, "SETPOINT", CP_WINANSI);
  g_slow = DdeCreateStringHandleA(g_instance, "SLOW", CP_WINANSI);
  // Start-up fails when the service handle could not be made or the name could not be registered,
  // for example when another server already uses it.
  if (hservice == 0 || DdeNameService(g_instance, hservice, 0, DNS_REGISTER) == 0) {
    std::fprintf(stderr,
                 "pvn-dde-demo: cannot serve '%s' (a name of 1 to 32 letters, digits, '_' or "
                 "'-' that no other server uses)\n",
                 service.c_str());
    DdeUninitialize(g_instance);
    return 1;
  }
  // stdout is flushed so a reader of the pipe sees the start-up line at once.
  std::printf("pvn-dde-demo: serving %s, topic %s\n", service.c_str(), kTopic);
  std::fflush(stdout);

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto next_tick = start;
  while (!g_stop) {
    const auto now = Clock::now();
    // t counts seconds since start. FLOW swings 120 ± 15 with a period of about 31.4 s. LEVEL
    // rises 0.5 per whole second, so t = 3.2 gives 41.5.
    if (now >= next_tick) {
      const double t = std::chrono::duration<double>(now - start).count();
      g_flow_value = 120.0 + 15.0 * std::sin(t / 5.0);
      g_level_value = 40.0 + 0.5 * std::floor(t);
      DdePostAdvise(g_instance, g_topic, g_flow);
      DdePostAdvise(g_instance, g_topic, g_level);
      // next_tick advances from its previous value, not from now, so ticks do not drift. A late
      // loop runs the ticks it missed with no wait between them.
      next_tick += std::chrono::seconds(1);
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - Clock::now()).count();
    if (wait < 0) wait = 0;
    // Each pump waits at most 200 ms, so a stop signal is noticed within about that time even when
    // the next tick is further off.
    DdePumpMessages(static_cast<uint32_t>(wait > 200 ? 200 : wait));
  }
  // On stop, the service name is unregistered before the DDE instance ends.
  DdeNameService(g_instance, hservice, 0, DNS_UNREGISTER);
  DdeUninitialize(g_instance);
  return 0;
}
