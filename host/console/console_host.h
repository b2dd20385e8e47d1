#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "host/drain.h"
#include "host/host.h"
#include "host/interactive/interactive_host_state.h"
#include "host/mailbox.h"
#include "host/settings.h"
#include "host/signal_events.h"

namespace quorvia::host {

struct ConsoleIo {
  int input = 0;               // read for commands only when interactive
  std::FILE* output = stdout;  // the log lines and "Active Sessions: N"
  std::FILE* errors = stderr;  // what a window would show in a message box
  bool interactive = false;    // input is a terminal
};

// The desktop host on a machine without a display: the window's log lines on
// standard output, each flushed at once, "Active Sessions: N" on each change,
// and the window's commands typed as lines on a terminal:
//   clear            end every live session ("C&lear Sessions")
//   url              show the start URL (the window copies it)
//   browser [NAME]   open the start URL in the default or the named browser
//   browsers         list the browsers that can be named
//   log on|off       request logging
//   query [TEXT]     set (or, without TEXT, clear) the start URL's query text
//   about, help
//   exit             end the program ("E&xit")
// SIGINT and SIGTERM end the program as "exit" does; given a drain, SIGTERM
// runs it first and says how it ended. Input that is not a
// terminal is never read, and the end of a terminal's input only stops the
// reading: neither ends the program.
class ConsoleHost : public Host {
 public:
  ConsoleHost(InteractiveHostState& state, Server& server, Settings settings, SignalEvents& signals,
              ConsoleIo io, Drain* drain = nullptr);
  ~ConsoleHost() override;
  int run() override;

 private:
  class Observer;
  int serve();
  bool may_read_input() const;
  void line(const std::string& text);
  void error(const std::string& text);
  void command(const std::string& raw);
  void read_input();
  void drain();
  void launch(const std::string& browser);

  InteractiveHostState& state_;
  Server& server_;
  Settings settings_;
  SignalEvents& signals_;
  ConsoleIo io_;
  Drain* drain_;
  std::shared_ptr<Mailbox> mailbox_;
  std::unique_ptr<Observer> observer_;
  std::string pending_input_;
  bool input_open_ = false;
  bool exit_ = false;
};

}  // namespace quorvia::host
