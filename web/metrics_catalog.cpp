/*
 * Registers the web layer's metric families with a MetricsRegistry and looks up the counters of
 * their fixed label values once, at construction. Later counts can go through the kept references,
 * with no registry lock or label search. Those references point into the registry, so it must
 * outlive the WebMetrics.
 */
#include "web/metrics_catalog.h"

#include <vector>

namespace quorvia::web {

std::string_view request_outcome_name(RequestOutcome outcome) noexcept {
  switch (outcome) {
    case RequestOutcome::kStart: return "start";
    case RequestOutcome::kPage: return "page";
    case RequestOutcome::kPress: return "press";
    case RequestOutcome::kResync: return "resync";
    case RequestOutcome::kNoSession: return "session_not_found";
    case RequestOutcome::kErrorPage: return "error_page";
    case RequestOutcome::kAsset: return "asset";
  }
  // Reached only by a value without a case above; it shares the "error_page" counter.
  return "error_page";
}

namespace {

// From a tenth of a millisecond, below a page's usual time, to ten seconds,
// beyond any a client waits for.
std::vector<double> duration_bounds() {
  // Histogram needs these increasing and finite. In seconds: 0.003 lands in the 0.005 bucket, 12
  // only in the count past the last bound.
  return {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
          0.05,   0.1,     0.25,   0.5,   1,      2.5,   5,    10};
}

}  // namespace

// Members initialise in declaration order, so ended_ must be declared before the three counters
// drawn from it. A second instance on the same registry throws std::invalid_argument, as the names
// are taken.
WebMetrics::WebMetrics(MetricsRegistry& registry)
    : duration_(registry.histogram("quorvia_request_duration_seconds",
                                   "Time from a request's arrival at the router to its answer.",
                                   duration_bounds())),
      ended_(registry.labelled_counter("quorvia_sessions_ended_total",
                                       "Sessions ended, by why: expired (idle too long), cleared "
                                       "(by the host's command) or shutdown (the program ended).",
                                       "reason")),
      expired_(ended_.with("expired")),
      cleared_(ended_.with("cleared")),
      shutdown_(ended_.with("shutdown")),
      form_{
          registry.labelled_counter("quorvia_presses_total", "Button presses served, by caption.",
                                    "button"),
          registry.labelled_counter("quorvia_faults_total",
                                    "Faults of click handlers shown as alerts, by kind.", "kind")} {
  LabelledCounter& requests = registry.labelled_counter(
      "quorvia_requests_total", "Requests answered on the application's port, by outcome.",
      "outcome");
  // The index doubles as the enumerator's value, so outcomes must be numbered from 0 without gaps.
  for (std::size_t i = 0; i < kRequestOutcomes; ++i)
    requests_[i] = &requests.with(request_outcome_name(static_cast<RequestOutcome>(i)));
}

}  // namespace quorvia::web
