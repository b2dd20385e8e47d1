#pragma once

#include <ctime>
#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>

namespace quorvia::host {

// A start-up step failed; what() is the text for the failure log.
class StartupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "System Error.  Code: 13.\r\nPermission denied" for a failed system call,
// "A call to an OS function failed" when it gave no error number.
std::string system_error_text(const std::error_code& code);

// The text a failure is logged and shown with: system_error_text() for a
// std::system_error, what() for anything else.
std::string failure_text(const std::exception& e);
std::string failure_text(std::exception_ptr e);

// The local date and time in the short date and long time format of the
// environment's LC_TIME (strftime "%x %X").
std::string local_date_time(std::time_t when);

// Appends one entry, three lines ending in CR LF: an empty line, the local
// date and time, "Error: " + message. The file is created when missing and
// never shortened. Falls back to standard error when the file cannot be
// written, so the failure is never lost; returns whether the file took it.
bool append_failure(const std::string& path, const std::string& message);

}  // namespace quorvia::host
