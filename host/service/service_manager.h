#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "host/settings.h"

namespace quorvia::host {

// -UNINSTALL of a unit that is not there.
class NotRegistered : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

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

// The unit that INSTALL registers: the one the package ships for the
// executable, ../share/quorvia/NAME.service from its folder (so
// /usr/share/quorvia/ for /usr/bin/quorvia, a folder systemd does not load
// units from), else unit_file_text(). A shipped file that cannot be read is
// a std::system_error.
std::string registered_unit_text(const ServiceRegistration& registration);

// systemd's view of our services, as far as the hosting needs it: units
// found in the folders of its unit search path, the first one found
// counting; INSTALL writes to one folder and enables the unit by a link in
// its multi-user.target.wants/. With QUORVIA_SYSTEMD_UNIT_DIR set, that
// folder is both the only one looked in and the one written to; otherwise
// the search path is systemd's own (unit_search_path()) and INSTALL writes to
// /etc/systemd/system. Every failure is a std::system_error.
class ServiceManager {
 public:
  // QUORVIA_SYSTEMD_UNIT_DIR's folder, else systemd's.
  static ServiceManager from_settings(const Settings& settings);
  // One folder: written to, and the only one looked in.
  explicit ServiceManager(std::string unit_dir);
  // Written to unit_dir; looked for in search_path, in order.
  ServiceManager(std::string unit_dir, std::vector<std::string> search_path);

  // Opening the manager: the folder it writes to can be opened and read.
  // Ordinary users can, so they get the desktop host rather than a failed
  // start.
  void open() const;
  // Whether a folder of the search path holds name.service. A folder that
  // is not there is skipped (/run/systemd/system exists only while systemd
  // runs); any other failure to look is thrown.
  bool knows(const std::string& name) const;
  // Writes registered_unit_text() (failing with EEXIST when the unit is
  // there already), enables it and, for the system's own directory, has
  // systemd reload its units.
  void install(const ServiceRegistration& registration) const;
  // Disables and deletes the unit; NotRegistered when it is not there.
  void remove(const std::string& name) const;

 private:
  std::string unit_path(const std::string& name) const;
  std::string wants_path(const std::string& name) const;
  void reload() const;

  std::string unit_dir_;
  std::vector<std::string> search_path_;
  bool ask_systemd_ = false;  // search unit_search_path() instead
};

// The folders systemd looks for system units in, in its order: its Manager's
// UnitPath over D-Bus where systemd runs, else the usual folders
// (/etc/systemd/system, /run/systemd/system, /usr/local/lib/systemd/system,
// /usr/lib/systemd/system, /lib/systemd/system).
std::vector<std::string> unit_search_path();

// Whether the system runs systemd, as systemd itself tells: sd_booted(), or
// NOTIFY_SOCKET together with INVOCATION_ID, which systemd gives every
// process it starts as a service. QUORVIA_SYSTEMD_BOOTED=1 or =0 overrides
// the answer, for tests and containers.
bool systemd_booted(const Settings& settings);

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
