#include "host/iw_init_stand_alone.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "host/command_line.h"
#include "host/console_host.h"
#include "host/desktop_host_state.h"
#include "host/display.h"
#include "host/failure_log.h"
#include "host/host_mode.h"
#include "host/service_host.h"
#include "host/service_manager.h"
#include "host/signal_events.h"
#include "host/web_layer_server.h"
#include "host/window_host.h"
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

// The failure log and the preferences go beside the executable, as a copy
// run from its build or unpacked folder expects. An installed copy lives in
// a folder that belongs to the package manager (or that its user may not
// write), so its files go to the user's state folder instead.
std::string beside_executable(const std::string& executable, const char* extension) {
  const std::string::size_type slash = executable.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : executable.substr(0, slash);
  const bool packaged = folder.starts_with("/usr/") || folder == "/bin" || folder == "/sbin";
  if (!packaged && ::access(folder.c_str(), W_OK) == 0) return executable + extension;

  std::string state;
  if (const char* dir = std::getenv("STATE_DIRECTORY"); dir != nullptr && *dir == '/') {
    state = dir;  // systemd's StateDirectory= of a service
  } else if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && *xdg == '/') {
    state = std::string(xdg) + "/quorvia";
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    state = std::string(home) + "/.local/state/quorvia";
  } else {
    return executable + extension;
  }
  // Each level in turn; an existing one is fine, and a failure shows later
  // as the file's own failure to open.
  for (std::string::size_type at = 1; at != std::string::npos;) {
    at = state.find('/', at + 1);
    ::mkdir(state.substr(0, at).c_str(), 0700);
  }
  const std::string name = slash == std::string::npos ? executable : executable.substr(slash + 1);
  return state + "/" + name + extension;
}

void apply_port_setting(web::TIWServerControllerBase& controller) {
  const char* text = std::getenv("QUORVIA_PORT");
  if (text == nullptr || *text == '\0') return;
  const std::string_view s(text);
  int port = -1;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  if (ec != std::errc() || end != s.data() + s.size() || port < 0 || port > 65535) {
    throw StartupError("QUORVIA_PORT must be a port number from 0 to 65535, not \"" +
                       std::string(s) + "\".");
  }
  controller.Port = port;
}

constexpr std::string_view kUsage =
    "Usage: quorvia [-noservice] [-LaunchBrowser] [-Minimize]\n"
    "       quorvia -INSTALL [-SILENT]\n"
    "       quorvia -UNINSTALL [-SILENT]\n"
    "       quorvia --help | --version\n"
    "\n"
    "Serves the Quorvia calculator to web browsers. With a display it opens the\n"
    "host window, otherwise it runs the console host; either shows the address to\n"
    "open. Where systemd runs and knows MyIWApp.service, it runs as that service.\n"
    "\n"
    "Switches start with - or /, in any letter case:\n"
    "  -noservice      never run as the service: the desktop host\n"
    "  -INSTALL        register the systemd unit MyIWApp.service and end\n"
    "  -UNINSTALL      remove the unit and end\n"
    "  -SILENT         with -INSTALL or -UNINSTALL: say nothing on success\n"
    "  -LaunchBrowser  open the start address in the browser once listening\n"
    "  -Minimize       start with the host window minimised\n"
    "  -help, -h       show this text and end\n"
    "  -version        show the version and end\n"
    "\n"
    "Environment:\n"
    "  QUORVIA_PORT              the port to listen on (default: chosen by the system)\n"
    "  QUORVIA_THREADS           the listener's threads (default: one per usable CPU)\n"
    "  QUORVIA_INSTANCE_TAG      two hex digits that begin every session identifier\n"
    "  QUORVIA_METRICS_PORT      serve GET /metrics on this port (default: not at all)\n"
    "  QUORVIA_METRICS_ADDRESS   the metrics' address (default: 127.0.0.1)\n"
    "  QUORVIA_SYSTEMD_UNIT_DIR  the only unit folder looked at, and where -INSTALL\n"
    "                            writes (default: systemd's unit search path;\n"
    "                            -INSTALL writes to /etc/systemd/system)\n"
    "  QUORVIA_SYSTEMD_BOOTED    1 or 0: whether systemd runs, against its own answer\n"
    "\n"
    "SIGINT and SIGTERM end it; SIGHUP reads the decimal separator from the locale\n"
    "again. Start-up failures are appended to quorvia.err. See quorvia(1).\n";

// Answers --help and --version; false when neither was asked for.
bool answered_info_request(const CommandLine& command_line) {
  switch (command_line.info_request()) {
    case InfoRequest::kNone: return false;
    case InfoRequest::kHelp: std::fwrite(kUsage.data(), 1, kUsage.size(), stdout); break;
    case InfoRequest::kVersion: std::fputs(QUORVIA_VERSION_TEXT "\n", stdout); break;
  }
  return true;
}

