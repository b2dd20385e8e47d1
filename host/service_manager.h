#pragma once

#include <string>

namespace quorvia::host {

// What the service is registered with.
struct ServiceRegistration {
  std::string name;         // the unit is name + ".service"
  std::string description;  // the unit's Description
  std::string executable;   // full path, started with no arguments
};

// The unit file: a notify service started at boot (WantedBy
// multi-user.target), stopped by SIGTERM, which systemd also sends at
// shutdown; it has no reload, so a pause has nothing to map to. Characters
// that systemd would expand ("%", "$") or that end a quoted word are
// escaped. Throws StartupError for a path or description with a control
// character, which no unit line can hold.
std::string unit_file_text(const ServiceRegistration& registration);

// systemd's view of our services, as far as the hosting needs it: units in
// one directory, enabled by a link in its multi-user.target.wants/.
// The directory is QUORVIA_SYSTEMD_UNIT_DIR when set, else
// /etc/systemd/system. Every failure is a std::system_error.
class ServiceManager {
 public:
  static ServiceManager from_environment();
  explicit ServiceManager(std::string unit_dir);

  // Opening the manager: its unit directory can be opened and read. Ordinary
  // users can, so they get the desktop host rather than a failed start.
  void open() const;
  bool knows(const std::string& name) const;
  // Writes the unit (failing with EEXIST when it is there already), enables
  // it and, for the system's own directory, has systemd reload its units.
  void install(const ServiceRegistration& registration) const;
  // Disables and deletes the unit; ENOENT when it is not installed.
  void remove(const std::string& name) const;

  const std::string& unit_dir() const { return unit_dir_; }

 private:
  std::string unit_path(const std::string& name) const;
  std::string wants_path(const std::string& name) const;
  void reload() const;

  std::string unit_dir_;
};

// Whether the system runs systemd (sd_booted). QUORVIA_SYSTEMD_BOOTED=1 or
// =0 overrides the answer, for tests and containers where systemd's runtime
// directory says otherwise; nothing else reads that variable.
bool systemd_booted();

// The connection to the service manager is its notify socket: NOTIFY_SOCKET
// is set only for a process that systemd started as a notify service.
bool started_by_service_manager();
// Sends one notify message ("READY=1", "STOPPING=1"); false when it could
// not be delivered.
bool notify_service_manager(const std::string& state);

// An error entry in the journal (or syslog when the journal cannot be
// reached), under identifier. Also shown on standard error unless that
// already goes to the journal, so a person who started the program sees why
// it ended.
void write_system_log(const std::string& identifier, const std::string& message);

}  // namespace quorvia::host
