/*
 * Drives the desktop window through one whole run on Qt's offscreen platform, with a FakeServer in
 * place of the web layer. The checks sit in a zero-delay timer callback, because run() holds the
 * main thread until the window is closed. The callback ends by triggering the exit action; run()
 * then returns, and the test looks at what closing left in the server and in the preferences file.
 */
#include "host/desktop/host_window.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QLabel>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QTimer>
#include <filesystem>
#include <thread>

#include "host/desktop/window_host.h"
#include "tests/host/fake_server.h"

namespace quorvia::host {
namespace {

namespace fs = std::filesystem;

// Runs Qt's events until cond holds; false after 5 s.
template <class Cond>
bool wait_for(Cond cond) {
  QElapsedTimer timer;
  timer.start();
  while (!cond()) {
    if (timer.elapsed() > 5000) return false;
    // Events for the widgets are handled only while this thread processes them, so a plain sleep
    // here would wait in vain. The 20 caps one pass at 20 ms.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

HostWindow* find_window() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* hw = qobject_cast<HostWindow*>(w)) return hw;
  }
  return nullptr;
}

TEST(HostWindow, ShowsTheHostAndRunsItsCommands) {
  // Qt reads this while QApplication is constructed, so it has to be set before that.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  block_host_signals();
  int argc = 1;
  char name[] = "quorvia";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);

  const fs::path dir = fs::temp_directory_path() / ("quorvia-window-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  testing::FakeServer server;
  InteractiveHostState state(server, (dir / "quorvia.iwb").string(), "Quorvia 1.0.0");
  SignalEvents signals;
  auto host = make_window_host(state, server, Settings{}, signals, argc, argv);
  ASSERT_NE(host, nullptr);

  // An ASSERT inside the callback returns from the lambda only, so this flag shows that its steps
  // ran through to the exit.
  bool checked = false;
  QTimer::singleShot(0, [&] {
    HostWindow* window = find_window();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), "My Intraweb Application Server");
    auto* log = window->findChild<QPlainTextEdit*>("log");
    auto* count = window->findChild<QLabel*>("sessionCount");
    ASSERT_NE(log, nullptr);
    ASSERT_NE(count, nullptr);
    EXPECT_TRUE(log->isReadOnly());
    EXPECT_EQ(log->toPlainText(),
              "Intraweb Version: Quorvia 1.0.0\nHTTP Port: 43210\n"
              "Warning: Port has been assigned by system.\n\n---------------------\n");
    EXPECT_EQ(count->text(), "Active Sessions: 0");

    // Sessions come and go on the web layer's threads.
    std::thread([&] {
      // Only the final count is waited for; the label need not be seen at 1.
      server.set_sessions(1);
      server.set_sessions(2);
    }).join();
    EXPECT_TRUE(wait_for([&] { return count->text() == "Active Sessions: 2"; }))
        << count->text().toStdString();

    window->request_logging_action()->setChecked(true);
    // FakeServer::log() drops its line while this is false, so the log check below depends on it.
    EXPECT_TRUE(server.logging);
    std::thread([&] { server.log("New session: 0123456789ABCDEF01234567"); }).join();
    EXPECT_TRUE(wait_for(
        [&] { return log->toPlainText().endsWith("New session: 0123456789ABCDEF01234567"); }));

    window->copy_url_action()->trigger();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "http://127.0.0.1:43210/");

    // The picture for the README, taken with two sessions live.
    const QPixmap shot = window->grab();
    const char* docs = std::getenv("QUORVIA_SCREENSHOT");
    if (docs != nullptr && *docs != '\0') shot.save(QString::fromUtf8(docs), "PNG");

    window->clear_sessions_action()->trigger();
    EXPECT_TRUE(wait_for([&] { return count->text() == "Active Sessions: 0"; }));

    // Leaves one session open, so that a count of 0 after run() comes from closing the window and
    // not from the clear above.
    server.set_sessions(1);
    checked = true;
    window->exit_action()->trigger();
  });
  EXPECT_EQ(host->run(), 0);
  EXPECT_TRUE(checked);
  // Closing the window ended the program's sessions and kept its options.
  EXPECT_EQ(server.shutdowns, 1);
  EXPECT_EQ(server.session_count(), 0u);
  EXPECT_TRUE(HostPreferences::read((dir / "quorvia.iwb").string()).request_logging);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quorvia::host
