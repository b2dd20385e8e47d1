// The real program's fleet settings end to end: the instance tag in the
// identifiers it draws, and its metrics listener.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "tests/host/file_text.h"
#include "tests/host/program.h"

namespace quorvia::host {
namespace {

namespace fs = std::filesystem;
using testing::http_get;
using testing::Program;
using testing::slurp;

// The identifier of a start's redirect, "" when it is no 302.
std::string start_session(int port) {
  const std::string answer = http_get(port, "/");
  const std::string prefix = "Location: http://127.0.0.1:" + std::to_string(port) + "/EXEC/0/";
  const auto at = answer.find(prefix);
  if (answer.rfind("HTTP/1.1 302", 0) != 0 || at == std::string::npos) return {};
  return answer.substr(at + prefix.size(), 24);
}

class FleetSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           ("quorvia-fleet-" + std::string(info->name()) + "-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_F(FleetSettings, TheInstanceTagBeginsEveryIdentifierInUpperCase) {
  Program p(dir_ / "a");
  p.start({}, {{"QUORVIA_INSTANCE_TAG", "a7"}});
  const int port = p.port();
  ASSERT_GT(port, 0);
  for (int i = 0; i < 3; ++i) {
    const std::string id = start_session(port);
    ASSERT_EQ(id.size(), 24u);
    EXPECT_EQ(id.substr(0, 2), "A7") << id;
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;
    EXPECT_NE(http_get(port, "/EXEC/0/" + id).find("HTTP/1.1 200"), std::string::npos);
  }
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
}

TEST_F(FleetSettings, AnInstanceTagThatIsNotTwoHexDigitsEndsStartUp) {
  Program p(dir_ / "a");
  const fs::path log = p.exe().string() + ".err";
  for (const char* text : {"1", "123", "0x", "G0", "-1", "+1", " 1", "1 "}) {
    SCOPED_TRACE(text);
    fs::remove(log);
    p.start({}, {{"QUORVIA_INSTANCE_TAG", text}});
    EXPECT_EQ(p.wait(), 1);
    EXPECT_NE(slurp(log).find("\r\nError: QUORVIA_INSTANCE_TAG must be two hexadecimal digits, "
                              "not \"" +
                              std::string(text) + "\".\r\n"),
              std::string::npos)
        << slurp(log);
    EXPECT_EQ(p.output(), "");
  }
}

}  // namespace
}  // namespace quorvia::host
