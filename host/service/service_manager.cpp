#include "host/service/service_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "host/failure_log.h"
#include "host/settings.h"
#include "host/spawn.h"

namespace quorvia::host {
namespace {

constexpr const char* kSystemUnitDir = "/etc/systemd/system";

// Where systemd looks on a system whose manager cannot be asked: the
// administrator's folder, the runtime one, then those of local and packaged
// software (/lib for systems whose /usr is not merged).
constexpr const char* kUsualUnitPath[] = {kSystemUnitDir, "/run/systemd/system",
                                          "/usr/local/lib/systemd/system",
                                          "/usr/lib/systemd/system", "/lib/systemd/system"};

// A systemd that does not answer within this long is taken as not there.
constexpr std::uint64_t kBusTimeoutUs = 5'000'000;

struct BusCloser {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};

// systemd's UnitPath property, empty when the bus or systemd cannot be reached.
std::vector<std::string> asked_unit_path() {
  sd_bus* raw = nullptr;
  if (sd_bus_open_system(&raw) < 0) return {};
  const std::unique_ptr<sd_bus, BusCloser> bus(raw);
  sd_bus_set_method_call_timeout(bus.get(), kBusTimeoutUs);
  // Zeroed as SD_BUS_ERROR_NULL would set it; that macro is a C compound literal.
  sd_bus_error error{};
  char** dirs = nullptr;
  const int r =
      sd_bus_get_property_strv(bus.get(), "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                               "org.freedesktop.systemd1.Manager", "UnitPath", &error, &dirs);
  sd_bus_error_free(&error);
  std::vector<std::string> path;
  if (r < 0 || dirs == nullptr) return path;
  for (char** d = dirs; *d != nullptr; ++d) {
    path.emplace_back(*d);
    std::free(*d);
  }
  std::free(dirs);
  return path;
}

bool is_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(errno, std::system_category(), what);
}

bool has_control_character(const std::string& s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// A value where systemd expands specifiers: "%" stands for itself as "%%".
std::string specifiers_escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// One double-quoted word of a command line, as ExecStart reads it.
std::string quoted_word(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%' || c == '$') out += c;
    out += c;
  }
  return out + "\"";
}

void write_all(int fd, const std::string& text, const std::string& path) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(path);
    done += static_cast<std::size_t>(n);
  }
}

std::string unit_file(const std::string& dir, const std::string& name) {
  return dir + "/" + name + ".service";
}

}  // namespace

