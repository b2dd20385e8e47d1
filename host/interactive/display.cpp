#include "host/interactive/display.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace quorvia::host {
namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Whether a local socket accepts us; abstract names start with '@'.
bool can_connect(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (path.front() == '@') addr.sun_path[0] = '\0';
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  ::close(fd);
  return ok;
}

bool wayland_reachable(const std::string& name) {
  if (name.front() == '/') return can_connect(name);
  const std::string dir = env("XDG_RUNTIME_DIR");
  return !dir.empty() && can_connect(dir + "/" + name);
}

// ":N", ":N.S" and "unix:N" are the local server N; another form names a
// server elsewhere, which only Qt can try.
bool x_reachable(const std::string& display) {
  std::string rest;
  if (display.rfind(':', 0) == 0)
    rest = display.substr(1);
  else if (display.rfind("unix:", 0) == 0)
    rest = display.substr(5);
  else
    return true;
  const std::string number = rest.substr(0, rest.find('.'));
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return true;
  const std::string socket = "/tmp/.X11-unix/X" + number;
  return can_connect(socket) || can_connect("@" + socket);
}

}  // namespace

// Qt ends the program when it cannot reach the display it is given, so the
// display is tried first; a dead one gets the console host instead. With
// QT_QPA_PLATFORM set, its choice of platform is Qt's to make.
bool display_available() {
  const std::string wayland = env("WAYLAND_DISPLAY");
  const std::string x = env("DISPLAY");
  if (wayland.empty() && x.empty()) return false;
  if (!env("QT_QPA_PLATFORM").empty()) return true;
  return (!wayland.empty() && wayland_reachable(wayland)) || (!x.empty() && x_reachable(x));
}

}  // namespace quorvia::host
