/*
 * Counts server activity in atomics and renders it as Prometheus text. Counters are split into
 * shards that writers update with relaxed atomics, and render sums all shards family by family as
 * it reads them, so a scrape is not a single snapshot but never blocks a writer. Histogram sorts
 * durations into fixed nanosecond buckets, and StatusCounts keeps reply statuses in a fixed
 * open-addressed table. The scan-cycle histogram and the last cycle's time are kept once, outside
 * the shards.
 */
#include "tools/pvnd/metrics.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "include/pvn.h"

namespace pvn::pvnd {

namespace {

// The buckets' upper bounds: in nanoseconds to count, as text to show.
struct Bound {
  uint64_t ns;
  const char *text;
};
// Bounds must rise in order: observe takes the first bound not below a duration, and histogram
// prints the buckets cumulatively. Each text is its nanosecond value written in seconds.
constexpr std::array<Bound, Histogram::kBounds> kBucketBounds = {{
    {10'000, "1e-05"},        {25'000, "2.5e-05"},      {50'000, "5e-05"},       {100'000, "0.0001"},
    {250'000, "0.00025"},     {500'000, "0.0005"},      {1'000'000, "0.001"},    {2'500'000, "0.0025"},
    {5'000'000, "0.005"},     {10'000'000, "0.01"},     {25'000'000, "0.025"},   {50'000'000, "0.05"},
    {100'000'000, "0.1"},     {250'000'000, "0.25"},    {500'000'000, "0.5"},    {1'000'000'000, "1"},
    {2'500'000'000, "2.5"},
}};

// The i-th name labels the counter at index i, so each array's order follows its enum.
constexpr std::array<const char *, static_cast<std::size_t>(SocketKind::kCount)> kSocketNames = {"tcp", "unix"};
constexpr std::array<const char *, static_cast<std::size_t>(Refusal::kCount)> kRefusalNames = {
    "allow_list", "max_connections", "max_connections_per_peer", "plain_to_tls", "tls_handshake", "protocol_version"};
constexpr std::array<const char *, static_cast<std::size_t>(Frame::kCount)> kFrameNames = {
    "hello", "hello_reply", "request", "reply", "malformed"};

struct Code {
  uint8_t code;
  const char *name;
};
// Only these codes are rendered, and each code is used directly as an index into
// Counters::requests.
constexpr Code kCodes[] = {
    {PVN_REQ_LOOKUP, "lookup"},       {PVN_REQ_READ, "read"},
    {PVN_REQ_WRITE, "write"},         {PVN_REQ_WRITE_IDENTITY, "write_identity"},
    {PVN_REQ_DELETE_BLOCK, "delete_block"}, {PVN_REQ_ADD_BLOCK, "add_block"},
    {PVN_REQ_SAVE, "save"},           {PVN_REQ_RELOAD1, "reload1"},
    {PVN_REQ_RELOAD2, "reload2"},     {PVN_REQ_RELOAD3, "reload3"},
    {PVN_REQ_READ_ASYNC, "read_async"},
};

// Relaxed loads read each counter on its own, with no ordering between counters.
uint64_t load(const std::atomic<uint64_t> &c) { return c.load(std::memory_order_relaxed); }

// A label value: backslash, double quote and line feed escaped.
std::string label(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Example: the text a"b becomes a\"b inside the label's quotes.
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string seconds(double s) {
  char text[32];
  // %.9g keeps up to nine significant digits and drops trailing zeros, so 0.0015 prints as 0.0015.
  std::snprintf(text, sizeof text, "%.9g", s);
  return text;
}

void family(std::string &out, const char *name, const char *type, const char *help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void sample(std::string &out, const char *name, const std::string &labels, const std::string &value) {
  out += name;
  // A sample with no labels is written without braces.
  if (!labels.empty()) out += "{" + labels + "}";
  out += ' ';
  out += value;
  out += '\n';
}

void histogram(std::string &out, const char *name, const std::array<uint64_t, Histogram::kBounds + 1> &buckets,
               uint64_t sum_ns) {
  const std::string base(name);
  uint64_t cumulative = 0;
  // Each bucket holds only its own count; the running total makes each le line count everything at
  // or below its bound.
  for (std::size_t i = 0; i < kBucketBounds.size(); ++i) {
    cumulative += buckets[i];
    sample(out, (base + "_bucket").c_str(), std::string("le=\"") + kBucketBounds[i].text + "\"", std::to_string(cumulative));
  }
  // The last bucket holds durations above 2.5 s; adding it makes the total the +Inf line and also
  // _count.
  cumulative += buckets[kBucketBounds.size()];
  sample(out, (base + "_bucket").c_str(), "le=\"+Inf\"", std::to_string(cumulative));
  sample(out, (base + "_sum").c_str(), {}, seconds(static_cast<double>(sum_ns) / 1e9));
  sample(out, (base + "_count").c_str(), {}, std::to_string(cumulative));
}

}  // namespace

void Histogram::observe(std::chrono::nanoseconds d) {
  // A negative duration counts as zero and lands in the first bucket.
  const uint64_t ns = d.count() > 0 ? static_cast<uint64_t>(d.count()) : 0;
  std::size_t i = 0;
  while (i < kBucketBounds.size() && ns > kBucketBounds[i].ns) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sum_ns_.fetch_add(ns, std::memory_order_relaxed);
}

void Histogram::add_to(std::array<uint64_t, kBounds + 1> &buckets, uint64_t &sum_ns) const {
  for (std::size_t i = 0; i < buckets.size(); ++i) buckets[i] += load(buckets_[i]);
  sum_ns += load(sum_ns_);
}

void StatusCounts::add(uint16_t status) {
  // Keys are the status plus one, so that 0 can mean a free slot; status 0 (success) is stored as
  // key 1.
  const uint32_t key = uint32_t{status} + 1;
  // Linear probing starts at a slot hashed from the status and visits every slot at most once.
  std::size_t at = (status * 37u) % kSlots;
  for (std::size_t probe = 0; probe < kSlots; ++probe, at = (at + 1) % kSlots) {
    Slot &slot = slots_[at];
    uint32_t found = slot.key.load(std::memory_order_relaxed);
    // A free slot is claimed; one that another thread claimed for the
    // same status at once counts as well.
    if (found == 0 && !slot.key.compare_exchange_strong(found, key, std::memory_order_relaxed)) {
      // A failed exchange loads the winning key into found; probing moves on only if that key
      // belongs to another status.
      if (found != key) continue;
    } else if (found != 0 && found != key) {
      continue;
    }
    slot.count.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // When every slot is held by other statuses, the reply is counted in beyond_.
  beyond_.fetch_add(1, std::memory_order_relaxed);
}

void StatusCounts::add_to(std::vector<std::pair<uint32_t, uint64_t>> &out) const {
  for (const Slot &slot : slots_) {
    const uint32_t key = slot.key.load(std::memory_order_relaxed);
    if (key != 0) out.emplace_back(key, load(slot.count));
  }
  // beyond_ is reported under key 0, which no slot's key can equal.
  if (const uint64_t n = load(beyond_); n != 0) out.emplace_back(0, n);
}

Metrics::Metrics(std::size_t shards) {
  // At least one shard exists, even when shards is 0.
  for (std::size_t i = 0; i < std::max<std::size_t>(shards, 1); ++i) shards_.push_back(std::make_unique<Counters>());
}

void Metrics::scan_cycle(std::chrono::nanoseconds took) {
  scan_.observe(took);
  // A negative duration is stored as 0 so that the cast to unsigned cannot wrap.
  last_scan_ns_.store(static_cast<uint64_t>(std::max<int64_t>(took.count(), 0)), std::memory_order_relaxed);
}

std::string Metrics::render(const Gauges &now) const {
  // The shards summed.
  const auto sum = [this](auto member) {
    uint64_t total = 0;
    for (const auto &shard : shards_) total += load(member(*shard));
    return total;
  };
  std::string out;
  out.reserve(8192);

  family(out, "pvnd_build_info", "gauge", "The server's version and the node it serves (always 1).");
  sample(out, "pvnd_build_info", "version=\"" + label(now.version) + "\",node=\"" + label(now.node) + "\"", "1");
  family(out, "pvnd_uptime_seconds", "gauge", "Seconds since the server started.");
  sample(out, "pvnd_uptime_seconds", {}, seconds(now.uptime_seconds));

  family(out, "pvnd_connections_open", "gauge",
         "Connections served now, TLS handshakes in progress included.");
  sample(out, "pvnd_connections_open", {}, std::to_string(now.connections_open));
  family(out, "pvnd_connections_total", "counter", "Connections accepted, refused ones included, by socket.");
  for (std::size_t i = 0; i < kSocketNames.size(); ++i) {
    sample(out, "pvnd_connections_total", std::string("socket=\"") + kSocketNames[i] + "\"",
           std::to_string(sum([i](const Counters &c) -> const std::atomic<uint64_t> & { return c.connections[i]; })));
  }
  family(out, "pvnd_connections_refused_total", "counter", "Connections refused, by reason.");
  for (std::size_t i = 0; i < kRefusalNames.size(); ++i) {
    sample(out, "pvnd_connections_refused_total", std::string("reason=\"") + kRefusalNames[i] + "\"",
           std::to_string(sum([i](const Counters &c) -> const std::atomic<uint64_t> & { return c.refusals[i]; })));
  }

  family(out, "pvnd_frames_total", "counter",
         "Frames received (hello, request) and sent (hello_reply, reply), and frames that did not decode"
         " (malformed), by type.");
  for (std::size_t i = 0; i < kFrameNames.size(); ++i) {
    sample(out, "pvnd_frames_total", std::string("type=\"") + kFrameNames[i] + "\"",
           std::to_string(sum([i](const Counters &c) -> const std::atomic<uint64_t> & { return c.frames[i]; })));
  }
  family(out, "pvnd_requests_total", "counter", "Requests received, by request code.");
  for (const Code &code : kCodes) {
    const std::size_t i = code.code;
    sample(out, "pvnd_requests_total", std::string("code=\"") + code.name + "\"",
           std::to_string(sum([i](const Counters &c) -> const std::atomic<uint64_t> & { return c.requests[i]; })));
  }
  family(out, "pvnd_replies_total", "counter", "Replies sent, by the status of the whole request (0: success).");
  std::vector<std::pair<uint32_t, uint64_t>> statuses;
  for (const auto &shard : shards_) shard->replies.add_to(statuses);
  std::map<uint32_t, uint64_t> by_status;
  // One status can sit in different slots of different shards, so the counts are merged by key.
  for (const auto &[key, count] : statuses) by_status[key] += count;
  for (const auto &[key, count] : by_status) {
    if (key == 0) continue;
    // key - 1 turns the stored key back into the status.
    sample(out, "pvnd_replies_total", "status=\"" + std::to_string(key - 1) + "\"", std::to_string(count));
  }
  // Statuses that found no slot, kept under key 0, print once as "other" after the known statuses.
  if (const auto beyond = by_status.find(0); beyond != by_status.end()) {
    sample(out, "pvnd_replies_total", "status=\"other\"", std::to_string(beyond->second));
  }

  family(out, "pvnd_request_duration_seconds", "histogram",
         "Time from a request frame taken from the connection to its reply made, by the engine's work.");
  std::array<uint64_t, Histogram::kBounds + 1> buckets{};
  uint64_t sum_ns = 0;
  for (const auto &shard : shards_) shard->request_duration.add_to(buckets, sum_ns);
  histogram(out, "pvnd_request_duration_seconds", buckets, sum_ns);

  family(out, "pvnd_bytes_received_total", "counter", "Bytes of the protocol received (inside TLS: the frames).");
  sample(out, "pvnd_bytes_received_total", {},
         std::to_string(sum([](const Counters &c) -> const std::atomic<uint64_t> & { return c.bytes_received; })));
  family(out, "pvnd_bytes_sent_total", "counter", "Bytes of the protocol sent (inside TLS: the frames).");
  sample(out, "pvnd_bytes_sent_total", {},
         std::to_string(sum([](const Counters &c) -> const std::atomic<uint64_t> & { return c.bytes_sent; })));

  family(out, "pvnd_scan_cycle_seconds", "histogram", "Time one cycle of the database's scan took.");
  // The scan histogram starts from zero so that it does not include the request durations summed
  // above.
  buckets = {};
  sum_ns = 0;
  scan_.add_to(buckets, sum_ns);
  histogram(out, "pvnd_scan_cycle_seconds", buckets, sum_ns);
  family(out, "pvnd_scan_last_cycle_seconds", "gauge", "Time the last cycle of the database's scan took.");
  sample(out, "pvnd_scan_last_cycle_seconds", {},
         seconds(static_cast<double>(last_scan_ns_.load(std::memory_order_relaxed)) / 1e9));
  return out;
}

}  // namespace pvn::pvnd
