/*
 * Builds the main window from a read-only log, a session count and a start URL in the status bar,
 * and turns its menu and toolbar commands into calls on the shared InteractiveHostState. Nothing
 * here listens to the server: the owner feeds in log lines and counts, and calls show_start_url
 * once the URL exists, as the label is blank until then. A failed browser launch comes back
 * through the mailbox, so its message box opens wherever that mailbox is drained.
 */
#include "host/desktop/host_window.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QInputDialog>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QStatusBar>
#include <QToolBar>
#include <QVBoxLayout>

#include "host/interactive/browser_launcher.h"

namespace quorvia::host {

HostWindow::HostWindow(InteractiveHostState& state, std::shared_ptr<Mailbox> mailbox)
    : state_(state), mailbox_(std::move(mailbox)) {
  setWindowTitle(QString::fromStdString(state_.caption()));
  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);
  log_ = new QPlainTextEdit(central);
  log_->setObjectName("log");
  log_->setReadOnly(true);
  log_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  count_ = new QLabel(central);
  count_->setObjectName("sessionCount");
  layout->addWidget(log_);
  layout->addWidget(count_);
  setCentralWidget(central);
  url_ = new QLabel(this);
  url_->setObjectName("startUrl");
  url_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  statusBar()->addWidget(url_);
  set_session_count(0);
  build_menus();
  resize(560, 380);
}

void HostWindow::build_menus() {
  auto* file = menuBar()->addMenu("&File");
  clear_sessions_ = file->addAction("C&lear Sessions", this, [this] { state_.clear_sessions(); });
  file->addSeparator();
  // Exit only closes the window, the same path as the title bar's button, so the shutdown steps
  // stay with whoever runs the event loop.
  exit_ = file->addAction("E&xit", this, &QWidget::close);
  exit_->setShortcut(QKeySequence::Quit);

  auto* browser = menuBar()->addMenu("&Browser");
  copy_url_ = browser->addAction("&Copy URL to Clipboard", this, [this] {
    QGuiApplication::clipboard()->setText(QString::fromStdString(state_.start_url()));
  });
  launch_ = browser->addAction("&Launch Browser", this, [this] { launch({}); });
  launch_with_ = browser->addMenu("Launch &With");
  // The list is rebuilt each time the menu is about to open, so it follows the browsers found at
  // that moment and the latest choice. The direct call below gives it entries before the first
  // opening.
  connect(launch_with_, &QMenu::aboutToShow, this, &HostWindow::fill_browser_menu);
  fill_browser_menu();
  browser->addAction("Start URL &Query Text...", this, &HostWindow::ask_query);

  auto* options = menuBar()->addMenu("&Options");
  request_logging_ = options->addAction("Request &Logging");
  request_logging_->setCheckable(true);
  // toggled also fires when show_start_url changes the check mark from code, which hands the state
  // back the value just read from it. Setting a value that is already shown fires nothing.
  connect(request_logging_, &QAction::toggled, this,
          [this](bool on) { state_.set_request_logging(on); });
  // The design's secure start URL needs a secure listener, which this
  // program has not: the command stays disabled and off.
  secure_url_ = options->addAction("&Secure Start URL");
  secure_url_->setCheckable(true);
  secure_url_->setEnabled(false);

  auto* help = menuBar()->addMenu("&Help");
  help->addAction("&About", this, [this] {
    QMessageBox::about(this, "About " + windowTitle(), QString::fromStdString(state_.about_text()));
  });

  auto* tools = addToolBar("Commands");
  tools->setObjectName("commands");
  tools->setMovable(false);
  // The toolbar shares the menu's QAction objects, so a text, enabled state or handler changed on
  // one shows in both places.
  tools->addAction(clear_sessions_);
  tools->addAction(copy_url_);
  tools->addAction(launch_);
  tools->addAction(exit_);
}

void HostWindow::fill_browser_menu() {
  launch_with_->clear();
  const auto chosen = QString::fromStdString(state_.preferences().browser);
  for (const auto& name : installed_browsers()) {
    const auto qname = QString::fromStdString(name);
    // The name is captured by value: the list it comes from is gone after the loop, while the
    // action can be triggered much later.
    QAction* a = launch_with_->addAction(qname, this, [this, name] {
      state_.set_browser(name);
      launch(name);
    });
    a->setCheckable(true);
    a->setChecked(qname == chosen);
  }
  // The placeholder is disabled, so that it can't be picked as if it were a browser's name.
  if (launch_with_->isEmpty()) launch_with_->addAction("(no browser found)")->setEnabled(false);
}

void HostWindow::show_start_url() {
  // The options come from the preferences read at the start.
  request_logging_->setChecked(state_.preferences().request_logging);
  url_->setText(QString::fromStdString(state_.start_url()));
}

void HostWindow::ask_query() {
  bool ok = false;
  const QString text =
      QInputDialog::getText(this, windowTitle(), "Query text for the start URL:", QLineEdit::Normal,
                            QString::fromStdString(state_.preferences().query), &ok);
  // Cancel leaves the query as it was, whereas OK on an empty field passes the empty text on. Only
  // ok tells the two apart, not the returned text.
  if (!ok) return;
  state_.set_query(text.toStdString());
  show_start_url();
}

void HostWindow::launch(const std::string& browser) {
  // The callback holds the mailbox weakly, so a pending launch does not keep it alive. It posts
  // the message instead of showing it, because Qt allows widgets on the main thread only.
  std::weak_ptr<Mailbox> mailbox = mailbox_;
  launch_browser(state_.start_url(), browser, [this, mailbox](const std::string& message) {
    // The launch may fail after the window has gone; then nobody is told.
    if (auto m = mailbox.lock())
      m->post([this, message] { show_error(QString::fromStdString(message)); });
  });
}

void HostWindow::show_error(const QString& text) {
  QMessageBox::critical(this, windowTitle(), text);
}

void HostWindow::append_log(const QString& line) {
  // Plain text is appended as a paragraph of its own, so markup in a log line is shown literally
  // and not rendered.
  log_->appendPlainText(line);
}

void HostWindow::set_session_count(std::size_t count) {
  count_->setText("Active Sessions: " + QString::number(count));
}

}  // namespace quorvia::host