std::string unit_file_text(const ServiceRegistration& r) {
  if (has_control_character(r.executable) || has_control_character(r.description)) {
    throw StartupError("The service's path or description holds a control character.");
  }
  return "[Unit]\n"
         "Description=" +
         specifiers_escaped(r.description) +
         "\n"
         "Documentation=man:quorvia(1)\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "ExecStart=" +
         quoted_word(r.executable) +
         "\n"
         "KillSignal=SIGTERM\n"
         "Restart=no\n"
         // The program may lie anywhere and write beside itself, as root:
         // confined as far as that allows. An installed copy keeps its files
         // in the state folder.
         "StateDirectory=quorvia\n"
         "NoNewPrivileges=yes\n"
         "ProtectSystem=full\n"
         "PrivateTmp=yes\n"
         "PrivateDevices=yes\n"
         "ProtectClock=yes\n"
         "ProtectHostname=yes\n"
         "ProtectKernelTunables=yes\n"
         "ProtectKernelModules=yes\n"
         "ProtectKernelLogs=yes\n"
         "ProtectControlGroups=yes\n"
         "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n"
         "RestrictNamespaces=yes\n"
         "RestrictRealtime=yes\n"
         "RestrictSUIDSGID=yes\n"
         "LockPersonality=yes\n"
         "MemoryDenyWriteExecute=yes\n"
         "SystemCallArchitectures=native\n"
         "SystemCallFilter=@system-service\n"
         "CapabilityBoundingSet=CAP_NET_BIND_SERVICE CAP_DAC_OVERRIDE CAP_CHOWN CAP_FOWNER\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

std::string registered_unit_text(const ServiceRegistration& r) {
  const auto slash = r.executable.rfind('/');
  if (slash == std::string::npos) return unit_file_text(r);
  const std::string shipped =
      r.executable.substr(0, slash) + "/../share/quorvia/" + r.name + ".service";
  const int fd = ::open(shipped.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) return unit_file_text(r);
  if (fd < 0) fail(shipped);
  // A unit is a page or two; anything longer is not one.
  constexpr std::size_t kMaxUnit = std::size_t{64} * 1024;
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || text.size() + static_cast<std::size_t>(n) > kMaxUnit) {
      if (n >= 0) errno = EFBIG;
      const int err = errno;
      ::close(fd);
      errno = err;
      fail(shipped);
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::vector<std::string> unit_search_path() {
  if (sd_booted() > 0) {
    if (std::vector<std::string> asked = asked_unit_path(); !asked.empty()) return asked;
  }
  return {std::begin(kUsualUnitPath), std::end(kUsualUnitPath)};
}

ServiceManager ServiceManager::from_settings(const Settings& settings) {
  if (!settings.systemd_unit_dir.empty()) return ServiceManager(settings.systemd_unit_dir);
  ServiceManager system(kSystemUnitDir, {});
  system.ask_systemd_ = true;
  return system;
}

ServiceManager::ServiceManager(std::string unit_dir)
    : unit_dir_(unit_dir), search_path_{std::move(unit_dir)} {}

ServiceManager::ServiceManager(std::string unit_dir, std::vector<std::string> search_path)
    : unit_dir_(std::move(unit_dir)), search_path_(std::move(search_path)) {}

std::string ServiceManager::unit_path(const std::string& name) const {
  return unit_file(unit_dir_, name);
}

std::string ServiceManager::wants_path(const std::string& name) const {
  return unit_dir_ + "/multi-user.target.wants/" + name + ".service";
}

void ServiceManager::open() const {
  DIR* dir = ::opendir(unit_dir_.c_str());
  if (dir == nullptr) fail(unit_dir_);
  ::closedir(dir);
}

bool ServiceManager::knows(const std::string& name) const {
  open();
  // Asked only here: a service that systemd starts never needs the answer.
  const std::vector<std::string> path = ask_systemd_ ? unit_search_path() : search_path_;
  for (const std::string& dir : path) {
    const std::string unit = unit_file(dir, name);
    struct stat st;
    if (::stat(unit.c_str(), &st) == 0) return true;
    if (errno != ENOENT && errno != ENOTDIR) fail(unit);
  }
  return false;
}

void ServiceManager::install(const ServiceRegistration& registration) const {
  open();
  const std::string text = registered_unit_text(registration);
  const std::string unit = unit_path(registration.name);
  const int fd = ::open(unit.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) fail(unit);
  try {
    write_all(fd, text, unit);
    if (::close(fd) != 0) fail(unit);
    const std::string wants_dir = unit_dir_ + "/multi-user.target.wants";
    if (::mkdir(wants_dir.c_str(), 0755) != 0 && errno != EEXIST) fail(wants_dir);
    const std::string link = wants_path(registration.name);
    // A link left by a unit removed by hand would make the new one look enabled already.
    if (::unlink(link.c_str()) != 0 && errno != ENOENT) fail(link);
    if (::symlink(unit.c_str(), link.c_str()) != 0) fail(link);
  } catch (...) {
    ::unlink(unit.c_str());
    throw;
  }
  reload();
}

void ServiceManager::remove(const std::string& name) const {
  open();
  const std::string unit = unit_path(name);
  struct stat st;
  if (::lstat(unit.c_str(), &st) != 0) {
    if (errno == ENOENT)
      throw NotRegistered(name + ".service is not registered in " + unit_dir_ + ".");
    fail(unit);
  }
  const std::string link = wants_path(name);
  if (::unlink(link.c_str()) != 0 && errno != ENOENT) fail(link);
  if (::unlink(unit.c_str()) != 0) fail(unit);
  reload();
}

// Only systemd's own directory on a system that really runs systemd: a
// directory elsewhere is a test's or a packager's, not the system's.
void ServiceManager::reload() const {
  if (unit_dir_ != kSystemUnitDir || sd_booted() <= 0) return;
  pid_t pid = 0;
  const int err = spawn_program({"systemctl", "daemon-reload"}, {}, pid);
  const int status = err == 0 ? wait_for_child(pid) : 0;
  // The unit is in place either way; systemd finds it at its next reload or boot.
  if (err != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr,
                 "systemctl daemon-reload failed; systemd sees the change at its next reload.\n");
  }
}

bool systemd_booted(const Settings& settings) {
  if (settings.systemd_booted) return *settings.systemd_booted;
  // systemd's runtime folder, or what systemd gives each service it starts
  // (a container may not show that folder to its services).
  return sd_booted() > 0 || (started_by_service_manager() && is_set("INVOCATION_ID"));
}

bool started_by_service_manager() {
  return is_set("NOTIFY_SOCKET");
}

bool notify_service_manager(const std::string& state) {
  return sd_notify(0, state.c_str()) > 0;
}

void write_system_log(const std::string& identifier, const std::string& message) {
  const int sent = sd_journal_send("MESSAGE=%s", message.c_str(), "PRIORITY=%d", LOG_ERR,
                                   "SYSLOG_IDENTIFIER=%s", identifier.c_str(), nullptr);
  if (sent < 0) {
    ::openlog(identifier.c_str(), LOG_PID, LOG_DAEMON);
    ::syslog(LOG_ERR, "%s", message.c_str());
    ::closelog();
  }
  if (std::getenv("JOURNAL_STREAM") == nullptr) {
    std::fprintf(stderr, "%s: %s\n", identifier.c_str(), message.c_str());
    std::fflush(stderr);
  }
}

}  // namespace quorvia::host
