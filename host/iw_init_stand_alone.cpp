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
#include <utility>

#include "host/command_line.h"
#include "host/connection_settings.h"
#include "host/console/console_host.h"
#include "host/desktop/desktop_host_state.h"
#include "host/desktop/display.h"
#include "host/desktop/window_host.h"
#include "host/failure_log.h"
#include "host/host_mode.h"
#include "host/service/service_host.h"
#include "host/service/service_manager.h"
#include "host/settings.h"
#include "host/signal_events.h"
#include "host/state_folder.h"
#include "host/web_layer_server.h"
#include "web/executable_path.h"
#include "web/metrics_listener.h"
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
bool answered_info_request(const CommandLine& command_line) {
  switch (command_line.info_request()) {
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
void name_unknown_arguments(const CommandLine& command_line) {
  for (const std::string& arg : command_line.unknown_arguments())
    std::fprintf(stderr, "quorvia: ignoring \"%s\", which is no switch (see --help)\n",
                 arg.c_str());
  std::fflush(stderr);
}

int choose_and_run_host(int& argc, char** argv, const CommandLine& command_line,
                        const std::string& executable, web::WebLayer& web,
                        void (*read_regional_settings)()) {
  WebLayerServer server(web);
  SignalEvents signals(read_regional_settings);
  // A process that systemd started as its service is proof that systemd
  // knows the unit, wherever the unit lies (with QUORVIA_SYSTEMD_UNIT_DIR,
  // the one folder looked in need not be the unit's).
  const HostMode mode = choose_host_mode(command_line, systemd_booted(), [&] {
    return started_by_service_manager() ||
           ServiceManager::from_environment().knows(server.app_name());
  });
  if (mode == HostMode::kService) {
    ShowMessage show = display_available() ? make_window_message_box(argc, argv) : nullptr;
    if (!show) show = message_to_standard_error();
    name_unknown_arguments(command_line);
    return ServiceHost(server, command_line, ServiceManager::from_environment(), executable,
                       signals, std::move(show))
        .run();
  }
  DesktopHostState state(server, own_file(executable, ".iwb"), QUORVIA_VERSION_TEXT);
  std::unique_ptr<Host> desktop;
  if (display_available())
    desktop = make_window_host(state, server, command_line, signals, argc, argv);
  if (!desktop) {
    desktop = std::make_unique<ConsoleHost>(
        state, server, command_line, signals,
        ConsoleIo{STDIN_FILENO, stdout, stderr, ::isatty(STDIN_FILENO) == 1});
  }
  // Here, so that a hand-over to the desktop program does not name them twice.
  name_unknown_arguments(command_line);
  return desktop->run();
}

}  // namespace

int IWRun(int& argc, char** argv, web::FormClass main_form, web::ControllerClass controller_class,
          bool start, void (*read_regional_settings)()) {
  // Before anything else: asking for help must not start (or fail to start)
  // a server, nor leave a failure log behind.
  const CommandLine command_line = CommandLine::from_main(argc, argv);
  if (answered_info_request(command_line)) {
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  // Before the web layer starts its threads, so that they all inherit it.
  block_host_signals();
  // Each connection takes and gives back its memory pool and a page; with the
  // default threshold the freed top of a thread's heap goes back to the
  // system and every request faults it in again (about one fault a request).
  // Kept up to 8 MiB a heap, the memory stays for the next connections.
  ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
  if (read_regional_settings != nullptr) read_regional_settings();
  const std::string executable = executable_path(argc > 0 ? argv[0] : nullptr);
  const std::string log_path = own_file(executable, ".err");

  std::unique_ptr<web::WebLayer> web;
  std::unique_ptr<web::MetricsListener> metrics;  // stops before the layer it reads
  try {
    if (start)
      throw StartupError("The runner picks and runs the host itself; start it with false.");
    check_settings();
    web::WebLayerOptions options;
    // Unset: one per CPU the process may run on.
    options.limits.threads = static_cast<unsigned>(number_setting("QUORVIA_THREADS").value_or(0));
    if (const auto tag = number_setting("QUORVIA_INSTANCE_TAG"))
      options.instance_tag = static_cast<std::uint8_t>(*tag);
    options.limits.keep_alive =
        std::chrono::seconds(number_setting("QUORVIA_KEEP_ALIVE").value_or(0));
    apply_connection_settings(options.limits);
    web = std::make_unique<web::WebLayer>(std::move(options));
    web->create_controller(controller_class, main_form);
    if (const auto port = number_setting("QUORVIA_PORT"))
      web->controller().Port = static_cast<int>(*port);
    if (const auto metrics_port = number_setting("QUORVIA_METRICS_PORT")) {
      if (std::cmp_equal(*metrics_port, web->controller().Port))
        throw StartupError("QUORVIA_METRICS_PORT must not be the application's port.");
      web->metrics().info("quorvia_build_info", "The program's version.",
                          {{"version", QUORVIA_VERSION}});
      // Registering and removing the unit serve no requests.
      if (!command_line.has(Switch::kInstall) && !command_line.has(Switch::kUninstall)) {
        metrics = std::make_unique<web::MetricsListener>(web->metrics());
        metrics->start(text_setting("QUORVIA_METRICS_ADDRESS").value_or("127.0.0.1"),
                       static_cast<int>(*metrics_port));
      }
    }
  } catch (...) {
    return failed(log_path, failure_text(std::current_exception()));
  }

  try {
    return choose_and_run_host(argc, argv, command_line, executable, *web, read_regional_settings);
  } catch (...) {
    return failed(log_path, failure_text(std::current_exception()));
  }
}

}  // namespace quorvia::host
