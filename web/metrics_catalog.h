#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <string_view>

#include "web/metrics.h"

namespace quorvia::web {

// How the router answered a request, as quorvia_requests_total counts it.
enum class RequestOutcome : std::size_t {
  kStart,      // a session started (the redirect)
  kPage,       // a session's current page shown
  kPress,      // a press served on the current page
  kResync,     // a stale page sent again: the resync alert
  kNoSession,  // no live session of that identifier
  kErrorPage,  // any other error page
  kAsset,      // a script, image or icon file
};
inline constexpr std::size_t kRequestOutcomes = 7;
std::string_view request_outcome_name(RequestOutcome outcome) noexcept;

// What a form counts: presses by the button's caption, faults of its click
// handlers by the kind the application names.
struct FormMetrics {
  LabelledCounter& presses;
  LabelledCounter& faults;
};

// The web layer's metrics, registered on construction; every count is one
// atomic add, on a counter found in advance or, for a press, looked up by
// the button's caption among the few seen, so the request path takes no
// lock. The session gauge and the refused connections are read from their
// owners when rendered.
class WebMetrics {
 public:
  explicit WebMetrics(MetricsRegistry& registry);

  void count_request(RequestOutcome outcome, std::chrono::steady_clock::duration took) noexcept {
    requests_[static_cast<std::size_t>(outcome)]->add();
    duration_.observe(std::chrono::duration<double>(took).count());
  }
  void count_expired(std::size_t n) noexcept { expired_.add(n); }
  void count_cleared(std::size_t n) noexcept { cleared_.add(n); }
  void count_shutdown(std::size_t n) noexcept { shutdown_.add(n); }
  const FormMetrics& form() const noexcept { return form_; }

 private:
  std::array<Counter*, kRequestOutcomes> requests_{};
  Histogram& duration_;
  LabelledCounter& ended_;
  Counter& expired_;
  Counter& cleared_;
  Counter& shutdown_;
  FormMetrics form_;
};

}  // namespace quorvia::web
