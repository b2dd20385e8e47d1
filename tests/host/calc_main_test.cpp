// quorvia-calc end to end: the built binary, run through pipes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace quorvia::host {
namespace {

using namespace std::string_literals;

// Path of the binary under test, from a macro that must be defined when this test is compiled.
constexpr const char* kCalc = QUORVIA_CALC_PATH;

// A running quorvia-calc with its three standard streams on pipes.
class Child {
 public:
  // Problems are recorded with ADD_FAILURE, since the ASSERT macros cannot be used in a
  // constructor. The object then keeps pid_ at -1, so the destructor has no process to kill.
  explicit Child(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps the parent's pipe ends out of the child. If the child inherited the
    // write end of its own stdin, it would never see end of input. The copies dup2 makes on 0, 1
    // and 2 do not carry the flag and stay open.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // The pointers borrow from args and env, which outlive the spawn call. The casts are there
    // because posix_spawn takes pointers to non-const char.
    std::vector<char*> argv{const_cast<char*>(kCalc)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // The extra variables replace any of the same name.
    const auto overridden = [&](std::string_view entry) {
      for (const std::string& e : env) {
        const std::size_t eq = e.find('=');
        // The comparison includes the "=", so "LC_ALL=de_DE.UTF-8" replaces "LC_ALL=C" but leaves
        // a variable whose name merely starts with LC_ALL.
        if (entry.substr(0, eq + 1) == std::string_view(e).substr(0, eq + 1)) return true;
      }
      return false;
    };
    for (char** e = environ; *e != nullptr; ++e) {
      if (!overridden(*e)) envp.push_back(*e);
    }
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, kCalc, &actions, nullptr, argv.data(), envp.data()) != 0) {
      ADD_FAILURE() << "cannot start " << kCalc;
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop the child's ends. With out[1] or err[1] still open here, reading those
    // streams would never reach end of file after the child exits.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }

  // Kills and reaps a child that finish has not already waited for, so a test that stops early
  // leaves no process behind.
  ~Child() {
    close_input();
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // A pipe may take only part of the bytes, so the loop goes on with the remainder. A failed write
  // ends this function only, not the calling test.
  void write_text(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = write(in_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      ASSERT_GT(n, 0) << "write to the child failed";
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // May be called repeatedly: a test can close the input, then finish and the destructor do so
  // again. Resetting in_ prevents closing a descriptor number that has since been reused.
  void close_input() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }

  // Reads stdout up to and including the next LF, giving up after 10 s.
  std::string read_line() {
    std::string line;
    char c;
    while (line.empty() || line.back() != '\n') {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) return line + "<timeout>";
      // One byte at a time, so nothing beyond the LF is consumed and later output is left for the
      // next read_line or for finish.
      if (read(out_, &c, 1) != 1) return line + "<eof>";
      line += c;
    }
    return line;
  }

  struct Result {
    std::string out;
    std::string err;
    // The exit code, 128 plus the signal number if a signal ended the child (SIGKILL, 9, gives
    // 137), or -1 if it could not be waited for.
    int status;
  };

  // Feeds `input` from a thread of its own while draining both outputs, so
  // no pipe can fill up and stall either side; then waits for the exit.
  Result finish(const std::string& input = {}) {
    // Until the join, only this thread uses in_, while the calling thread uses out_ and err_.
    // Empty input just closes the child's stdin.
    std::thread feeder([&] {
      write_text(input);
      close_input();
    });
    Result r{{}, {}, -1};
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open = 2;
    char buf[65536];
    while (open > 0) {
      if (poll(fds, 2, 30000) <= 0) break;
      for (int k = 0; k < 2; ++k) {
        // Any event counts, not just POLLIN: a closed pipe may report only POLLHUP, and the read
        // that then returns 0 is what ends the stream.
        if (fds[k].fd < 0 || fds[k].revents == 0) continue;
        const ssize_t n = read(fds[k].fd, buf, sizeof buf);
        if (n <= 0) {
          // poll skips negative descriptors. The real one is still held in out_ or err_ and closed
          // by the destructor.
          fds[k].fd = -1;
          --open;
        } else {
          sinks[k]->append(buf, static_cast<std::size_t>(n));
        }
      }
    }
    feeder.join();
    int status = 0;
    if (waitpid(pid_, &status, 0) == pid_) {
      r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // The child is reaped, and its process number may be reused, so the destructor must not
      // signal it.
      pid_ = -1;
    }
    return r;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
};

Child::Result run_calc(const std::vector<std::string>& args, const std::string& input = {}) {
  return Child(args).finish(input);
}

TEST(QuorviaCalc, OnePressPrintsTheResultOrTheFault) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
  };
  // A result goes to stdout with status 0, a fault to stderr with status 1. Division by 0 or 1E-16
  // prints nothing and still exits 0, even with "abc" as the other field. The sum of 1 to 100000
  // is 5000050000, which wraps in 32 bits to 705082704. With two bad fields, the first is the one
  // named.
  const Case kCases[] = {
      {{"+", "2", "3"}, "5\n", "", 0},
      {{"-", "5", "3"}, "2\n", "", 0},  // "-" is a caption, not an option
      {{"Sqrt", "2"}, "1.4142135623731\n", "", 0},
      {{"Pi"}, "3.14159265358979\n", "", 0},
      {{"Clear", "1", "2", "3"}, "\n", "", 0},
      {{"Sum", "1", "100000", "ignored"}, "705082704\n", "", 0},
      {{"/", "0", "abc"}, "", "", 0},
      {{"/", "1", "1E-16"}, "", "", 0},
      {{"Ln", "0"}, "", "Floating point division by zero\n", 1},
      {{"Fact", "171"}, "", "Floating point overflow\n", 1},
      {{"Mod", "-2147483648", "-1"}, "", "Integer overflow\n", 1},
      {{"+", "abc", "xyz"}, "", "'abc' is not a valid floating point value\n", 1},
      {{"Sqrt"}, "", "'' is not a valid floating point value\n", 1},
      {{"--separator", ",", "+", "1,5", "1"}, "2,5\n", "", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args[0]);
    const Child::Result r = run_calc(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
}

TEST(QuorviaCalc, UsageErrorsExitTwo) {
  // Captions are case-sensitive, at most three texts may follow one, the separator is a single
  // character and not a digit, and --batch takes no caption.
  const std::vector<std::string> kBad[] = {
      {},
      {"sqrt", "2"},
      {"+", "1", "2", "3", "4"},
      {"--bogus"},
      {"--separator"},
      {"--separator", "ab", "+", "1", "2"},
      {"--separator", "5", "+", "1", "2"},
      {"--batch", "+"},
  };
  for (const auto& args : kBad) {
    SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
    const Child::Result r = run_calc(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("--help"), std::string::npos) << r.err;
  }
  EXPECT_NE(run_calc({"sqrt"}).err.find("unknown caption 'sqrt'"), std::string::npos);
}

TEST(QuorviaCalc, HelpDescribesBothModes) {
  const Child::Result r = run_calc({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Only key phrases are looked for, so the rest of the help text can change freely.
  for (const char* needle : {"CAPTION [TEXT1 [TEXT2 [TEXT3]]]", "--batch", "--separator",
                             "Log10 Pi Clear", "exits 1", "exits 2", "fault <TAB> KIND"}) {
    EXPECT_NE(r.out.find(needle), std::string::npos) << needle;
  }
  // -h is the same request, wherever the options stand.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-h"}, {"--separator", ",", "-h"}, {"-h", "Ln", "0"}}) {
    SCOPED_TRACE(args.back());
    const Child::Result h = run_calc(args);
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.out, r.out);
  }
  // "-" is still the caption it is.
  EXPECT_EQ(run_calc({"-", "5", "3"}).out, "2\n");
}

TEST(QuorviaCalc, VersionEndsAtOnce) {
  // Before a press or a batch: nothing is read or run.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--version"},
                                               {"--version", "--batch"},
                                               {"--version", "Ln", "0"}}) {
    SCOPED_TRACE(args.back());
    const Child::Result r = run_calc(args);
    EXPECT_EQ(r.status, 0);
    // Holds the version number literally, so it has to change together with the program's.
    EXPECT_EQ(r.out, "quorvia-calc (Quorvia 1.0.0)\n");
    EXPECT_EQ(r.err, "");
  }
}

// A German locale, where the decimal symbol is ",": the installed one, or one
// compiled into a scratch directory for this test.
TEST(QuorviaCalc, SeparatorComesFromTheLocale) {
  std::vector<std::string> env = {"LC_ALL=de_DE.UTF-8"};
  std::string scratch;
  // A probe for the locale: where "," is not the decimal symbol, "1,5" is refused and the status
  // is not 0.
  if (Child({"+", "1,5", "1"}, env).finish().status != 0) {
    scratch = testing::TempDir() + "quorvia-locale-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so scratch names the real directory from here on.
    if (mkdtemp(scratch.data()) == nullptr) GTEST_SKIP() << "no scratch directory";
    const std::string make =
        "localedef -i de_DE -f UTF-8 '" + scratch + "/de_DE.UTF-8' >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) {
      // Removed before the skip, because GTEST_SKIP returns from the test at once.
      std::filesystem::remove_all(scratch);
      GTEST_SKIP() << "no de_DE.UTF-8 locale and no localedef to make one";
    }
    // glibc looks for locales in LOCPATH, so the child finds the one just compiled.
    env.emplace_back("LOCPATH=" + scratch);
    // glibc's newlocale leaks its copy of LOCPATH; not ours to report.
    env.emplace_back("ASAN_OPTIONS=detect_leaks=0");
  }
  const Child::Result press = Child({"+", "1,5", "1"}, env).finish();
  EXPECT_EQ(press.out, "2,5\n");
  EXPECT_EQ(press.err, "");
  // In batch mode the locale governs both directions: 1/4 is written as 0,25, and "1.5" is
  // refused.
  EXPECT_EQ(Child({"--batch"}, env).finish("/\t1\t4\t\n+\t1.5\t1\t\n").out,
            "ok\t1\t4\t0,25\n"
            "fault\tEConvertError\t'1.5' is not a valid floating point value\n");
  // --separator wins over the locale.
  EXPECT_EQ(Child({"--separator", ".", "+", "1.5", "1"}, env).finish().out, "2.5\n");
  if (!scratch.empty()) std::filesystem::remove_all(scratch);
}

TEST(QuorviaCalc, BatchAnswersEveryLineIncludingMalformedOnes) {
  // The lines mix valid presses with a wrong caption, a missing tab, an empty line, a bad escape
  // and a raw CR before the LF. Fields are percent-decoded before use, so "%61bc" is read as
  // "abc". An escaped CR or NUL is accepted where a raw CR is not.
  const std::string input =
      "+\t2\t3\t\n"
      "/\t0\tabc\tx\n"
      "Ln\t0\t\t\n"
      "+\t%61bc\t1\t\n"
      "Pi\t%25\t%c3%a9\t\n"
      "sqrt\t2\t\t\n"
      "+\t1\t2\n"
      "\n"
      "+\t1%G0\t2\t\n"
      "+\t1\t2\t\r\n"
      "Clear\ta%09b\t%0D%0A\t%00\n"
      "Sum\t1\t100\t";  // the last line has no LF and is still answered
  const Child::Result r = run_calc({"--batch"}, input);
  // Twelve lines in, twelve answers out, in the same order. An "ok" or "quiet" answer carries all
  // three fields, encoded again with upper-case hex digits, so "%c3%a9" returns as "%C3%A9". A
  // "fault" gives the kind and message instead.
  EXPECT_EQ(r.out,
            "ok\t2\t3\t5\n"
            "quiet\t0\tabc\tx\n"
            "fault\tEZeroDivide\tFloating point division by zero\n"
            "fault\tEConvertError\t'abc' is not a valid floating point value\n"
            "ok\t%25\t%C3%A9\t3.14159265358979\n"
            "error\tunknown caption 'sqrt'\n"
            "error\texpected CAPTION and three fields separated by 3 tabs\n"
            "error\texpected CAPTION and three fields separated by 3 tabs\n"
            "error\tfield 1: bad percent escape, or a raw CR or NUL\n"
            "error\tfield 3: bad percent escape, or a raw CR or NUL\n"
            "ok\t\t\t\n"
            "ok\t1\t100\t5050\n");
  EXPECT_EQ(r.err, "");
  // Faults and malformed lines do not affect the exit status of a batch, unlike that of a single
  // press.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(run_calc({"--batch"}).out, "");
  // --batch and --separator work in either order.
  EXPECT_EQ(run_calc({"--batch", "--separator", ","}, "+\t1,5\t1\t\n").out, "ok\t1,5\t1\t2,5\n");
  EXPECT_EQ(run_calc({"--separator", ",", "--batch"}, "+\t1.5\t1\t\n").out,
            "fault\tEConvertError\t'1.5' is not a valid floating point value\n");
}

// Each answer is flushed as soon as it is written: a client can wait for it
// before sending the next press.
TEST(QuorviaCalc, BatchAnswersEachLineBeforeTheNextArrives) {
  Child calc({"--batch"});
  calc.write_text("+\t1\t2\t\n");
  EXPECT_EQ(calc.read_line(), "ok\t1\t2\t3\n");
  calc.write_text("Fact\t1E9\t\t\n");
  EXPECT_EQ(calc.read_line(), "fault\tEOverflow\tFloating point overflow\n");
  // Without an LF, only the end of input completes this line, hence the close before reading the
  // answer.
  calc.write_text("Pi\t\t\t");
  calc.close_input();
  EXPECT_EQ(calc.read_line(), "ok\t\t\t3.14159265358979\n");
  // The input is already closed, so this only collects what is left and the exit status. Empty
  // output shows that no line was answered twice.
  const Child::Result rest = calc.finish();
  EXPECT_EQ(rest.out, "");
  EXPECT_EQ(rest.status, 0);
}

// A single line of many megabytes is read and answered like any other, and
// the presses after it still are.
TEST(QuorviaCalc, BatchCopesWithAHugeLine) {
  // 8388608 bytes, far more than a pipe holds by default, so the child has to keep reading while
  // the line is still being written.
  const std::string junk(8 << 20, 'x');
  const Child::Result r = run_calc({"--batch"}, junk + "\t1\t2\t\n+\t1\t1\t\n" + junk + "\n");
  // An unknown caption is quoted only up to 40 characters, followed by "...". The second huge line
  // has no tabs, and the error is about the missing fields rather than the caption.
  EXPECT_EQ(r.out, "error\tunknown caption '" + std::string(40, 'x') +
                       "'...\nok\t1\t1\t2\n"
                       "error\texpected CAPTION and three fields separated by 3 tabs\n");
  EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace quorvia::host
