// Advise data to a group of 1,000 advised DDE items: a server on a thread
// of its own posts a new value of every item, and the caller's thread
// pumps until all 1,000 have been stored in the group (dde_updates_per_s).
// The baseline carries the same frames (same header, item name and text)
// over a plain Unix socket pair between two threads and only parses them
// (raw_updates_per_s). dde_vs_raw_ratio is the time of the first over the
// second.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/against_baseline.h"
#include "include/pvn.h"
#include "platform/ddeml.h"

namespace {

constexpr int kItems = 1000;

std::string item_name(int i) { return "ITEM" + std::to_string(i); }

// The server: answers connects, advise starts and requests of topic T on
// service BENCH, and posts every item when asked.
std::atomic<int> g_round{0};
std::atomic<bool> g_serving{false};
std::atomic<bool> g_stop{false};
uint32_t g_server = 0;
HSZ g_topic = 0;
std::string g_value = "0.000";

HDDEDATA serve(uint32_t type, uint32_t, HCONV, HSZ, HSZ item, HDDEDATA, uintptr_t, uintptr_t) {
  switch (type) {
    case XTYP_CONNECT:
    case XTYP_ADVSTART: return 1;
    case XTYP_REQUEST:
    case XTYP_ADVREQ:
      return DdeCreateDataHandle(g_server, reinterpret_cast<const uint8_t *>(g_value.c_str()),
                                 static_cast<uint32_t>(g_value.size() + 1), 0, item, CF_TEXT, 0);
    default: return 0;
  }
}

void server_thread() {
  DdeInitializeA(&g_server, serve, APPCLASS_STANDARD, 0);
  g_topic = DdeCreateStringHandleA(g_server, "T", 0);
  DdeNameService(g_server, DdeCreateStringHandleA(g_server, "BENCH", 0), 0, DNS_REGISTER);
  g_serving = true;
  int posted = 0;
  while (!g_stop) {
    DdePumpMessages(1);
    if (int round = g_round.load(); round != posted) {
      posted = round;
      g_value = std::to_string(round) + ".000";
      DdePostAdvise(g_server, g_topic, 0);
    }
  }
  DdeUninitialize(g_server);
}

// One frame as the layer writes it: header, item name, text.
std::string frame(const std::string &item, const std::string &text) {
  std::string f(16, '\0');
  const uint32_t body = static_cast<uint32_t>(item.size() + text.size() + 1);
  const uint16_t item_length = static_cast<uint16_t>(item.size());
  std::memcpy(&f[0], &body, 4);
  f[4] = 9;
  std::memcpy(&f[12], &item_length, 2);
  f += item;
  f += text;
  f.push_back('\0');
  return f;
}

void BM_AdviseToThousandItems(benchmark::State &state) {
  const std::string dir = std::filesystem::temp_directory_path() / ("pvn-dde-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  // The benchmark may run this function more than once.
  g_stop = false;
  g_serving = false;
  g_server = 0;
  g_round = 0;
  std::thread server(server_thread);
  while (!g_serving) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  pvn_set_hInstance(1);
  Group *group = pvn_define_group(1, 0);
  std::vector<uint32_t> handles;
  for (int i = 0; i < kItems; ++i)
    handles.push_back(pvn_define_ntf(group, "=BENCH", "T", item_name(i).c_str(), nullptr));
  pvn_lookup(group);
  // Advise starts and first values: everything settles before timing.
  for (int i = 0; i < 2000 && pvn_get_error(group, handles.back()) != 0; ++i) DdePumpMessages(5);
  while (DdePumpMessages(20) != 0) {
  }

  // The baseline's socket pair and writer.
  int pair[2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
  std::string burst;
  for (int i = 0; i < kItems; ++i) burst += frame(item_name(i), "12345.000");
  std::atomic<int> raw_round{0};
  std::atomic<bool> raw_stop{false};
  std::thread writer([&] {
    int sent = 0;
    while (!raw_stop) {
      if (raw_round.load() == sent) {
        std::this_thread::yield();
        continue;
      }
      ++sent;
      for (size_t at = 0; at < burst.size();) {
        ssize_t n = ::send(pair[0], burst.data() + at, burst.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return;
        at += static_cast<size_t>(n);
      }
    }
  });

  std::string in;
  std::vector<char> buf(1 << 16);
  pvn::bench::against_baseline(
      state, "dde",
      [&] {
        g_round.fetch_add(1);
        uint32_t got = 0;
        while (got < kItems) got += DdePumpMessages(100);
      },
      "raw",
      [&] {
        raw_round.fetch_add(1);
        int frames = 0;
        while (frames < kItems) {
          ssize_t n = ::recv(pair[1], buf.data(), buf.size(), 0);
          if (n <= 0) break;
          in.append(buf.data(), static_cast<size_t>(n));
          size_t at = 0;
          while (in.size() - at >= 16) {
            uint32_t body;
            std::memcpy(&body, in.data() + at, 4);
            if (in.size() - at < 16 + body) break;
            benchmark::DoNotOptimize(in.data() + at + 16);
            at += 16 + body;
            ++frames;
          }
          in.erase(0, at);
        }
      },
      "dde_vs_raw_ratio");
  state.counters["dde_updates_per_s"] =
      kItems / (state.counters["dde_us"] / 1e6);
  state.counters["raw_updates_per_s"] =
      kItems / (state.counters["raw_us"] / 1e6);

  raw_stop = true;
  ::shutdown(pair[0], SHUT_RDWR);
  writer.join();
  ::close(pair[0]);
  ::close(pair[1]);
  pvn_delete_group(group);
  g_stop = true;
  server.join();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AdviseToThousandItems)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
