#pragma once

#include <string>
#include <string_view>

#include "web/browser_kind.h"

namespace quorvia::web {

inline constexpr std::string_view kSessionNotFound = "Session not found. Session may have expired.";
inline constexpr std::string_view kBrowserChanged =
    "Security Exception: The browser you are using is different than the one that is assigned "
    "to the specified session.";
// Two blanks after "page that".
inline constexpr std::string_view kResyncWarning =
    "You have attempted to post or refresh data from a page that  depends on information that "
    "is no longer available to the server application.\r\n\r\nYour attempted changes will be "
    "ignored. You will now be resynced to the current place in the application.";
inline constexpr std::string_view kInvalidCommand = "Invalid command.";
inline constexpr std::string_view kRequestTooLarge = "The request is too large to be served.";

// "Your browser was detected as <name>.\r\nOne of the following browsers is
// required:\r\n" and one "* <name>\r\n" per supported kind, in enumeration
// order.
std::string browser_refused_message(TIWBrowser detected, TIWBrowsers supported);

// The error page for `message`: template_dir + "IWError.html" when it can be
// read (used as it is), else the built-in page titled "{%APPNAME%} Error",
// in English, with a link to start again at "/". Every "{%CONTENT%}"
// becomes the escaped message and every "{%APPNAME%}" the escaped
// description ("IntraWeb Application" when empty); both found ignoring case.
std::string error_page(std::string_view message, std::string_view description,
                       const std::string& template_dir);

}  // namespace quorvia::web
