#include "host/console/console_host.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <utility>

#include "host/interactive/browser_launcher.h"

namespace quorvia::host {
namespace {

// A longer line is not a command; it is dropped rather than kept growing.
constexpr std::size_t kMaxCommandLine = 4096;

constexpr const char* kHelp =
    "Commands:\n"
    "  clear            end every live session\n"
    "  url              show the start URL\n"
    "  browser [NAME]   open the start URL in the default or the named browser\n"
    "  browsers         list the browsers that can be named\n"
    "  log on|off       log every request\n"
    "  query [TEXT]     set or clear the query text of the start URL\n"
    "  about            about this program\n"
    "  exit             end the program\n";

std::string trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

}  // namespace

// Called on the web layer's threads; everything goes to the main loop.
class ConsoleHost::Observer : public web::ServerObserver {
 public:
  Observer(ConsoleHost& host, std::shared_ptr<Mailbox> mailbox)
      : host_(host), mailbox_(std::move(mailbox)) {}
  void session_count_changed(std::size_t count) override {
    mailbox_->post([this, count] { host_.line("Active Sessions: " + std::to_string(count)); });
  }
  void log_line(const std::string& text) override {
    mailbox_->post([this, text] { host_.line(text); });
  }

 private:
  ConsoleHost& host_;
  std::shared_ptr<Mailbox> mailbox_;
};

ConsoleHost::ConsoleHost(InteractiveHostState& state, Server& server, Settings settings,
                         SignalEvents& signals, ConsoleIo io, Drain* drain)
    : state_(state),
      server_(server),
      settings_(std::move(settings)),
      signals_(signals),
      io_(io),
      drain_(drain),
      mailbox_(Mailbox::create()),
      observer_(std::make_unique<Observer>(*this, mailbox_)) {}

ConsoleHost::~ConsoleHost() {
  server_.set_observer(nullptr);
  mailbox_->close();
}

void ConsoleHost::line(const std::string& text) {
  std::fprintf(io_.output, "%s\n", text.c_str());
  std::fflush(io_.output);
}

void ConsoleHost::error(const std::string& text) {
  std::fprintf(io_.errors, "%s\n", text.c_str());
  std::fflush(io_.errors);
}

void ConsoleHost::launch(const std::string& browser) {
  std::weak_ptr<Mailbox> mailbox = mailbox_;
  launch_browser(state_.start_url(), browser, [this, mailbox](const std::string& message) {
    // The launch may fail after the host has gone; then nobody is told.
    if (auto m = mailbox.lock()) m->post([this, message] { error(message); });
  });
}

int ConsoleHost::run() {
  try {
    return serve();
  } catch (...) {
    // The web layer's threads must be done with the observer before it goes.
    server_.shutdown();
    throw;
  }
}

bool ConsoleHost::may_read_input() const {
  // A background job that reads its terminal is stopped by SIGTTIN, server
  // and all; it waits for the foreground instead.
  const pid_t group = ::tcgetpgrp(io_.input);
  return group < 0 || group == ::getpgrp();
}

int ConsoleHost::serve() {
  server_.set_observer(observer_.get());
  for (const auto& text : state_.start()) line(text);
  // The window shows the start URL in its own field; a console says it after
  // the start-up lines, which keep their text.
  line("Open " + state_.start_url() + " in a browser");
  if (settings_.launch_browser) launch({});
  input_open_ = io_.interactive;
  if (input_open_) error("Type \"help\" for the commands.");

  while (!exit_) {
    pollfd fds[3] = {
        {signals_.fd(), POLLIN, 0}, {mailbox_->fd(), POLLIN, 0}, {io_.input, POLLIN, 0}};
    const bool reading = input_open_ && may_read_input();
    // In the background, look again now and then whether we are in front.
    const int timeout = input_open_ && !reading ? 1000 : -1;
    if (::poll(fds, reading ? 3 : 2, timeout) < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::system_category(), "poll");
    }
    if (fds[0].revents & POLLIN) {
      const int stop = signals_.take_stop_signal();
      if (stop == SIGTERM && drain_ != nullptr) drain();
      exit_ = exit_ || stop != 0;
    }
    if (fds[1].revents & POLLIN) mailbox_->drain();
    if (reading && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) read_input();
  }

  state_.finish();
  // The sessions ended by the shutdown are counted down on the console too.
  mailbox_->drain();
  return 0;
}

void ConsoleHost::drain() {
  line("Draining: the edges are told weight 0; ending once no session is in use.");
  line(drain_->run(server_, signals_, [this] { mailbox_->drain(); }).text());
}

void ConsoleHost::read_input() {
  char buf[1024];
  const ssize_t n = ::read(io_.input, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    input_open_ = false;
    return;
  }
  pending_input_.append(buf, static_cast<std::size_t>(n));
  std::size_t start = 0;
  for (std::size_t nl; (nl = pending_input_.find('\n', start)) != std::string::npos;
       start = nl + 1) {
    command(pending_input_.substr(start, nl - start));
    if (exit_) return;
  }
  pending_input_.erase(0, start);
  if (pending_input_.size() > kMaxCommandLine) {
    pending_input_.clear();
    error("The command line is too long.");
  }
}

void ConsoleHost::command(const std::string& raw) {
  const std::string text = trim(raw);
  const auto blank = text.find(' ');
  const std::string word = text.substr(0, blank);
  const std::string rest =
      blank == std::string::npos ? std::string() : trim(text.substr(blank + 1));
  if (word.empty()) {
    return;
  }
  if (word == "clear") {
    state_.clear_sessions();
  } else if (word == "url" || word == "copy") {
    line(state_.start_url());
  } else if (word == "browser") {
    launch(rest);
    if (!rest.empty()) state_.set_browser(rest);
  } else if (word == "browsers") {
    const auto names = installed_browsers();
    if (names.empty()) line("No browser found; \"browser\" uses the default one.");
    for (const auto& n : names) line(n);
  } else if (word == "log" && (rest == "on" || rest == "off")) {
    state_.set_request_logging(rest == "on");
    line(std::string("Request logging ") + (rest == "on" ? "on" : "off"));
  } else if (word == "query") {
    state_.set_query(rest);
    line(state_.start_url());
  } else if (word == "about") {
    line(state_.about_text());
  } else if (word == "help") {
    std::fputs(kHelp, io_.output);
    std::fflush(io_.output);
  } else if (word == "exit" || word == "quit") {
    exit_ = true;
  } else {
    error("Unknown command \"" + text + "\". Type \"help\" for the commands.");
  }
}

}  // namespace quorvia::host
