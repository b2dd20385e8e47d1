#pragma once

#include <string>

#include "host/drain.h"
#include "host/host.h"
#include "host/message_box.h"
#include "host/server.h"
#include "host/service/service_manager.h"
#include "host/settings.h"
#include "host/signal_events.h"

namespace quorvia::host {

// The service shell. With INSTALL or UNINSTALL it (un)registers the unit and
// ends, telling the result unless SILENT and successful. Otherwise it runs as
// the service: it starts the listener, tells systemd READY=1 and waits for
// SIGTERM or SIGINT, then sends STOPPING=1, stops the listener and shuts the
// server down (the listener's own threads serve; nothing else need run).
// Given a drain, SIGTERM runs it first, with systemd's stop timeout extended
// to its limit, and writes how it ended to standard error (the journal). Not
// started by systemd, it writes the failure to the system log and ends with
// status 1.
class ServiceHost : public Host {
 public:
  ServiceHost(Server& server, Settings settings, ServiceManager manager, std::string executable,
              SignalEvents& signals, ShowMessage show, Drain* drain = nullptr);
  int run() override;

 private:
  int register_service(bool install);
  int serve();
  std::string identifier() const;

  Server& server_;
  Settings settings_;
  ServiceManager manager_;
  std::string executable_;
  SignalEvents& signals_;
  ShowMessage show_;
  Drain* drain_;
};

}  // namespace quorvia::host
