#pragma once

#include <QLabel>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QString>
#include <memory>
#include <string>

#include "host/interactive/interactive_host_state.h"
#include "host/mailbox.h"

class QAction;
class QMenu;

namespace quorvia::host {

// The desktop host window: the log area, "Active Sessions: N" and the
// host's commands. It only shows and asks; the state does the work.
class HostWindow : public QMainWindow {
  Q_OBJECT

 public:
  HostWindow(InteractiveHostState& state, std::shared_ptr<Mailbox> mailbox);

  void append_log(const QString& line);
  void set_session_count(std::size_t count);
  // Opens the start URL in the default browser (empty) or the named one.
  void launch(const std::string& browser);
  // After the listener started, when the URL is known.
  void show_start_url();

  QAction* clear_sessions_action() const { return clear_sessions_; }
  QAction* copy_url_action() const { return copy_url_; }
  QAction* request_logging_action() const { return request_logging_; }
  QAction* exit_action() const { return exit_; }

 private:
  void build_menus();
  void fill_browser_menu();
  void ask_query();
  void show_error(const QString& text);

  InteractiveHostState& state_;
  std::shared_ptr<Mailbox> mailbox_;
  QPlainTextEdit* log_;
  QLabel* count_;
  QLabel* url_;
  QAction* clear_sessions_ = nullptr;
  QAction* copy_url_ = nullptr;
  QAction* launch_ = nullptr;
  QMenu* launch_with_ = nullptr;
  QAction* request_logging_ = nullptr;
  QAction* secure_url_ = nullptr;
  QAction* exit_ = nullptr;
};

}  // namespace quorvia::host
