#include "web/browser_kind.h"

#include "web/ascii.h"
#include "web/int_text.h"

namespace quorvia::web {

TIWBrowser browser_kind(std::string_view user_agent) noexcept {
  if (find_ignoring_case(user_agent, "OPERA") != std::string_view::npos) return brOpera;
  if (find_ignoring_case(user_agent, "GECKO") != std::string_view::npos) return brNetscape6;
  const std::size_t msie = find_ignoring_case(user_agent, "MSIE ");
  if (msie == std::string_view::npos) return brUnknown;
  std::string_view rest = user_agent.substr(msie + 5);
  rest = rest.substr(0, rest.find('.'));
  // Read as sent, not in capitals: the number is the same either way, since
  // the only letters it may hold (the "x" prefix, hexadecimal digits) are
  // taken in either case.
  return read_int_text(rest).value_or(0) > 3 ? brIE : brUnknown;
}

std::string_view browser_name(TIWBrowser kind) noexcept {
  switch (kind) {
    case brIE: return "Internet Explorer";
    case brNetscape6: return "Netscape 6 (Gecko)";
    case brOpera: return "Opera";
    case brUnknown: break;
  }
  return "Unknown or Unrecognized";
}

}  // namespace quorvia::web
