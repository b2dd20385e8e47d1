/*
 * Collects counters, gauges and histograms and writes them as Prometheus text. Each registering
 * method that returns a metric adds a Family under the registry's mutex and hands out a reference
 * into it. Families are allocated one by one and not removed before the registry goes, so such a
 * reference stays good while others are added, but must not outlive the registry. Looking up a
 * labelled counter and observing into a histogram use atomics instead of the mutex. render() takes
 * the mutex and walks the families in order of registration, adding up the histogram shards as it
 * reads them.
 */
#include "web/metrics.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <variant>

namespace quorvia::web {
namespace {

// The colon is let through for metric names only; label names are checked with colon false.
bool is_name_start(char c, bool colon) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
}

bool is_name(std::string_view name, bool colon) noexcept {
  if (name.empty() || !is_name_start(name.front(), colon)) return false;
  // Digits pass here because the first character has been checked already: "x2" is a name, "2x" is
  // not.
  return std::all_of(name.begin(), name.end(),
                     [colon](char c) { return is_name_start(c, colon) || (c >= '0' && c <= '9'); });
}

void check_label_name(const std::string& label) {
  // Names beginning "__" belong to Prometheus itself; "le" is the
  // histogram's.
  if (!is_name(label, false) || label.starts_with("__") || label == "le")
    throw std::invalid_argument("Not a label name: \"" + label + "\".");
}

// Writes one line, such as hits{code="200"} 3, or hits 3 without labels. Only the label's text is
// escaped; names go out as they are, so they must have been checked at registration.
void append_sample(std::string& out, std::string_view name,
                   const std::vector<std::pair<std::string, std::string>>& labels,
                   std::string_view value) {
  out += name;
  if (!labels.empty()) {
    out += '{';
    bool first = true;
    for (const auto& [label, text] : labels) {
      if (!first) out += ',';
      first = false;
      out += label;
      out += "=\"";
      out += escape_label_value(text);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  out += value;
  out += '\n';
}

}  // namespace

std::string metric_value_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char text[32];
  // Without a precision, to_chars gives the shortest text that reads back as the same double,
  // whatever the locale, so 0.25 becomes "0.25". It writes no terminating zero, hence the string
  // built from the two pointers.
  const auto [end, ec] = std::to_chars(text, text + sizeof text, value, std::chars_format::general);
  return ec == std::errc() ? std::string(text, end) : std::string("NaN");
}

// A bare quote would end the label's text early and a bare newline the whole sample, so a"b is
// written as a\"b. Other bytes, UTF-8 included, pass unchanged.
std::string escape_label_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

// Help text is not quoted on its line, so quotes stay as they are.
std::string escape_help(std::string_view help) {
  std::string out;
  out.reserve(help.size());
  for (char c : help) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

// Takes no lock against with() or values(), so no thread may still be using the counter or a
// reference it gave out.
LabelledCounter::~LabelledCounter() {
  for (Node* n = first_.load(std::memory_order_acquire); n != nullptr;) {
    // Read before the delete, as the link lies inside the node.
    Node* const next = n->next.load(std::memory_order_acquire);
    delete n;  // NOLINT(cppcoreguidelines-owning-memory): the list owns its nodes
    n = next;
  }
}

// Finds the counter for a value, or adds it, without a lock. Nodes stay until the destructor, so a
// caller may keep the reference. Each new value costs a node for good and lengthens the walk for
// later ones, so the values should come from a small set.
Counter& LabelledCounter::with(std::string_view value) {
  std::atomic<Node*>* link = &first_;
  Node* fresh = nullptr;
  for (;;) {
    Node* n = link->load(std::memory_order_acquire);
    while (n != nullptr) {
      if (n->value == value) {
        delete fresh;  // NOLINT(cppcoreguidelines-owning-memory): lost a race to add it
        return n->counter;
      }
      link = &n->next;
      n = link->load(std::memory_order_acquire);
    }
    // Appended at the end, so values render in the order they first came;
    // when another thread appends first, the walk goes on from its node.
    if (fresh == nullptr) fresh = new Node(value);  // NOLINT(cppcoreguidelines-owning-memory)
    // The exchange succeeds only while the link is still null. If it fails, link stays put and now
    // leads to the other thread's node, which the next round compares first; fresh is kept for
    // another try.
    Node* expected = nullptr;
    if (link->compare_exchange_strong(expected, fresh, std::memory_order_acq_rel,
                                      std::memory_order_acquire))
      return fresh->counter;
  }
}

std::vector<std::pair<std::string, std::uint64_t>> LabelledCounter::values() const {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (const Node* n = first_.load(std::memory_order_acquire); n != nullptr;
       n = n->next.load(std::memory_order_acquire))
    out.emplace_back(n->value, n->counter.value());
  return out;
}

// Threads are numbered at their first call and keep their shard. Once there are more threads than
// shards some share one, so the words still need atomic updates.
std::size_t metric_shard() noexcept {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t shard =
      next.fetch_add(1, std::memory_order_relaxed) % kMetricShards;
  return shard;
}

// Word 0 of a shard holds its sum's bits; word 1 + i its bucket i.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)),
      lines_per_shard_((bounds_.size() + 2 + 7) / 8),
      lines_(std::make_unique<Line[]>(kMetricShards * lines_per_shard_)) {
  // observe() searches the bounds by bisection, which needs them sorted, and an infinite bound
  // would repeat the "+Inf" bucket that render() adds itself. An empty list passes and leaves that
  // bucket alone.
  for (std::size_t i = 0; i < bounds_.size(); ++i) {
    if (!std::isfinite(bounds_[i]) || (i > 0 && !(bounds_[i - 1] < bounds_[i])))
      throw std::invalid_argument("Histogram bounds must be finite and increasing.");
  }
}

void Histogram::observe(double value) noexcept {
  // NaN is above every bound, as no bound holds it.
  const std::size_t at =
      std::isnan(value)
          ? bounds_.size()
          : static_cast<std::size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), value) -
                                     bounds_.begin());
  const std::size_t shard = metric_shard();
  // Bounds are inclusive: with bounds 0.1, 0.5 and 1, the value 0.5 gives index 1 and word 2,
  // while 3 gives index 3 and word 4, the bucket above every bound.
  word(shard, 1 + at).fetch_add(1, std::memory_order_relaxed);
  // Only this shard's threads change its sum, so the exchange rarely loops.
  std::atomic<std::uint64_t>& sum = word(shard, 0);
  std::uint64_t old_bits = sum.load(std::memory_order_relaxed);
  // A failed exchange puts the current bits into old_bits, so the next round adds the value to the
  // fresh sum and loses no other thread's addition.
  while (!sum.compare_exchange_weak(
      old_bits, std::bit_cast<std::uint64_t>(std::bit_cast<double>(old_bits) + value),
      std::memory_order_relaxed)) {
  }
}

