/*
 * Runs the Qt window as a Host and supplies message boxes on the display. Reports from the web
 * layer's threads pass through an observer into a mailbox, whose descriptor wakes the event loop,
 * so the window is touched on the main thread only; stop signals reach the loop through a
 * descriptor too. run() makes these links before it starts the state, then stays in the event loop
 * until the window closes.
 */
#include "host/desktop/window_host.h"

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <clocale>
#include <exception>
#include <optional>

#include "host/desktop/host_window.h"
#include "host/mailbox.h"

namespace quorvia::host {
namespace {

// Qt sets the C library's locale from the environment; numbers elsewhere in
// the program must keep reading and writing "." where the C library is used.
void keep_c_numbers() {
  std::setlocale(LC_NUMERIC, "C");
}

class WindowHost : public Host {
 public:
  WindowHost(InteractiveHostState& state, Server& server, Settings settings, SignalEvents& signals,
             int& argc, char** argv)
      : state_(state),
        server_(server),
        settings_(std::move(settings)),
        signals_(signals),
        argc_(argc),
        argv_(argv) {}

  int run() override {
    std::optional<QApplication> own_app;
    // Qt allows one application object per process, so one is made only where none exists. Being
    // the first local, it is destroyed last, after the window and the notifiers that need it.
    if (QApplication::instance() == nullptr) own_app.emplace(argc_, argv_);
    // Must follow the application's construction, which is what changes the locale.
    keep_c_numbers();
    QApplication::setApplicationName(QString::fromStdString(server_.description()));

    auto mailbox = Mailbox::create();
    HostWindow window(state_, mailbox);
    Observer observer(mailbox, window);
    QSocketNotifier mail(mailbox->fd(), QSocketNotifier::Read);
    QObject::connect(&mail, &QSocketNotifier::activated, [&] { mailbox->drain(); });
    QSocketNotifier signal_notifier(signals_.fd(), QSocketNotifier::Read);
    QObject::connect(&signal_notifier, &QSocketNotifier::activated, [&] {
      if (signals_.take_stop_request()) window.close();  // as "E&xit" does
    });
    // Declared after the mailbox, window, observer and notifiers, so it is destroyed before them
    // and detaches while they are all still alive. It also stands before set_observer, so that an
    // exception from start() is covered as well.
    struct Detach {
      Server& server;
      Mailbox& mailbox;
      ~Detach() {
        // On a failure the web layer's threads must be done with the
        // observer before it goes.
        if (std::uncaught_exceptions() > 0) server.shutdown();
        server.set_observer(nullptr);
        mailbox.close();
      }
    } detach{server_, *mailbox};

    server_.set_observer(&observer);
    // Reports that arrive during the start wait in the mailbox until the event loop runs, so the
    // start-up lines come first in the log.
    for (const auto& line : state_.start()) window.append_log(QString::fromStdString(line));
    window.show_start_url();
    if (settings_.minimize)
      window.showMinimized();
    else
      window.show();
    if (settings_.launch_browser) window.launch({});

    // Closing the last window ends the loop, whoever closed it.
    QApplication::setQuitOnLastWindowClosed(true);
    QApplication::exec();
    // Reached only when the loop ends normally; an exception skips it, and Detach shuts the server
    // down instead.
    state_.finish();
    return 0;
  }

 private:
  // Called on the web layer's threads; the window is told on the main thread.
  class Observer : public web::ServerObserver {
   public:
    Observer(std::shared_ptr<Mailbox> mailbox, HostWindow& window)
        : mailbox_(std::move(mailbox)), window_(window) {}
    void session_count_changed(std::size_t count) override {
      mailbox_->post([this, count] { window_.set_session_count(count); });
    }
    void log_line(const std::string& line) override {
      // The line is copied into the task, since the reference is good only for the duration of
      // this call.
      mailbox_->post([this, line] { window_.append_log(QString::fromStdString(line)); });
    }

   private:
    std::shared_ptr<Mailbox> mailbox_;
    HostWindow& window_;
  };

  InteractiveHostState& state_;
  Server& server_;
  Settings settings_;
  SignalEvents& signals_;
  // Kept as a reference because QApplication itself holds on to the argc it is given and may lower
  // it when it takes out its own arguments.
  int& argc_;
  char** argv_;
};

}  // namespace

void hand_over_to_window_program(char** /*argv*/) {}

std::unique_ptr<Host> make_window_host(InteractiveHostState& state, Server& server,
                                       Settings settings, SignalEvents& signals, int& argc,
                                       char** argv) {
  return std::make_unique<WindowHost>(state, server, std::move(settings), signals, argc, argv);
}

ShowMessage make_window_message_box(int& argc, char** argv) {
  // The returned function refers to argc, which must therefore outlive it. Without a running
  // application it makes one just for this box; until run() has set a name, the title is Qt's
  // default, taken from the executable.
  return [&argc, argv](MessageKind kind, const std::string& text) {
    std::optional<QApplication> own_app;
    if (QApplication::instance() == nullptr) own_app.emplace(argc, argv);
    keep_c_numbers();
    const QString title = QApplication::applicationName();
    if (kind == MessageKind::kError)
      QMessageBox::critical(nullptr, title, QString::fromStdString(text));
    else
      QMessageBox::information(nullptr, title, QString::fromStdString(text));
  };
}

}  // namespace quorvia::host
