// A group read of 10,000 floats from a pvnd over TCP loopback, against a
// raw loopback exchange of the same size between two plain sockets (a
// 100-byte request, a 40,000-byte reply) in the same run:
// remote_vs_raw_ratio. And a group over 10 nodes whose servers each delay
// their replies by L: overlap_ratio is the group read's time over L (the
// requests are in flight together when it stays near 1; the delay is a
// proxy's in front of each server). And 20 client
// processes each reading the 10,000 items in a loop against one server:
// the aggregate items per second, and the server's resident memory per
// connection.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/against_baseline.h"
#include "bench/value_pointers.h"
#include "include/pvn.h"
#include "services/pdb/engine.h"
#include "services/wire/wire.h"
#include "tests/support/test_nodes.h"
#include "tests/support/delay_proxy.h"
#include "tests/support/loopback.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kBlocks = 10000;
constexpr int kDelayed = 10;
constexpr int kDelayMs = 20;
constexpr std::size_t kRequestBytes = 100;
constexpr std::size_t kReplyBytes = 4 * kBlocks;

std::string tag_of(int i) { return "FT" + std::to_string(100000 + i); }

using pvn::loopback::accept_from;
using pvn::loopback::connect_to;
using pvn::loopback::free_port;
using pvn::loopback::listen_on;

std::vector<pid_t> servers;
int server_port = 0;  // BENCH's

void stop_servers() {
  for (pid_t pid : servers) ::kill(pid, SIGTERM);
  for (pid_t pid : servers) ::waitpid(pid, nullptr, 0);
  servers.clear();
}

// The proxies that delay the replies of the delayed nodes' servers.
std::vector<std::unique_ptr<pvn::loopback::DelayProxy>> proxies;

// Starts pvnd for one node of its own configuration; returns its port.
int start_server(const fs::path &dir, const std::string &node, const std::string &database) {
  const int port = free_port();
  const fs::path config = dir / (node + "-server.toml");
  std::ofstream(config) << "[node]\nname = \"" << node << "\"\n[nodes." << node << "]\nlocal = true\n"
                        << "database = \"" << database << "\"\n[server]\nlisten = [\"127.0.0.1:" << port
                        << "\"]\nsocket = \"" << (dir / (node + ".sock")).string() << "\"\n";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, (dir / (node + ".log")).c_str(), O_WRONLY | O_CREAT, 0600);
  const std::string path = config.string();
  const char *argv[] = {PVND, "--config", path.c_str(), "--foreground", nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, PVND, &actions, nullptr, const_cast<char **>(argv), environ) == 0) servers.push_back(pid);
  posix_spawn_file_actions_destroy(&actions);
  for (int i = 0; i < 200; ++i) {
    const int s = connect_to(port);
    if (s >= 0) {
      ::close(s);
      break;
    }
    std::this_thread::sleep_for(25ms);
  }
  return port;
}

const fs::path &setup() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("pvn-remote-bench-" + std::to_string(getpid()));
    fs::create_directories(d);
    std::string plant = "[types.AI]\nentries = 32767\n";
    for (int i = 0; i < kBlocks; ++i) plant += "[[block]]\ntag = \"" + tag_of(i) + "\"\ntype = \"AI\"\n";
    std::ofstream(d / "plant.pdb") << plant;
    std::ofstream(d / "small.pdb") << "[types.AI]\nentries = 16\n[[block]]\ntag = \"" << tag_of(0)
                                   << "\"\ntype = \"AI\"\n";
    server_port = start_server(d, "BENCH", "plant.pdb");
    std::string client = "[nodes.BENCH]\naddress = \"127.0.0.1:" + std::to_string(server_port) + "\"\n";
    for (int i = 0; i < kDelayed; ++i) {
      const std::string node = "D" + std::to_string(i);
      fs::copy_file(d / "small.pdb", d / (node + ".pdb"));
      proxies.push_back(std::make_unique<pvn::loopback::DelayProxy>(start_server(d, node, node + ".pdb"),
                                                                      std::chrono::milliseconds(kDelayMs)));
      client += "[nodes." + node + "]\naddress = \"127.0.0.1:" + std::to_string(proxies.back()->port()) + "\"\n";
    }
    std::ofstream(d / "pvn.toml") << client;
    setenv("PVN_CONFIG", (d / "pvn.toml").c_str(), 1);
    setenv("PVN_LOCALDB", PVN_LOCAL_TRANSPORT, 1);
    setenv("PVN_REMOTEDB", PVN_REMOTE_TRANSPORT, 1);
    pvn::test_nodes::reset();
    std::atexit([] {
      stop_servers();
      std::error_code ec;
      fs::remove_all(fs::temp_directory_path() / ("pvn-remote-bench-" + std::to_string(getpid())), ec);
    });
    return d;
  }();
  return dir;
}

