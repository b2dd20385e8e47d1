#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace quorvia::web {

// The browser families the pages are made for; fixed for a session when it
// starts.
enum TIWBrowser : std::uint8_t { brUnknown, brIE, brNetscape6, brOpera };

// A set of browser kinds, e.g. TIWBrowsers{brIE, brNetscape6}.
class TIWBrowsers {
 public:
  constexpr TIWBrowsers() = default;
  constexpr TIWBrowsers(std::initializer_list<TIWBrowser> kinds) {
    for (TIWBrowser k : kinds) bits_ = static_cast<std::uint8_t>(bits_ | bit(k));
  }
  constexpr bool contains(TIWBrowser k) const noexcept { return (bits_ & bit(k)) != 0; }
  constexpr bool operator==(const TIWBrowsers&) const = default;

 private:
  static constexpr std::uint8_t bit(TIWBrowser k) noexcept {
    return static_cast<std::uint8_t>(1u << k);
  }
  std::uint8_t bits_ = 0;
};

// The kind named by a User-Agent header, ignoring letter case: "OPERA"
// anywhere -> brOpera; else "GECKO" -> brNetscape6; else "MSIE " followed by a
// major version (the text up to the next ".") above 3 -> brIE; else brUnknown.
// "MSIE 4.01" and "MSIE 10.0" are brIE, "MSIE 3.02" is brUnknown.
TIWBrowser browser_kind(std::string_view user_agent) noexcept;

// "Unknown or Unrecognized", "Internet Explorer", "Netscape 6 (Gecko)", "Opera".
std::string_view browser_name(TIWBrowser kind) noexcept;

}  // namespace quorvia::web
