#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvia::web {

// Counts are kept in this many shards, each on a cache line of its own; a
// thread always adds to the same one. Every listener thread counts every
// request, and one shared line would pass between their cores at each add.
inline constexpr std::size_t kMetricShards = 16;
// The calling thread's shard, fixed for its life.
std::size_t metric_shard() noexcept;

// A count that only goes up. Safe from any thread; an add is one relaxed
// atomic add to the thread's shard, a read sums the shards.
class Counter {
 public:
  void add(std::uint64_t n = 1) noexcept {
    shards_[metric_shard()].value.fetch_add(n, std::memory_order_relaxed);
  }
  std::uint64_t value() const noexcept {
    std::uint64_t total = 0;
    for (const Shard& s : shards_) total += s.value.load(std::memory_order_relaxed);
    return total;
  }

 private:
  struct alignas(64) Shard {
    std::atomic<std::uint64_t> value{0};
  };
  std::array<Shard, kMetricShards> shards_{};
};

// A value that goes up and down.
class Gauge {
 public:
  void set(std::int64_t v) noexcept { value_.store(v, std::memory_order_relaxed); }
  void add(std::int64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  std::int64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// Counters told apart by the value of one label, e.g. presses by button.
// with() finds a value's counter without a lock (a short list walk) and adds
// it when new: the values must come from a small fixed set (captions, kinds,
// outcomes), never from a request's text, since none is ever dropped. The
// counter a call returns stays valid for the family's life, so a caller may
// keep it.
class LabelledCounter {
 public:
  explicit LabelledCounter(std::string label) : label_(std::move(label)) {}
  ~LabelledCounter();
  LabelledCounter(const LabelledCounter&) = delete;
  LabelledCounter& operator=(const LabelledCounter&) = delete;

  Counter& with(std::string_view value);
  const std::string& label() const noexcept { return label_; }
  // Each value and its count, in the order the values first came.
  std::vector<std::pair<std::string, std::uint64_t>> values() const;

 private:
  struct Node {
    explicit Node(std::string_view v) : value(v) {}
    const std::string value;
    Counter counter;
    std::atomic<Node*> next{nullptr};
  };
  std::string label_;
  std::atomic<Node*> first_{nullptr};
};

// Observations counted into buckets by upper bound (each observation in the
// first bucket whose bound it does not exceed, or above them all), with
// their sum. Safe from any thread; an observation is a search of the bounds
// and two atomic adds, in the thread's shard.
class Histogram {
 public:
  // Bounds in increasing order, each finite.
  explicit Histogram(std::vector<double> bounds);

  void observe(double value) noexcept;

  const std::vector<double>& bounds() const noexcept { return bounds_; }
  // Cumulative counts: entry i counts observations <= bounds()[i]; the last
  // entry (one past the bounds) counts them all.
  std::vector<std::uint64_t> cumulative_counts() const;
  double sum() const noexcept;

 private:
  // A shard's sum, then its bucket counts, in whole cache lines.
  struct alignas(64) Line {
    std::atomic<std::uint64_t> words[8];
  };
  std::atomic<std::uint64_t>& word(std::size_t shard, std::size_t i) const noexcept {
    return lines_[shard * lines_per_shard_ + i / 8].words[i % 8];
  }

  std::vector<double> bounds_;
  std::size_t lines_per_shard_;
  std::unique_ptr<Line[]> lines_;
};

// Named metrics rendered in the Prometheus text exposition format. Names
// follow its rules ([a-zA-Z_:][a-zA-Z0-9_:]*, labels [a-zA-Z_][a-zA-Z0-9_]*);
// a bad name or one registered twice throws std::invalid_argument, since it
// is the program's own mistake. Registering takes a lock, so do it once and
// keep the reference; counting takes none. Metrics are never removed.
class MetricsRegistry {
 public:
  MetricsRegistry();
  ~MetricsRegistry();
  MetricsRegistry(const MetricsRegistry&) = delete;
  MetricsRegistry& operator=(const MetricsRegistry&) = delete;

  Counter& counter(std::string name, std::string help);
  LabelledCounter& labelled_counter(std::string name, std::string help, std::string label);
  Gauge& gauge(std::string name, std::string help);
  Histogram& histogram(std::string name, std::string help, std::vector<double> bounds);
  // Read when rendered, on the rendering thread: for counts something else
  // keeps. read must be safe to call from that thread.
  void counter_read_by(std::string name, std::string help, std::function<std::uint64_t()> read);
  void gauge_read_by(std::string name, std::string help, std::function<std::int64_t()> read);
  // A gauge of value 1 whose labels carry facts, e.g. build_info{version=...}.
  void info(std::string name, std::string help,
            std::vector<std::pair<std::string, std::string>> labels);

  // Every metric in registration order, each with its HELP and TYPE lines.
  std::string render() const;

 private:
  struct Family;
  Family& add(std::string name, std::string help, const char* type);

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Family>> families_;
};

// The text exposition format's writing of a sample value: shortest
// round-trip decimal, "+Inf", "-Inf", "NaN".
std::string metric_value_text(double value);
// A label value as it goes between the quotes: \ " and line feed escaped.
std::string escape_label_value(std::string_view value);
// HELP text: \ and line feed escaped.
std::string escape_help(std::string_view help);

}  // namespace quorvia::web
