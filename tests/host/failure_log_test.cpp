/*
 * Checks the log of failures: the form of an entry, that entries are appended, how dates follow
 * the locale, how exceptions become text, and what happens when the log cannot be written. Tests
 * that write use a log in a directory named after the process id. As append_failure() reads the
 * clock itself, a test notes the time before and after and accepts an entry from any second
 * between.
 */
#include "host/failure_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/host/file_text.h"

namespace quorvia::host {
namespace {

namespace fs = std::filesystem;
using testing::slurp;

class FailureLog : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quorvia-failure-log-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // Only the path; the first append has to create the file.
    log_ = dir_ / "quorvia.err";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The entry for message as written at some second in [from, to].
  static bool is_entry(const std::string& text, std::time_t from, std::time_t to,
                       const std::string& message) {
    // Tries each second in turn: if the clock moved from t to t + 1 during the write, both entries
    // are tried and one must match exactly.
    for (std::time_t t = from; t <= to; ++t) {
      if (text == "\r\n" + local_date_time(t) + "\r\nError: " + message + "\r\n") return true;
    }
    return false;
  }

  fs::path dir_;
  fs::path log_;
};

TEST_F(FailureLog, AppendsThreeLinesAndKeepsEarlierEntries) {
  const std::time_t t0 = std::time(nullptr);
  ASSERT_TRUE(append_failure(log_, "Could not bind socket. Address and port are already in use."));
  const std::string first = slurp(log_);
  const std::time_t t1 = std::time(nullptr);
  EXPECT_TRUE(
      is_entry(first, t0, t1, "Could not bind socket. Address and port are already in use."))
      << first;

  ASSERT_TRUE(append_failure(log_, "second"));
  const std::string both = slurp(log_);
  // Must hold before the next line cuts at first.size(), since substr() throws when the text is
  // shorter than that.
  ASSERT_EQ(both.substr(0, first.size()), first);
  EXPECT_TRUE(is_entry(both.substr(first.size()), t0, std::time(nullptr), "second"));
}

TEST_F(FailureLog, DateAndTimeFollowTheEnvironmentsLocale) {
  // 2 January 2026 13:04:05 local time, "%x %X" in the C locale.
  std::tm tm{};
  // Years count from 1900, so 126 is 2026; months count from 0.
  tm.tm_year = 126;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 13;
  tm.tm_min = 4;
  tm.tm_sec = 5;
  // Lets mktime() work out whether daylight saving time applies. The value goes to local time and
  // back, so the result does not hang on the machine's time zone.
  tm.tm_isdst = -1;
  const std::time_t when = std::mktime(&tm);
  const char* saved = std::getenv("LC_ALL");
  ::setenv("LC_ALL", "C", 1);
  EXPECT_EQ(local_date_time(when), "01/02/26 13:04:05");
  // A locale that does not exist falls back to C rather than failing.
  ::setenv("LC_ALL", "xx_NOWHERE.UTF-8", 1);
  EXPECT_EQ(local_date_time(when), "01/02/26 13:04:05");
  if (saved != nullptr)
    ::setenv("LC_ALL", saved, 1);
  else
    ::unsetenv("LC_ALL");
}

TEST_F(FailureLog, SystemErrorsShowNumberAndText) {
  // The number is EACCES, 13 on Linux. The "open" given to the exception does not show in the
  // text.
  EXPECT_EQ(failure_text(std::system_error(EACCES, std::system_category(), "open")),
            "System Error.  Code: 13.\r\nPermission denied");
  // Code 0 names no error, so a fixed sentence replaces number and text.
  EXPECT_EQ(failure_text(std::system_error(0, std::system_category())),
            "A call to an OS function failed");
  EXPECT_EQ(failure_text(StartupError("Standalone must be .exe")), "Standalone must be .exe");
  // A thrown int has no what() to show.
  EXPECT_EQ(failure_text(std::make_exception_ptr(42)), "Unknown failure");
}

TEST_F(FailureLog, UnwritableLogFallsBackToStandardError) {
  ::testing::internal::CaptureStderr();
  // The directory "missing" is never made, so the file cannot be opened; the message must still
  // come out somewhere.
  EXPECT_FALSE(append_failure(dir_ / "missing" / "quorvia.err", "lost?"));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("lost?"), std::string::npos);
}

}  // namespace
}  // namespace quorvia::host