std::string slurp_file(const fs::path &p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool full(int s, void *p, std::size_t n, bool send_it) {
  auto *b = static_cast<uint8_t *>(p);
  while (n > 0) {
    const ssize_t k = send_it ? ::send(s, b, n, MSG_NOSIGNAL) : ::recv(s, b, n, 0);
    if (k <= 0) return false;
    b += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

// The raw exchange: a thread answers each 100-byte request with 40,000 bytes.
class RawPeer {
 public:
  RawPeer() {
    int port = 0;
    listener_ = listen_on(port);
    thread_ = std::thread([this] {
      const int s = accept_from(listener_);
      std::vector<uint8_t> request(kRequestBytes), reply(kReplyBytes, 7);
      while (full(s, request.data(), request.size(), false) && full(s, reply.data(), reply.size(), true)) {
      }
      ::close(s);
    });
    client_ = connect_to(port);
  }
  ~RawPeer() {
    ::close(client_);
    thread_.join();
    ::close(listener_);
  }
  void exchange() {
    full(client_, request_.data(), request_.size(), true);
    full(client_, reply_.data(), reply_.size(), false);
  }

 private:
  int listener_ = -1;
  int client_ = -1;
  std::thread thread_;
  std::vector<uint8_t> request_ = std::vector<uint8_t>(kRequestBytes, 1);
  std::vector<uint8_t> reply_ = std::vector<uint8_t>(kReplyBytes);
};

void BM_RemoteGroupRead(benchmark::State &state) {
  setup();
  Group *g = pvn_define_group(1, 0);
  for (int i = 0; i < kBlocks; ++i) pvn_define_ntf(g, "BENCH", tag_of((i * 7919) % kBlocks).c_str(), "F_CV", nullptr);
  pvn_lookup(g);
  pvn_wait(g);
  RawPeer raw;
  pvn::bench::against_baseline(
      state, "remote_read",
      [&] {
        pvn_read(g);
        pvn_wait(g);
      },
      "raw_exchange", [&] { raw.exchange(); }, "remote_vs_raw_ratio");
  if (pvn_get_error(g, 0) != 0) state.SkipWithError("the remote read failed");
  pvn_delete_group(g);
}
BENCHMARK(BM_RemoteGroupRead)->Unit(benchmark::kMicrosecond);

// The least that a server and a transport of this shape can cost, with no
// library, frames, plans or checks: a peer thread waits on its event loop
// (epoll), gathers the 10,000 values from an engine's storage through
// pointers computed once, and sends them; on the client side a receiving
// thread takes the reply and hands it to the thread that waits for it, as
// a transport must whose callers may poll instead of waiting. Against the
// raw exchange in the same run: floor_vs_raw_ratio, what this machine
// leaves for a goal stated against the raw exchange.
class FloorPeer {
 public:
  explicit FloorPeer(std::vector<const uint8_t *> sources) : sources_(std::move(sources)) {
    int port = 0;
    listener_ = listen_on(port);
    server_ = std::thread([this] {
      const int s = accept_from(listener_);
      const int loop = ::epoll_create1(0);
      epoll_event e{};
      e.events = EPOLLIN;
      ::epoll_ctl(loop, EPOLL_CTL_ADD, s, &e);
      std::vector<uint8_t> request(kRequestBytes), reply(kReplyBytes);
      while (::epoll_wait(loop, &e, 1, -1) == 1 && full(s, request.data(), request.size(), false)) {
        // Each load asked for 64 items ahead, as the engine does.
        for (std::size_t i = 0; i < sources_.size(); ++i) {
          if (i + 64 < sources_.size()) __builtin_prefetch(sources_[i + 64]);
          std::memcpy(reply.data() + 4 * i, sources_[i], 4);
        }
        if (!full(s, reply.data(), reply.size(), true)) break;
      }
      ::close(loop);
      ::close(s);
    });
    client_ = connect_to(port);
    receiver_ = std::thread([this] {
      const int loop = ::epoll_create1(0);
      epoll_event e{};
      e.events = EPOLLIN;
      ::epoll_ctl(loop, EPOLL_CTL_ADD, client_, &e);
      while (::epoll_wait(loop, &e, 1, -1) == 1 && full(client_, reply_.data(), reply_.size(), false)) {
        {
          std::lock_guard<std::mutex> lock(m_);
          ++answered_;
        }
        cv_.notify_all();
      }
      ::close(loop);
    });
  }
  ~FloorPeer() {
    ::shutdown(client_, SHUT_RDWR);
    receiver_.join();
    server_.join();
    ::close(client_);
    ::close(listener_);
  }
  void exchange() {
    full(client_, request_.data(), request_.size(), true);
    std::unique_lock<std::mutex> lock(m_);
    const long want = ++asked_;
    cv_.wait(lock, [&] { return answered_ == want; });
  }

 private:
  std::vector<const uint8_t *> sources_;
  int listener_ = -1;
  int client_ = -1;
  std::thread server_, receiver_;
  std::mutex m_;
  std::condition_variable cv_;
  long asked_ = 0, answered_ = 0;
  std::vector<uint8_t> request_ = std::vector<uint8_t>(kRequestBytes, 1);
  std::vector<uint8_t> reply_ = std::vector<uint8_t>(kReplyBytes);
};

void BM_SmallestServerFloor(benchmark::State &state) {
  const fs::path &dir = setup();
  pvn::pdb::Engine engine;
  if (engine.load_text(slurp_file(dir / "plant.pdb"), "plant.pdb").status != 0) {
    state.SkipWithError("engine setup failed");
    return;
  }
  Group *g = pvn_define_group(1, 0);
  for (int i = 0; i < kBlocks; ++i) pvn_define_ntf(g, "BENCH", tag_of((i * 7919) % kBlocks).c_str(), "F_CV", nullptr);
  pvn_lookup(g);
  pvn_wait(g);
  std::vector<const uint8_t *> sources = pvn::bench::value_pointers(g, kBlocks, engine);
  pvn_delete_group(g);
  if (sources.empty()) {
    state.SkipWithError("no value pointer");
    return;
  }
  FloorPeer floor(std::move(sources));
  RawPeer raw;
  pvn::bench::against_baseline(
      state, "floor_exchange", [&] { floor.exchange(); }, "raw_exchange", [&] { raw.exchange(); },
      "floor_vs_raw_ratio");
}
BENCHMARK(BM_SmallestServerFloor)->Unit(benchmark::kMicrosecond);

void BM_DelayedNodesOverlap(benchmark::State &state) {
  setup();
  Group *g = pvn_define_group(kDelayed, 0);
  for (int i = 0; i < kDelayed; ++i) {
    pvn_define_ntf(g, ("D" + std::to_string(i)).c_str(), tag_of(0).c_str(), "F_CV", nullptr);
  }
  pvn_lookup(g);
  pvn_wait(g);
  using Clock = std::chrono::steady_clock;
  Clock::duration spent{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    pvn_read(g);
    pvn_wait(g);
    spent += Clock::now() - t0;
  }
  const double per_read_ms = std::chrono::duration<double, std::milli>(spent).count() / state.iterations();
  state.counters["group_read_ms"] = per_read_ms;
  state.counters["overlap_ratio"] = per_read_ms / kDelayMs;
  if (pvn_get_error(g, static_cast<uint32_t>(kDelayed - 1) << 16) != 0) state.SkipWithError("a delayed read failed");
  pvn_delete_group(g);
}
BENCHMARK(BM_DelayedNodesOverlap)->Unit(benchmark::kMillisecond);

constexpr int kClients = 20;
constexpr int kClientSeconds = 3;

// The server's resident set in KiB (VmRSS), 0 when unknown.
long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// One client process: defines and looks up the 10,000 items, says so in
// its ready file, reads them for kClientSeconds and prints how many reads
// it made and in how many seconds.
int run_client(const std::string &ready) {
  Group *g = pvn_define_group(1, 0);
  for (int i = 0; i < kBlocks; ++i) pvn_define_ntf(g, "BENCH", tag_of(i).c_str(), "F_CV", nullptr);
  pvn_lookup(g);
  pvn_wait(g);
  pvn_read(g);
  pvn_wait(g);
  std::ofstream(ready) << "ready\n";
  long reads = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + std::chrono::seconds(kClientSeconds);
  while (std::chrono::steady_clock::now() < until) {
    pvn_read(g);
    pvn_wait(g);
    if (pvn_get_error(g, 0) != 0) return 1;
    ++reads;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%ld %f\n", reads, seconds);
  pvn_delete_group(g);
  return 0;
}

void BM_TwentyClients(benchmark::State &state) {
  const fs::path &dir = setup();
  const pid_t server = servers.front();  // BENCH, started first
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  for (auto _ : state) {
    const long before = resident_kib(server);
    std::vector<pid_t> clients;
    for (int i = 0; i < kClients; ++i) {
      const std::string n = std::to_string(i);
      fs::remove(dir / ("ready" + n));
      setenv("PVN_BENCH_CLIENT", (dir / ("ready" + n)).c_str(), 1);
      const char *argv[] = {self.c_str(), nullptr};
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, 1, (dir / ("client" + n)).c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
      pid_t pid = -1;
      if (posix_spawn(&pid, self.c_str(), &actions, nullptr, const_cast<char **>(argv), environ) == 0) {
        clients.push_back(pid);
      }
      posix_spawn_file_actions_destroy(&actions);
    }
    unsetenv("PVN_BENCH_CLIENT");
    // Every client connected and looked up: the server's memory then.
    long during = 0;
    for (int tries = 0; tries < 600; ++tries) {
      int ready = 0;
      for (int i = 0; i < kClients; ++i) ready += fs::exists(dir / ("ready" + std::to_string(i))) ? 1 : 0;
      if (ready == kClients) {
        during = resident_kib(server);
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    double items_per_second = 0;
    bool failed = during == 0;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      int status = 0;
      ::waitpid(clients[i], &status, 0);
      long reads = 0;
      double seconds = 0;
      std::istringstream(slurp_file(dir / ("client" + std::to_string(i)))) >> reads >> seconds;
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || seconds <= 0) {
        failed = true;
        continue;
      }
      items_per_second += static_cast<double>(reads) * kBlocks / seconds;
    }
    if (failed || clients.size() != kClients) {
      state.SkipWithError("a client failed");
      return;
    }
    state.counters["aggregate_items_per_s"] = items_per_second;
    state.counters["server_kib_per_connection"] = static_cast<double>(during - before) / kClients;
    // The clients gone, the server gives their memory back: its resident
    // set returns to what it was before them (looked at for up to 2 s).
    long after = resident_kib(server);
    for (int tries = 0; tries < 40 && after > before + before / 10; ++tries) {
      std::this_thread::sleep_for(50ms);
      after = resident_kib(server);
    }
    state.counters["server_kib_before"] = static_cast<double>(before);
    state.counters["server_kib_under_load"] = static_cast<double>(during);
    state.counters["server_rss_after_ratio"] = static_cast<double>(after) / static_cast<double>(before);
  }
}
BENCHMARK(BM_TwentyClients)->Iterations(1)->Unit(benchmark::kSecond);

// Reads one whole frame; false when the connection ended.
bool read_frame(int s, std::vector<uint8_t> &frame) {
  frame.resize(pvn::wire::kHeaderSize);
  if (!full(s, frame.data(), frame.size(), false)) return false;
  uint32_t body = 0;
  std::memcpy(&body, frame.data() + 12, 4);
  frame.resize(pvn::wire::kHeaderSize + body);
  return body == 0 || full(s, frame.data() + pvn::wire::kHeaderSize, body, false);
}

// A raw connection to the server, past the handshake; -1 when none.
int open_raw(int port) {
  const int s = connect_to(port);
  if (s < 0) return -1;
  std::vector<uint8_t> hello;
  pvn::wire::encode_hello(hello);
  std::vector<uint8_t> reply;
  if (!full(s, hello.data(), hello.size(), true) || !read_frame(s, reply)) {
    ::close(s);
    return -1;
  }
  return s;
}

// A good client's read of 100 items, on a quiet server and while a bad
// client on the same event loop floods it: 64 requests in flight at all
// times, each a read of no items asking for a 16 MiB reply (52 bytes that
// once made 16 MiB each), their refusals taken as fast as they come.
// flood_latency_ratio is the good client's median read time under the
// flood over its median on the quiet server. The server spreads
// connections over its loops in turn (as many as the machine's cores, 2
// to 4): the good client connects as many connections after the bad one.
void BM_ReadLatencyUnderFlood(benchmark::State &state) {
  setup();
  const int port = server_port;
  constexpr int kGood = 100;
  constexpr int kSamples = 300;
  constexpr int kPipelined = 64;
  std::vector<DbAddress> addresses(kGood);
  {
    Group *g = pvn_define_group(1, 0);
    for (int i = 0; i < kGood; ++i) pvn_define_ntf(g, "BENCH", tag_of(i).c_str(), "F_CV", nullptr);
    pvn_lookup(g);
    pvn_wait(g);
    for (int i = 0; i < kGood; ++i) pvn_query_ntf(g, static_cast<uint32_t>(i), nullptr, nullptr, nullptr, &addresses[i]);
    pvn_delete_group(g);
  }
  const unsigned loops = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
  const int bad = open_raw(port);
  std::vector<int> between;
  for (unsigned i = 1; i < loops; ++i) between.push_back(open_raw(port));
  const int good = open_raw(port);
  if (bad < 0 || good < 0) {
    state.SkipWithError("no connection");
    return;
  }
  std::vector<uint8_t> read_frame_bytes;
  {
    pvn::wire::RequestView q;
    q.code = PVN_REQ_READ;
    q.count = kGood;
    q.addresses = addresses.data();
    q.bufsize = 4 * kGood;
    pvn::wire::encode_request(1, q, read_frame_bytes);
  }
  const auto median_read_us = [&] {
    std::vector<double> us;
    std::vector<uint8_t> reply;
    for (int i = 0; i < kSamples; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      if (!full(good, read_frame_bytes.data(), read_frame_bytes.size(), true) || !read_frame(good, reply)) break;
      us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(us.begin(), us.end());
    return us.empty() ? std::make_pair(0.0, 0.0) : std::make_pair(us[us.size() / 2], us.back());
  };
  for (auto _ : state) {
    const auto [quiet, quiet_most] = median_read_us();
    std::atomic<bool> stop{false};
    std::atomic<int> in_flight{0};
    std::atomic<long> replies{0};
    std::vector<uint8_t> flood;
    {
      pvn::wire::RequestView q;
      q.code = PVN_REQ_READ;
      q.bufsize = 16u << 20;
      pvn::wire::encode_request(2, q, flood);
    }
    std::thread reader([&] {
      std::vector<uint8_t> reply;
      while (read_frame(bad, reply)) {
        in_flight.fetch_sub(1);
        in_flight.notify_one();
        ++replies;
      }
      in_flight.store(-1);
      in_flight.notify_one();
    });
    std::thread writer([&] {
      while (!stop.load()) {
        const int now = in_flight.load();
        if (now < 0) break;
        if (now >= kPipelined) {
          in_flight.wait(now);
          continue;
        }
        in_flight.fetch_add(1);
        if (!full(bad, flood.data(), flood.size(), true)) break;
      }
    });
    std::this_thread::sleep_for(200ms);
    const auto t_flood = std::chrono::steady_clock::now();
    const long replies_before = replies.load();
    const auto [flooded, flooded_most] = median_read_us();
    const double flood_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t_flood).count();
    const long flood_replies = replies.load() - replies_before;
    stop = true;
    ::shutdown(bad, SHUT_RDWR);
    in_flight.store(-1);
    in_flight.notify_one();
    writer.join();
    reader.join();
    state.counters["quiet_read_us"] = quiet;
    state.counters["flooded_read_us"] = flooded;
    state.counters["flood_latency_ratio"] = flooded / quiet;
    state.counters["slowest_quiet_read_us"] = quiet_most;
    state.counters["slowest_flooded_read_us"] = flooded_most;
    // The bad client was served too: its refusals a second.
    state.counters["flood_replies_per_s"] = static_cast<double>(flood_replies) / flood_seconds;
  }
  for (int s : between) ::close(s);
  ::close(good);
  ::close(bad);
}
BENCHMARK(BM_ReadLatencyUnderFlood)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  if (const char *ready = std::getenv("PVN_BENCH_CLIENT"); ready != nullptr) return run_client(ready);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
