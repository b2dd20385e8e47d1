#pragma once

// The ways quorvia-hostile's tries are answered, and how a reply is told to
// be one of them: the calculator page, the resync page, one of the error
// pages by its message, a redirect, a status from the listener, a dropped or
// cut connection, no answer in time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tools/loadtest/hostile_connection.h"

namespace quorvia::loadtest {

enum class Outcome : int {
  kPage,            // the calculator page
  kResync,          // the page with the resync alert
  kNotFound,        // error page: "Session not found..."
  kInvalidCommand,  // error page for an unknown first segment
  kTooLarge,        // error page for a body over the bound
  kBrowserRefused,  // error page: browser kind not supported
  kBrowserChanged,  // error page: "Security Exception..."
  kOtherError,      // error page with another message
  kRedirect,        // 302
  kOther200,        // any other 200 (the icon)
  kStatus4xx,       // from the listener
  kStatus5xx,
  kOtherStatus,
  kDropped,       // closed or reset without a byte of answer
  kPartial,       // closed in the middle of an answer's header
  kTimeout,       // no whole answer within the try's time
  kEofUnnoticed,  // half-closed mid-request, and the server waits on regardless
  kRefused,       // could not connect
  kClosedByUs,    // the try closes the connection itself
  kCount
};

// A set of outcomes, a bit each: the answers a kind allows.
using Outcomes = std::uint32_t;
constexpr Outcomes bit(Outcome o) {
  return Outcomes{1} << static_cast<int>(o);
}
template <typename... O>
constexpr Outcomes any_of(O... o) {
  return (bit(o) | ...);
}
inline constexpr Outcomes kAnyStatus = any_of(Outcome::kStatus4xx, Outcome::kStatus5xx);
// What garbage may get: anything that shows the server alive and in control.
inline constexpr Outcomes kAnyAnswer =
    ~any_of(Outcome::kTimeout, Outcome::kRefused, Outcome::kPartial, Outcome::kClosedByUs,
            Outcome::kEofUnnoticed);
// For a request that may end before the server has all it needs.
inline constexpr Outcomes kMayBeCut = bit(Outcome::kEofUnnoticed);

inline constexpr std::array<std::string_view, static_cast<int>(Outcome::kCount)> kOutcomeNames = {
    "page",
    "resync",
    "e:not-found",
    "e:invalid-command",
    "e:too-large",
    "e:browser",
    "e:browser-changed",
    "e:other",
    "redirect",
    "200-other",
    "4xx",
    "5xx",
    "status-other",
    "dropped",
    "partial",
    "timeout",
    "eof-unnoticed",
    "refused",
    "closed-by-us"};

// The error page's message, or nullopt when the body is not the error page.
std::optional<std::string> error_message(std::string_view body);

// Which of the ways above `r` was answered; a status line and header count
// as an answer even when a reset cut the body short.
Outcome classify(const Reply& r);

// Printable, for the report: control and 8-bit bytes as \xHH, cut to `max`.
std::string shown(std::string_view s, std::size_t max = 160);

}  // namespace quorvia::loadtest