double Histogram::sum() const noexcept {
  double total = 0;
  for (std::size_t shard = 0; shard < kMetricShards; ++shard)
    total += std::bit_cast<double>(word(shard, 0).load(std::memory_order_relaxed));
  return total;
}

std::vector<std::uint64_t> Histogram::cumulative_counts() const {
  std::vector<std::uint64_t> out(bounds_.size() + 1);
  for (std::size_t shard = 0; shard < kMetricShards; ++shard) {
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] += word(shard, 1 + i).load(std::memory_order_relaxed);
  }
  // Turns separate buckets into running totals: 2, 0, 3, 1 become 2, 2, 5, 6, the last being the
  // number of observations.
  for (std::size_t i = 1; i < out.size(); ++i) out[i] += out[i - 1];
  return out;
}

// One metric with its heading. The alternative held in kind decides how render() writes it; until
// a registering method replaces it, that is the first one, a Counter.
struct MetricsRegistry::Family {
  using Kind =
      std::variant<Counter, Gauge, std::unique_ptr<LabelledCounter>, std::unique_ptr<Histogram>,
                   std::function<std::uint64_t()>, std::function<std::int64_t()>,
                   std::vector<std::pair<std::string, std::string>>>;

  std::string name;
  std::string help;
  const char* type = "untyped";
  Kind kind;

