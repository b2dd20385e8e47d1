#pragma once

#include <string>

#include "host/command_line.h"
#include "host/host.h"
#include "host/message_box.h"
#include "host/server.h"
#include "host/service/service_manager.h"
#include "host/signal_events.h"

namespace quorvia::host {

// The service shell. With INSTALL or UNINSTALL it (un)registers the unit and
// ends, telling the result unless SILENT and successful. Otherwise it runs as
// the service: a worker thread starts the listener, tells systemd READY=1 and
// idles, looking every 5 seconds (or at once when woken) whether to stop;
// SIGTERM or SIGINT sends STOPPING=1, wakes the worker, which stops the
// listener, and then the server is shut down. Not started by systemd, it
// writes the failure to the system log and ends with status 1.
class ServiceHost : public Host {
 public:
  ServiceHost(Server& server, CommandLine command_line, ServiceManager manager,
              std::string executable, SignalEvents& signals, ShowMessage show);
  int run() override;

 private:
  int register_service(bool install);
  int serve();
  std::string identifier() const;

  Server& server_;
  CommandLine command_line_;
  ServiceManager manager_;
  std::string executable_;
  SignalEvents& signals_;
  ShowMessage show_;
};

}  // namespace quorvia::host