// The listener's threads; unset, one per CPU the process may run on.
unsigned thread_setting() {
  const char* text = std::getenv("QUORVIA_THREADS");
  if (text == nullptr || *text == '\0') return 0;
  const std::string_view s(text);
  unsigned threads = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), threads);
  // Each thread holds a socket and a daemon of its own: far beyond the
  // machine's cores it only costs.
  if (ec != std::errc() || end != s.data() + s.size() || threads < 1 || threads > 1024) {
    throw StartupError("QUORVIA_THREADS must be a number of threads from 1 to 1024, not \"" +
                       std::string(s) + "\".");
  }
  return threads;
}

// The tag that begins every session identifier, so that an edge in front of
// several instances can route a session's requests by it; unset, none.
std::optional<std::uint8_t> instance_tag_setting() {
  const char* text = std::getenv("QUORVIA_INSTANCE_TAG");
  if (text == nullptr || *text == '\0') return std::nullopt;
  const std::string_view s(text);
  unsigned tag = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), tag, 16);
  if (s.size() != 2 || ec != std::errc() || end != s.data() + s.size()) {
    throw StartupError("QUORVIA_INSTANCE_TAG must be two hexadecimal digits, not \"" +
                       std::string(s) + "\".");
  }
  return static_cast<std::uint8_t>(tag);
}

// Where the metrics are served, on a port of their own; none when
// QUORVIA_METRICS_PORT is unset.
struct MetricsSetting {
  std::string address;
  int port = 0;
};
std::optional<MetricsSetting> metrics_setting() {
  const char* text = std::getenv("QUORVIA_METRICS_PORT");
  if (text == nullptr || *text == '\0') return std::nullopt;
  const std::string_view s(text);
  int port = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  if (ec != std::errc() || end != s.data() + s.size() || port < 1 || port > 65535) {
    throw StartupError("QUORVIA_METRICS_PORT must be a port number from 1 to 65535, not \"" +
                       std::string(s) + "\".");
  }
  MetricsSetting setting{"127.0.0.1", port};
  if (const char* address = std::getenv("QUORVIA_METRICS_ADDRESS");
      address != nullptr && *address != '\0') {
    if (!web::is_metrics_address(address)) {
      throw StartupError("QUORVIA_METRICS_ADDRESS must be an IPv4 or IPv6 address, not \"" +
                         std::string(address) + "\".");
    }
    setting.address = address;
  }
  return setting;
}

int failed(const std::string& log_path, const std::string& message) {
  append_failure(log_path, message);
  std::fprintf(stderr, "%s\n(logged in %s)\n", message.c_str(), log_path.c_str());
  return 1;
}

int host(int& argc, char** argv, const CommandLine& command_line, const std::string& executable,
         web::WebLayer& web, void (*read_regional_settings)()) {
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
    return ServiceHost(server, command_line, ServiceManager::from_environment(), executable,
                       signals, std::move(show))
        .run();
  }
  DesktopHostState state(server, beside_executable(executable, ".iwb"), QUORVIA_VERSION_TEXT);
  std::unique_ptr<Host> desktop;
  if (display_available())
    desktop = make_window_host(state, server, command_line, signals, argc, argv);
  if (!desktop) {
    desktop = std::make_unique<ConsoleHost>(
        state, server, command_line, signals,
        ConsoleIo{STDIN_FILENO, stdout, stderr, ::isatty(STDIN_FILENO) == 1});
  }
  return desktop->run();
}

}  // namespace

int IWRun(int& argc, char** argv, web::FormClass main_form, web::ControllerClass controller_class,
          bool start, void (*read_regional_settings)()) {
  // Before anything else: asking for help must not start (or fail to start)
  // a server, nor leave a failure log behind.
  if (answered_info_request(CommandLine::from_main(argc, argv))) {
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
  const std::string log_path = beside_executable(executable, ".err");
  const CommandLine command_line = CommandLine::from_main(argc, argv);

  std::unique_ptr<web::WebLayer> web;
  std::unique_ptr<web::MetricsListener> metrics;  // stops before the layer it reads
  try {
    if (start)
      throw StartupError("The runner picks and runs the host itself; start it with false.");
    web::WebLayerOptions options;
    options.limits.threads = thread_setting();
    options.instance_tag = instance_tag_setting();
    web = std::make_unique<web::WebLayer>(std::move(options));
    web->create_controller(controller_class, main_form);
    apply_port_setting(web->controller());
    if (const auto setting = metrics_setting()) {
      if (setting->port == web->controller().Port)
        throw StartupError("QUORVIA_METRICS_PORT must not be the application's port.");
      web->metrics().info("quorvia_build_info", "The program's version.",
                          {{"version", QUORVIA_VERSION}});
      // Registering and removing the unit serve no requests.
      if (!command_line.has(Switch::kInstall) && !command_line.has(Switch::kUninstall)) {
        metrics = std::make_unique<web::MetricsListener>(web->metrics());
        metrics->start(setting->address, setting->port);
      }
    }
  } catch (...) {
    return failed(log_path, failure_text(std::current_exception()));
  }

  try {
    return host(argc, argv, command_line, executable, *web, read_regional_settings);
  } catch (...) {
    return failed(log_path, failure_text(std::current_exception()));
  }
}

}  // namespace quorvia::host
