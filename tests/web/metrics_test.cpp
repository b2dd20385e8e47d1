/*
 * Checks the metrics registry by the text it renders and by the counts it keeps. Most tests
 * register metrics, change them and compare the whole of render() with the expected exposition
 * text, so order, escaping and line ends count as well as numbers. Others check how single values
 * are written and which registrations throw. The last test updates shared metrics from several
 * threads while another renders, then checks the totals once they have all joined.
 */
#include "web/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quorvia::web {
namespace {

// One row of the rendering table: fill works on a fresh registry, and text is the entire output
// expected from it, not an excerpt.
struct ExpositionCase {
  const char* what;
  std::function<void(MetricsRegistry&)> fill;
  const char* text;
};

TEST(MetricsExposition, RendersEachKindWithHelpTypeAndEscaping) {
  const ExpositionCase cases[] = {
      {"a counter; HELP escapes backslash and line feed but not quotes",
       [](MetricsRegistry& r) { r.counter("jobs_total", "Jobs \"done\" \\ in\nall.").add(3); },
       "# HELP jobs_total Jobs \"done\" \\\\ in\\nall.\n"
       "# TYPE jobs_total counter\n"
       "jobs_total 3\n"},
      {"a gauge below zero", [](MetricsRegistry& r) { r.gauge("level", "Level.").add(-2); },
       "# HELP level Level.\n# TYPE level gauge\nlevel -2\n"},
      {"labelled: values in first-use order, escaped between the quotes, bytes kept",
       [](MetricsRegistry& r) {
         // The reference is used for several label values. The second with("+") must reach the
         // sample made by the first, giving 2 in its original place instead of a new line at the
         // end.
         LabelledCounter& c = r.labelled_counter("presses_total", "Presses.", "button");
         c.with("+").add();
         c.with("a\"b\\c\nd").add(2);
         c.with("\xC3\xA9").add();
         c.with("+").add();
       },
       "# HELP presses_total Presses.\n# TYPE presses_total counter\n"
       "presses_total{button=\"+\"} 2\n"
       "presses_total{button=\"a\\\"b\\\\c\\nd\"} 2\n"
       "presses_total{button=\"\xC3\xA9\"} 1\n"},
      {"labelled with no values yet: metadata only",
       [](MetricsRegistry& r) { r.labelled_counter("faults_total", "Faults.", "kind"); },
       "# HELP faults_total Faults.\n# TYPE faults_total counter\n"},
      {"a histogram: cumulative buckets, a value on a bound counted in it, +Inf, sum, count",
       [](MetricsRegistry& r) {
         // The values are exact binary fractions, so the sum prints as exactly 3.875. Buckets are
         // cumulative: 0.125 falls in the first, 0.25 and 0.5 bring the second to 3, nothing lies
         // between 0.5 and 1, and 3.0 shows up only in +Inf.
         Histogram& h = r.histogram("took_seconds", "Took.", {0.125, 0.5, 1});
         for (double v : {0.125, 0.25, 0.5, 3.0}) h.observe(v);
       },
       "# HELP took_seconds Took.\n# TYPE took_seconds histogram\n"
       "took_seconds_bucket{le=\"0.125\"} 1\n"
       "took_seconds_bucket{le=\"0.5\"} 3\n"
       "took_seconds_bucket{le=\"1\"} 3\n"
       "took_seconds_bucket{le=\"+Inf\"} 4\n"
       "took_seconds_sum 3.875\n"
       "took_seconds_count 4\n"},
      {"values read when rendered, and an info gauge",
       [](MetricsRegistry& r) {
         // These two take a function instead of holding a number, so there is nothing to add to;
         // the text must show what the function returns.
         r.counter_read_by("refused_total", "Refused.", [] { return std::uint64_t{7}; });
         r.gauge_read_by("live", "Live.", [] { return std::int64_t{5}; });
         // An info metric carries its facts in its labels, in the order given, with a constant
         // value of 1.
         r.info("build_info", "Build.", {{"version", "1.2.3"}, {"os", "x\"y"}});
       },
       "# HELP refused_total Refused.\n# TYPE refused_total counter\nrefused_total 7\n"
       "# HELP live Live.\n# TYPE live gauge\nlive 5\n"
       "# HELP build_info Build.\n# TYPE build_info gauge\n"
       "build_info{version=\"1.2.3\",os=\"x\\\"y\"} 1\n"},
  };
  for (const ExpositionCase& c : cases) {
    SCOPED_TRACE(c.what);
    MetricsRegistry registry;
    c.fill(registry);
    EXPECT_EQ(registry.render(), c.text);
  }
}

TEST(MetricsExposition, SampleValuesAsTheFormatWritesThem) {
  // Covers shortest decimal text (0.1 without trailing digits), small values without an exponent,
  // large ones with it, and the format's own spellings of the infinities and NaN.
  const std::pair<double, const char*> cases[] = {
      {0, "0"},
      {0.1, "0.1"},
      {0.00025, "0.00025"},
      {2.5, "2.5"},
      {1e21, "1e+21"},
      {-3, "-3"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(metric_value_text(value), text);
  }
}

TEST(MetricsExposition, BadNamesAndTwiceRegisteredNamesAreRefused) {
  MetricsRegistry registry;
  registry.counter("taken_total", "Taken.");
  EXPECT_THROW(registry.counter("taken_total", "Again."), std::invalid_argument);
  // A name is taken across kinds: a gauge cannot reuse a counter's.
  EXPECT_THROW(registry.gauge("taken_total", "Again."), std::invalid_argument);
  for (const char* name : {"", "1st", "has-dash", "has space", "é"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(registry.counter(name, "Bad."), std::invalid_argument);
  }
  // "le" is the label histogram buckets use, a leading double underscore is reserved, and a colon
  // is allowed in metric names but not in label names.
  for (const char* label : {"", "le", "__reserved", "a:b", "9"}) {
    SCOPED_TRACE(label);
    EXPECT_THROW(registry.labelled_counter("ok_total", "Fine.", label), std::invalid_argument);
  }
  EXPECT_THROW(registry.histogram("h", "Unordered.", {1, 0.5}), std::invalid_argument);
  EXPECT_THROW(registry.histogram("h", "Repeated.", {1, 1}), std::invalid_argument);
  // The +Inf bucket is added when rendering, as the histogram case above shows, so a caller may
  // not pass an infinite bound.
  EXPECT_THROW(registry.histogram("h", "Infinite.", {std::numeric_limits<double>::infinity()}),
               std::invalid_argument);
  // A refused registration leaves nothing behind.
  EXPECT_EQ(registry.render(),
            "# HELP taken_total Taken.\n# TYPE taken_total counter\ntaken_total 0\n");
}

// Many threads count at once, adding label values as they go, while another
// renders: every count arrives, each value once.
TEST(MetricsThreads, CountsFromManyThreadsAllArrive) {
  MetricsRegistry registry;
  Counter& counter = registry.counter("n_total", "N.");
  LabelledCounter& labelled = registry.labelled_counter("by_total", "By.", "v");
  Histogram& histogram = registry.histogram("h_seconds", "H.", {0.5});
  constexpr int kThreads = 8;
  constexpr int kEach = 20000;
  const char* const values[] = {"a", "b", "c", "d", "e", "f", "g", "h"};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        counter.add();
        // Starting each thread at a different value makes them create labels at the same time.
        // 20000 is a multiple of 8, so a thread adds 2500 to each value and 8 threads bring each
        // to 20000.
        labelled.with(values[(i + t) % 8]).add();
        histogram.observe(i % 2 == 0 ? 0.25 : 1.0);
      }
    });
  }
  std::thread renderer([&] {
    // The text is thrown away; what matters is rendering while labels are being added and counts
    // are moving.
    for (int i = 0; i < 50; ++i) (void)registry.render();
  });
  // The totals below are exact only after every counting thread has ended.
  for (auto& t : threads) t.join();
  renderer.join();

  EXPECT_EQ(counter.value(), std::uint64_t{kThreads} * kEach);
  const auto seen = labelled.values();
  ASSERT_EQ(seen.size(), 8u);
  for (const auto& [value, count] : seen) {
    SCOPED_TRACE(value);
    EXPECT_EQ(count, std::uint64_t{kThreads} * kEach / 8);
  }
  constexpr std::uint64_t kAll = std::uint64_t{kThreads} * kEach;
  // Of 160000 observations, the 80000 at 0.25 fit under the 0.5 bound and the 80000 at 1.0 reach
  // only the last, cumulative count.
  EXPECT_EQ(histogram.cumulative_counts(), (std::vector<std::uint64_t>{kAll / 2, kAll}));
  EXPECT_DOUBLE_EQ(histogram.sum(), static_cast<double>(kAll) * 0.625);  // half 0.25, half 1
}

}  // namespace
}  // namespace quorvia::web