  void render(std::string& out) const {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += escape_help(help);
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
    const std::vector<std::pair<std::string, std::string>> none;
    if (const auto* c = std::get_if<Counter>(&kind)) {
      append_sample(out, name, none, std::to_string(c->value()));
    } else if (const auto* g = std::get_if<Gauge>(&kind)) {
      append_sample(out, name, none, std::to_string(g->value()));
    } else if (const auto* l = std::get_if<std::unique_ptr<LabelledCounter>>(&kind)) {
      for (const auto& [value, count] : (*l)->values())
        append_sample(out, name, {{(*l)->label(), value}}, std::to_string(count));
    } else if (const auto* h = std::get_if<std::unique_ptr<Histogram>>(&kind)) {
      // Taken once, so the "+Inf" bucket and _count agree even while other threads observe. The
      // sum is read separately and may differ by observations made in between.
      const std::vector<std::uint64_t> counts = (*h)->cumulative_counts();
      const std::string bucket = name + "_bucket";
      for (std::size_t i = 0; i < (*h)->bounds().size(); ++i)
        append_sample(out, bucket, {{"le", metric_value_text((*h)->bounds()[i])}},
                      std::to_string(counts[i]));
      append_sample(out, bucket, {{"le", "+Inf"}}, std::to_string(counts.back()));
      append_sample(out, name + "_sum", none, metric_value_text((*h)->sum()));
      append_sample(out, name + "_count", none, std::to_string(counts.back()));
    } else if (const auto* rc = std::get_if<std::function<std::uint64_t()>>(&kind)) {
      append_sample(out, name, none, std::to_string((*rc)()));
    } else if (const auto* rg = std::get_if<std::function<std::int64_t()>>(&kind)) {
      append_sample(out, name, none, std::to_string((*rg)()));
    } else if (const auto* labels =
                   std::get_if<std::vector<std::pair<std::string, std::string>>>(&kind)) {
      append_sample(out, name, *labels, "1");
    }
  }
};

// Defined here, where Family is complete, because destroying the owned families needs the whole
// type.
MetricsRegistry::MetricsRegistry() = default;
MetricsRegistry::~MetricsRegistry() = default;

// The caller must hold mutex_. Both checks come before the push, so a refused name leaves the
// registry unchanged. The type pointer is stored without copying its text, so it must be a string
// literal or live as long.
MetricsRegistry::Family& MetricsRegistry::add(std::string name, std::string help,
                                              const char* type) {
  if (!is_name(name, true)) throw std::invalid_argument("Not a metric name: \"" + name + "\".");
  for (const auto& f : families_) {
    if (f->name == name) throw std::invalid_argument("The metric \"" + name + "\" exists already.");
  }
  auto family = std::make_unique<Family>();
  family->name = std::move(name);
  family->help = std::move(help);
  family->type = type;
  families_.push_back(std::move(family));
  return *families_.back();
}

Counter& MetricsRegistry::counter(std::string name, std::string help) {
  std::lock_guard lock(mutex_);
  return add(std::move(name), std::move(help), "counter").kind.emplace<Counter>();
}

LabelledCounter& MetricsRegistry::labelled_counter(std::string name, std::string help,
                                                   std::string label) {
  check_label_name(label);
  std::lock_guard lock(mutex_);
  Family& f = add(std::move(name), std::move(help), "counter");
  return *f.kind.emplace<std::unique_ptr<LabelledCounter>>(
      std::make_unique<LabelledCounter>(std::move(label)));
}

Gauge& MetricsRegistry::gauge(std::string name, std::string help) {
  std::lock_guard lock(mutex_);
  return add(std::move(name), std::move(help), "gauge").kind.emplace<Gauge>();
}

Histogram& MetricsRegistry::histogram(std::string name, std::string help,
                                      std::vector<double> bounds) {
  // Built before the lock and before add(), so bad bounds throw without leaving a family under
  // that name.
  auto histogram = std::make_unique<Histogram>(std::move(bounds));
  std::lock_guard lock(mutex_);
  Family& f = add(std::move(name), std::move(help), "histogram");
  return *f.kind.emplace<std::unique_ptr<Histogram>>(std::move(histogram));
}

// The function runs at every render, on the rendering thread and with mutex_ held, so it must not
// call into this registry, and whatever it refers to must stay alive as long as it can be
// rendered.
void MetricsRegistry::counter_read_by(std::string name, std::string help,
                                      std::function<std::uint64_t()> read) {
  std::lock_guard lock(mutex_);
  add(std::move(name), std::move(help), "counter")
      .kind.emplace<std::function<std::uint64_t()>>(std::move(read));
}

void MetricsRegistry::gauge_read_by(std::string name, std::string help,
                                    std::function<std::int64_t()> read) {
  std::lock_guard lock(mutex_);
  add(std::move(name), std::move(help), "gauge")
      .kind.emplace<std::function<std::int64_t()>>(std::move(read));
}

// The labels carry the information; the sample's value is the constant 1.
void MetricsRegistry::info(std::string name, std::string help,
                           std::vector<std::pair<std::string, std::string>> labels) {
  for (const auto& label : labels) check_label_name(label.first);
  std::lock_guard lock(mutex_);
  add(std::move(name), std::move(help), "gauge")
      .kind.emplace<std::vector<std::pair<std::string, std::string>>>(std::move(labels));
}

std::string MetricsRegistry::render() const {
  std::string out;
  std::lock_guard lock(mutex_);
  for (const auto& f : families_) f->render(out);
  return out;
}

}  // namespace quorvia::web
