// The node server's counters, served on /metrics: connections, frames,
// requests, replies, the time requests take, bytes, the scan's cycles.
// Counting is a relaxed atomic add into a fixed slot, from any thread,
// with no lock and no allocation; each event loop counts into a shard of
// its own, so that loops on other cores do not contend for one cache
// line. render() sums the shards and writes every family in the
// Prometheus text format (version 0.0.4).
#ifndef PVN_TOOLS_PVND_METRICS_H
#define PVN_TOOLS_PVND_METRICS_H

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pvn::pvnd {

// Durations counted into fixed buckets (upper bounds in seconds, 10 µs to
// 2.5 s, and the rest), with their sum.
class Histogram {
 public:
  static constexpr std::size_t kBounds = 17;
  void observe(std::chrono::nanoseconds d);
  // The bucket counts (not cumulative; the last is beyond every bound)
  // and the sum, added to into the arrays given.
  void add_to(std::array<uint64_t, kBounds + 1> &buckets, uint64_t &sum_ns) const;

 private:
  std::array<std::atomic<uint64_t>, kBounds + 1> buckets_{};
  std::atomic<uint64_t> sum_ns_{0};
};

// Counts by a 16-bit status, in a fixed table claimed slot by slot
// without a lock; statuses beyond its room are counted together.
class StatusCounts {
 public:
  static constexpr std::size_t kSlots = 64;
  void add(uint16_t status);
  // (status + 1, count) of each slot in use; the statuses that found no
  // room go under 0.
  void add_to(std::vector<std::pair<uint32_t, uint64_t>> &out) const;

 private:
  struct Slot {
    std::atomic<uint32_t> key{0};  // status + 1; 0: free
    std::atomic<uint64_t> count{0};
  };
  std::array<Slot, kSlots> slots_{};
  std::atomic<uint64_t> beyond_{0};
};

enum class SocketKind : uint8_t { kTcp, kUnix, kCount };
// Why a connection was refused.
enum class Refusal : uint8_t {
  kAllowList,       // its address is not on the allow-list (1637)
  kMaxConnections,  // server.max_connections
  kMaxPerPeer,      // server.max_connections_per_peer
  kPlainToTls,      // a plain connection to a TLS listener (1639)
  kTlsHandshake,    // the TLS handshake failed
  kVersion,         // a client of another major version (1625)
  kCount
};
enum class Frame : uint8_t { kHello, kHelloReply, kRequest, kReply, kMalformed, kCount };

// What one event loop counts (any thread may add to it).
struct alignas(64) Counters {
  void connection(SocketKind s) { add(connections[static_cast<std::size_t>(s)]); }
  void refused(Refusal r) { add(refusals[static_cast<std::size_t>(r)]); }
  void frame(Frame f) { add(frames[static_cast<std::size_t>(f)]); }
  void request(uint8_t code) { add(requests[code]); }
  void reply(uint16_t status, std::chrono::nanoseconds took) {
    add(frames[static_cast<std::size_t>(Frame::kReply)]);
    replies.add(status);
    request_duration.observe(took);
  }
  void received(std::size_t n) { bytes_received.fetch_add(n, std::memory_order_relaxed); }
  void sent(std::size_t n) { bytes_sent.fetch_add(n, std::memory_order_relaxed); }

  static void add(std::atomic<uint64_t> &c) { c.fetch_add(1, std::memory_order_relaxed); }

  std::array<std::atomic<uint64_t>, static_cast<std::size_t>(SocketKind::kCount)> connections{};
  std::array<std::atomic<uint64_t>, static_cast<std::size_t>(Refusal::kCount)> refusals{};
  std::array<std::atomic<uint64_t>, static_cast<std::size_t>(Frame::kCount)> frames{};
  std::array<std::atomic<uint64_t>, 256> requests{};  // by request code
  StatusCounts replies;                              // by the reply's status
  Histogram request_duration;
  std::atomic<uint64_t> bytes_received{0};
  std::atomic<uint64_t> bytes_sent{0};
};

// What is known only when the page is asked for.
struct Gauges {
  std::string_view version;  // the server's, PVN_VERSION_STRING
  std::string_view node;
  uint32_t connections_open = 0;
  double uptime_seconds = 0;
};

class Metrics {
 public:
  explicit Metrics(std::size_t shards);
  Counters &shard(std::size_t i) { return *shards_[i % shards_.size()]; }
  // One cycle of the database's scan, from the scan's thread.
  void scan_cycle(std::chrono::nanoseconds took);
  // The page of /metrics.
  std::string render(const Gauges &now) const;

 private:
  std::vector<std::unique_ptr<Counters>> shards_;
  Histogram scan_;
  std::atomic<uint64_t> last_scan_ns_{0};
};

}  // namespace pvn::pvnd

#endif
