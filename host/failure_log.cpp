/*
 * Turns a failure into text and appends it, with the local time, to a log file. The exception_ptr
 * overload rethrows to recover the type and passes it to the other overload, which sends system
 * errors to system_error_text(). append_failure() takes the finished text.
 */
#include "host/failure_log.h"

#include <fcntl.h>
#include <locale.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace quorvia::host {

std::string system_error_text(const std::error_code& code) {
  if (code.value() == 0) return "A call to an OS function failed";
  return "System Error.  Code: " + std::to_string(code.value()) + ".\r\n" + code.message();
}

std::string failure_text(const std::exception& e) {
  if (const auto* se = dynamic_cast<const std::system_error*>(&e)) {
    return system_error_text(se->code());
  }
  return e.what();
}

std::string failure_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return failure_text(x);
  } catch (...) {
    return "Unknown failure";
  }
}

std::string local_date_time(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  // A locale of its own rather than setlocale(): other threads may be
  // converting numbers under the global one.
  locale_t loc = newlocale(LC_TIME_MASK, "", locale_t{});
  // The environment may name a locale that is not installed; "C" then stands in.
  if (loc == locale_t{}) loc = newlocale(LC_TIME_MASK, "C", locale_t{});
  char buf[256];
  std::size_t n = strftime_l(buf, sizeof buf, "%x %X", &local, loc);
  freelocale(loc);
  // strftime_l() gives 0 when the text does not fit, so the result is then empty.
  return std::string(buf, n);
}

bool append_failure(const std::string& path, const std::string& message) {
  const std::string entry =
      "\r\n" + local_date_time(std::time(nullptr)) + "\r\nError: " + message + "\r\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  bool written = false;
  if (fd >= 0) {
    // One write with O_APPEND keeps entries of two copies from interleaving.
    std::size_t done = 0;
    // A short write resumes at done; an interrupted one is retried, and other failures leave done
    // below the entry's size.
    while (done < entry.size()) {
      ssize_t n = ::write(fd, entry.data() + done, entry.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    // close() can report a write error late, so it counts too.
    const bool closed = ::close(fd) == 0;
    written = done == entry.size() && closed;
  }
  if (!written) {
    std::fprintf(stderr, "%s: could not be written; the failure was:\n%s\n", path.c_str(),
                 message.c_str());
  }
  return written;
}

}  // namespace quorvia::host
