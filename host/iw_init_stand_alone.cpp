#include "host/iw_init_stand_alone.h"

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "host/agent_responder.h"
#include "host/connection_settings.h"
#include "host/console/console_host.h"
#include "host/desktop/window_host.h"
#include "host/drain.h"
#include "host/failure_log.h"
#include "host/host_mode.h"
#include "host/interactive/display.h"
#include "host/interactive/interactive_host_state.h"
#include "host/service/service_host.h"
#include "host/service/service_manager.h"
#include "host/settings.h"
#include "host/signal_events.h"
#include "host/state_folder.h"
#include "host/web_layer_server.h"
#include "web/executable_path.h"
#include "web/http/http_listener.h"
#include "web/metrics_handler.h"
#include "web/server_controller_base.h"

namespace quorvia::host {
namespace {

std::string executable_path(const char* argv0) {
  std::string path = web::executable_path();
  if (path.empty()) path = argv0 != nullptr ? argv0 : "quorvia";
  return path;
}

// The desktop program keeps the files of the program that hands over to it:
// quorvia-desktop's are quorvia.err and quorvia.iwb.
std::string own_file(std::string executable, const char* extension) {
  constexpr std::string_view kDesktop = "-desktop";
  if (executable.ends_with(kDesktop)) executable.resize(executable.size() - kDesktop.size());
  return state_file(executable, extension, process_environment(), database_home());
}

// Answers --help and --version; false when neither was asked for.
bool answered_info_request(const Settings& settings) {
  switch (settings.info_request) {
    case InfoRequest::kNone: return false;
    case InfoRequest::kHelp: std::fputs(usage_text().c_str(), stdout); break;
    case InfoRequest::kVersion: std::fputs(QUORVIA_VERSION_TEXT "\n", stdout); break;
  }
  return true;
}

int failed(const std::string& log_path, const std::string& message) {
  if (log_path.empty()) {
    std::fprintf(stderr, "%s\n(no folder for quorvia.err could be made)\n", message.c_str());
  } else if (append_failure(log_path, message)) {
    std::fprintf(stderr, "%s\n(logged in %s)\n", message.c_str(), log_path.c_str());
  }
  return 1;
}

// Unknown arguments change nothing, but a mistyped switch must not pass
// unseen.
void name_unknown_arguments(const Settings& settings) {
  for (const std::string& arg : settings.unknown_arguments)
    std::fprintf(stderr, "quorvia: ignoring \"%s\", which is no switch (see --help)\n",
                 arg.c_str());
  std::fflush(stderr);
}

// The web layer with the controller, made from controller_class and handed
// main_form, and the settings it takes.
std::unique_ptr<web::WebLayer> make_web_layer(const Settings& settings,
                                              web::ControllerClass controller_class,
                                              web::FormClass main_form) {
  web::WebLayerOptions options;
  options.limits.threads = settings.threads;
  options.limits.keep_alive = std::chrono::seconds(settings.keep_alive);
  apply_connection_settings(settings, options.limits);
  if (const auto tag = settings.instance_tag ? settings.instance_tag : settings.instance_index)
    options.instance_tag = static_cast<std::uint8_t>(*tag);
  auto web = std::make_unique<web::WebLayer>(std::move(options));
  web->create_controller(controller_class, main_form);
  if (settings.port) web->controller().Port = static_cast<int>(*settings.port);
  if (!settings.bound_ip.empty()) web->controller().BoundIP = settings.bound_ip;
  return web;
}

// The metrics' own listener with what it serves.
struct MetricsServer {
  explicit MetricsServer(const web::MetricsRegistry& registry)
      : handler(registry), listener(handler, web::metrics_listener_limits()) {}
  web::MetricsHandler handler;
  web::HttpListener listener;
};

// Registering and removing the unit serve no requests, nor does a start
// without QUORVIA_METRICS_PORT.
std::unique_ptr<MetricsServer> start_metrics(const Settings& settings, web::WebLayer& web) {
  if (!settings.metrics_port || settings.install || settings.uninstall) return nullptr;
  web.metrics().info("quorvia_build_info", "The program's version.",
                     {{"version", QUORVIA_VERSION}});
  auto metrics = std::make_unique<MetricsServer>(web.metrics());
  const std::string where = "Could not listen for metrics on " + settings.metrics_address +
                            " port " + std::to_string(*settings.metrics_port) + ": ";
  try {
    metrics->listener.start(static_cast<int>(*settings.metrics_port), settings.metrics_address);
  } catch (const web::ListenError&) {
    throw StartupError(where + "the port is in use.");
  } catch (const std::system_error& e) {
    throw StartupError(where + e.code().message() + ".");
  }
  return metrics;
}

// The agent and the drain it tells the edges of; nothing without
// QUORVIA_AGENT_PORT, nor for registering and removing the unit.
struct Draining {
  std::unique_ptr<AgentResponder> agent;
  std::unique_ptr<Drain> drain;
};

Draining start_agent(const Settings& settings, web::WebLayer& web) {
  Draining out;
  if (!settings.agent_port || settings.install || settings.uninstall) return out;
  out.agent = std::make_unique<AgentResponder>(settings.bound_ip, *settings.agent_port);
  if (settings.drain_seconds) {
    out.drain = std::make_unique<Drain>(
        *out.agent, Drain::Timing{std::chrono::seconds(*settings.drain_seconds)}, &web.metrics());
  }
  return out;
}

int choose_and_run_host(int& argc, char** argv, const Settings& settings,
                        const std::string& executable, web::WebLayer& web, Drain* drain,
                        void (*read_regional_settings)()) {
  WebLayerServer server(web);
  SignalEvents signals(read_regional_settings);
  const bool booted = systemd_booted(settings);
  if ((settings.install || settings.uninstall) && !booted) {
    std::fprintf(stderr,
                 "quorvia: %s nothing: systemd does not run here, so there is no unit to %s; "
                 "the host serves instead.\n",
                 settings.install ? "-INSTALL registered" : "-UNINSTALL removed",
                 settings.install ? "register" : "remove");
  }
  // A process that systemd started as its service is proof that systemd
  // knows the unit, wherever the unit lies (with QUORVIA_SYSTEMD_UNIT_DIR,
  // the one folder looked in need not be the unit's).
  const HostMode mode = choose_host_mode(settings, booted, [&] {
    return started_by_service_manager() ||
           ServiceManager::from_settings(settings).knows(server.app_name());
  });
  name_unknown_arguments(settings);
  if (mode == HostMode::kService) {
    ShowMessage show = display_available() ? make_window_message_box(argc, argv) : nullptr;
    if (!show) show = message_to_standard_error();
    return ServiceHost(server, settings, ServiceManager::from_settings(settings), executable,
                       signals, std::move(show), drain)
        .run();
  }
  InteractiveHostState state(server, own_file(executable, ".iwb"), QUORVIA_VERSION_TEXT);
  std::unique_ptr<Host> desktop;
  if (display_available()) desktop = make_window_host(state, server, settings, signals, argc, argv);
  if (!desktop) {
    desktop = std::make_unique<ConsoleHost>(
        state, server, settings, signals,
        ConsoleIo{STDIN_FILENO, stdout, stderr, ::isatty(STDIN_FILENO) == 1}, drain);
  }
  return desktop->run();
}

}  // namespace

int IWRun(int& argc, char** argv, web::FormClass main_form, web::ControllerClass controller_class,
          bool /*start*/, void (*read_regional_settings)()) {
  const Settings settings = parse_settings(argc, argv);
  // Asking for help must not start (or fail to start) a server, nor leave a
  // failure log behind.
  if (answered_info_request(settings)) return std::fflush(stdout) == 0 ? 0 : 1;
  const std::string executable = executable_path(argc > 0 ? argv[0] : nullptr);
  const std::string log_path = own_file(executable, ".err");
  if (!settings.errors.empty()) {
    std::string message;
    for (const std::string& error : settings.errors)
      message += (message.empty() ? "" : "\n") + error;
    return failed(log_path, message);
  }
  // Blocked across the hand-over and before the web layer starts its
  // threads, so that they all inherit it.
  block_host_signals();
  // Registering and removing the unit stay here, whose messages go to
  // standard error.
  if (!settings.asks_for_registration && display_available()) hand_over_to_window_program(argv);

  // Each connection takes and gives back its memory pool and a page; with the
  // default threshold the freed top of a thread's heap goes back to the
  // system and every request faults it in again (about one fault a request).
  // Kept up to 8 MiB a heap, the memory stays for the next connections.
  ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
  if (read_regional_settings != nullptr) read_regional_settings();
  // The metrics read the drain's gauge: the drain goes after them.
  Draining draining;
  std::unique_ptr<web::WebLayer> web;
  std::unique_ptr<MetricsServer> metrics;  // stops before the layer it reads
  try {
    web = make_web_layer(settings, controller_class, main_form);
    metrics = start_metrics(settings, *web);
    draining = start_agent(settings, *web);
    return choose_and_run_host(argc, argv, settings, executable, *web, draining.drain.get(),
                               read_regional_settings);
  } catch (...) {
    return failed(log_path, failure_text(std::current_exception()));
  }
}

}  // namespace quorvia::host
