/*
 * Checks how settings are read from environment variables, and that the help text and the manual
 * page agree with the table of settings. Parsing tests pass parse_settings a made-up environment,
 * so the variables of the machine play no part, and compare the whole error list. The
 * documentation tests walk the rows of settings() and look each one up in text that small helpers
 * have first freed of wrapping, escapes and quoting. A row added to the table without its
 * documentation fails them.
 */
#include "host/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace quorvia::host {
namespace {

// An environment of the given variables only.
Environment only(std::map<std::string, std::string> variables) {
  // The lambda owns the map, so the pointers it hands out stay valid as long as the Environment
  // does. In these tests that is a temporary, gone at the end of the statement, so a Settings
  // examined later must not point into it. An unset variable gives nullptr, as getenv does.
  return [variables = std::move(variables)](const char* name) -> const char* {
    const auto found = variables.find(name);
    return found == variables.end() ? nullptr : found->second.c_str();
  };
}

// The values sit on both sides of the limits, such as 65535 and 65536 for a port. The thread rows
// also show that a number must fill the whole value: a sign, a leading blank or a trailing letter
// is refused. The value of twenty nines is too large for 64 bits and must be refused, not wrapped.
TEST(Settings, ValuesAreCheckedByTheirRows) {
  const struct {
    const char* name;
    const char* value;
    const char* refusal;  // the failure's text after the name; nullptr: accepted
  } cases[] = {
      {"QUORVIA_PORT", "", nullptr},
      {"QUORVIA_PORT", "0", nullptr},
      {"QUORVIA_PORT", "65535", nullptr},
      {"QUORVIA_PORT", "65536", " must be a port number from 0 to 65535, not \"65536\"."},
      {"QUORVIA_PORT", "http", " must be a port number from 0 to 65535, not \"http\"."},
      {"QUORVIA_THREADS", "1", nullptr},
      {"QUORVIA_THREADS", "0", " must be a number of threads from 1 to 1024, not \"0\"."},
      {"QUORVIA_THREADS", "-1", " must be a number of threads from 1 to 1024, not \"-1\"."},
      {"QUORVIA_THREADS", " 4", " must be a number of threads from 1 to 1024, not \" 4\"."},
      {"QUORVIA_THREADS", "4x", " must be a number of threads from 1 to 1024, not \"4x\"."},
      {"QUORVIA_THREADS", "99999999999999999999",
       " must be a number of threads from 1 to 1024, not \"99999999999999999999\"."},
      {"QUORVIA_KEEP_ALIVE", "300", nullptr},
      {"QUORVIA_KEEP_ALIVE", "301", " must be a number of seconds from 1 to 300, not \"301\"."},
      {"QUORVIA_INSTANCE_TAG", "0a", nullptr},
      {"QUORVIA_INSTANCE_TAG", "1", " must be two hexadecimal digits, not \"1\"."},
      {"QUORVIA_INSTANCE_TAG", "0x1", " must be two hexadecimal digits, not \"0x1\"."},
      {"QUORVIA_INSTANCE_TAG", "g0", " must be two hexadecimal digits, not \"g0\"."},
      {"QUORVIA_METRICS_PORT", "0", " must be a port number from 1 to 65535, not \"0\"."},
      {"QUORVIA_METRICS_ADDRESS", "::1", nullptr},
      {"QUORVIA_METRICS_ADDRESS", "10.0.0.1", nullptr},
      {"QUORVIA_METRICS_ADDRESS", "localhost",
       " must be an IPv4 or IPv6 address, not \"localhost\"."},
      {"QUORVIA_BOUND_IP", "127.0.0.1", nullptr},
      {"QUORVIA_BOUND_IP", "::1", nullptr},
      {"QUORVIA_BOUND_IP", "[::1]", " must be an IPv4 or IPv6 address, not \"[::1]\"."},
      {"QUORVIA_BOUND_IP", "127.0.0.1:80",
       " must be an IPv4 or IPv6 address, not \"127.0.0.1:80\"."},
      {"QUORVIA_AGENT_PORT", "0", " must be a port number from 1 to 65535, not \"0\"."},
      {"QUORVIA_DRAIN_SECONDS", "0", " must be a number of seconds from 1 to 3600, not \"0\"."},
      {"QUORVIA_DRAIN_SECONDS", "3601",
       " must be a number of seconds from 1 to 3600, not \"3601\"."},
      {"QUORVIA_SYSTEMD_UNIT_DIR", "/some where", nullptr},
      {"QUORVIA_SYSTEMD_BOOTED", "yes", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    // One variable is set at a time, so the checks between settings cannot add errors of their
    // own.
    const Settings read = parse_settings({}, only({{c.name, c.value}}));
    if (c.refusal == nullptr) {
      EXPECT_EQ(read.errors, std::vector<std::string>{});
    } else {
      // The expected text is the name and the refusal joined, and it must be the only error. A
      // refusal therefore begins with a blank.
      EXPECT_EQ(read.errors, std::vector{std::string(c.name) + c.refusal});
    }
  }
}

TEST(Settings, ReadOnceIntoTheirMembersWithEveryErrorListed) {
  const Settings defaults = parse_settings({}, only({}));
  // Unset is kept apart from 0, which is a valid port and is read as 0 further down.
  EXPECT_EQ(defaults.port, std::nullopt);
  // The accepted range begins at 1, so 0 threads can only mean that nothing valid was given. The
  // same goes for the keep-alive seconds.
  EXPECT_EQ(defaults.threads, 0u);
  EXPECT_EQ(defaults.keep_alive, 0u);
  EXPECT_EQ(defaults.metrics_address, "127.0.0.1");
  EXPECT_EQ(defaults.bound_ip, "");
  // Has three states: unset here, false for "0" and true for "1".
  EXPECT_EQ(defaults.systemd_booted, std::nullopt);

  const Settings set = parse_settings({}, only({{"QUORVIA_PORT", "0"},
                                                {"QUORVIA_THREADS", "3"},
                                                {"QUORVIA_KEEP_ALIVE", "5"},
                                                {"QUORVIA_INSTANCE_TAG", "FF"},
                                                {"QUORVIA_METRICS_PORT", "9100"},
                                                {"QUORVIA_METRICS_ADDRESS", "::1"},
                                                {"QUORVIA_BOUND_IP", "127.0.0.2"},
                                                {"QUORVIA_SYSTEMD_UNIT_DIR", "/u"},
                                                {"QUORVIA_SYSTEMD_BOOTED", "0"}}));
  EXPECT_EQ(set.errors, std::vector<std::string>{});
  EXPECT_EQ(set.port, 0u);
  EXPECT_EQ(set.threads, 3u);
  EXPECT_EQ(set.keep_alive, 5u);
  // The tag is read as hexadecimal: FF is 15 * 16 + 15 = 255.
  EXPECT_EQ(set.instance_tag, 255u);
  EXPECT_EQ(set.metrics_port, 9100u);
  EXPECT_EQ(set.metrics_address, "::1");
  EXPECT_EQ(set.bound_ip, "127.0.0.2");
  EXPECT_EQ(set.systemd_unit_dir, "/u");
  EXPECT_EQ(set.systemd_booted, false);
  EXPECT_EQ(parse_settings({}, only({{"QUORVIA_SYSTEMD_BOOTED", "1"}})).systemd_booted, true);

  // Every bad value is named, in the table's order, and a bad one keeps its default.
  const Settings bad = parse_settings(
      {},
      only({{"QUORVIA_THREADS", "0"}, {"QUORVIA_PORT", "x"}, {"QUORVIA_METRICS_PORT", "8080"}}));
  EXPECT_EQ(bad.errors,
            (std::vector<std::string>{
                "QUORVIA_PORT must be a port number from 0 to 65535, not \"x\".",
                "QUORVIA_THREADS must be a number of threads from 1 to 1024, not \"0\"."}));
  EXPECT_EQ(bad.threads, 0u);
  // Both ports are valid by themselves, so this error comes from comparing settings after each has
  // passed its own check. It names the metrics port, not the application's.
  EXPECT_EQ(
      parse_settings({}, only({{"QUORVIA_PORT", "8080"}, {"QUORVIA_METRICS_PORT", "8080"}})).errors,
      std::vector<std::string>{"QUORVIA_METRICS_PORT must not be the application's port."});

  // The agent needs a port of its own, and a drain needs the agent.
  const std::string own_port =
      "QUORVIA_AGENT_PORT must be a port of its own, neither the application's nor the metrics'.";
  const std::string needs_agent =
      "QUORVIA_DRAIN_SECONDS needs QUORVIA_AGENT_PORT, through which the edges learn of the drain.";
  struct Case {
    std::map<std::string, std::string> variables;
    std::vector<std::string> errors;
  };
  // The first two cases clash with the application's port and with the metrics port in turn, and
  // give the same error. A drain alone is refused though 30 is within its range, and the longest
  // drain passes once an agent port is there.
  const Case cases[] = {
      {{{"QUORVIA_PORT", "8080"}, {"QUORVIA_AGENT_PORT", "8080"}}, {own_port}},
      {{{"QUORVIA_METRICS_PORT", "8090"}, {"QUORVIA_AGENT_PORT", "8090"}}, {own_port}},
      {{{"QUORVIA_DRAIN_SECONDS", "30"}}, {needs_agent}},
      {{{"QUORVIA_DRAIN_SECONDS", "3600"}, {"QUORVIA_AGENT_PORT", "8091"}}, {}},
  };
  for (const auto& c : cases) {
    // On failure this prints the first name in the map's sorted order, so a case must set at least
    // one variable.
    EXPECT_EQ(parse_settings({}, only(c.variables)).errors, c.errors) << c.variables.begin()->first;
  }
  const Settings drain =
      parse_settings({}, only({{"QUORVIA_DRAIN_SECONDS", "60"}, {"QUORVIA_AGENT_PORT", "8091"}}));
  EXPECT_EQ(drain.drain_seconds, 60u);
  EXPECT_EQ(drain.agent_port, 8091u);
}

// text with every run of blanks and line ends made one blank.
std::string words(const std::string& text) {
  // Reading by >> skips any run of white space, line ends included, so a phrase wrapped over two
  // lines can be searched for as one.
  std::istringstream in(text);
  std::string out;
  // The blank goes before each word but the first, which leaves none at the end.
  for (std::string word; in >> word;) out += (out.empty() ? "" : " ") + word;
  return out;
}

// Takes the text by value, so the caller's string stays as it was.
std::string without(std::string text, std::string_view chars) {
  std::erase_if(text, [chars](char c) { return chars.find(c) != std::string_view::npos; });
  return text;
}

// A ".BR" tag's words as they print: "\-\-help ", " \-h" -> "--help, -h".
std::string unquoted(const std::string& tag) {
  // Works on the raw tag, since the quoted comma can be recognized only while its quotes are
  // there. For \-\-help ", " \-h the blank before the quote is dropped, a comma and one blank are
  // added, and the blank after it is skipped. The last step then strips quotes and backslashes,
  // giving --help, -h.
  std::string out;
  for (std::size_t at = 0; at < tag.size();) {
    // Near the end of the tag compare looks at the characters that are left, so it cannot read
    // past them.
    if (tag.compare(at, 4, "\", \"") == 0) {
      while (!out.empty() && out.back() == ' ') out.pop_back();
      out += ", ";
      at += 4;
      while (at < tag.size() && tag[at] == ' ') ++at;
    } else {
      out += tag[at++];
    }
  }
  return without(out, "\"\\");
}

TEST(Settings, HelpShowsEveryRow) {
  // Compared with its lines' wrapping undone.
  const std::string usage = words(usage_text());
  for (const Setting& row : settings()) {
    SCOPED_TRACE(row.name);
    EXPECT_NE(usage.find(row.name), std::string::npos);
    if (row.kind == SettingKind::kSetting) {
      // The forms and the default must stand side by side in this wording, so a change to either
      // in the table has to reach the help text as well.
      EXPECT_NE(usage.find(std::string(row.forms) + "; default: " + std::string(row.default_text)),
                std::string::npos);
    }
  }
  // The last entry spans a whole row: the name, its description, the accepted forms and the
  // default, in that order.
  for (const char* form : {"-noservice", "-LaunchBrowser", "--help, -h, -?", "quorvia(1)",
                           "QUORVIA_METRICS_ADDRESS the address the metrics listen on an IPv4 "
                           "or IPv6 address; default: 127.0.0.1"})
    EXPECT_NE(usage.find(form), std::string::npos) << form;
  // Every line fits a terminal.
  std::istringstream lines(usage_text());
  // Uses the text as printed, because words() would have joined all its lines into one.
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
}

// The manual page's sections as tag -> body, the tags of ".TP" entries with
// their escapes and quoting undone: ".BR \-\-help ", " \-h" -> "--help, -h".
std::map<std::string, std::string> entries(const std::string& page, const std::string& section) {
  std::map<std::string, std::string> found;
  // The line ends on both sides make this match a whole heading line, not a mention in the text or
  // a longer heading that begins the same way.
  const auto start = page.find("\n.SH " + section + "\n");
  // A section that is not there gives an empty map, which then fails the lookups in the test.
  if (start == std::string::npos) return found;
  // Starts one character on, or it would find the section's own heading again. For the last
  // section the result is npos, and substr then runs to the end of the page.
  const auto end = page.find("\n.SH ", start + 1);
  std::istringstream lines(page.substr(start, end - start));
  std::string line, tag;
  // Each entry is read in three states: .TP announces a tag, the next line is the tag, and the
  // lines after it are the body until another .TP. Lines before the first tag belong to no entry
  // and are dropped.
  bool tag_next = false;
  while (std::getline(lines, line)) {
    if (line == ".TP") {
      tag_next = true;
    } else if (tag_next) {
      // Cuts off the macro name up to the first blank, such as .BR. On a line without a blank,
      // npos + 1 wraps to 0 and the whole line is kept.
      tag = unquoted(line.substr(line.find(' ') + 1));
      // Creates the entry at once, so a tag with no body still counts as documented.
      found[tag];
      tag_next = false;
    } else if (!tag.empty()) {
      // The body keeps its line ends, so a phrase searched for in it must stand on one line of the
      // page.
      found[tag] += without(line, "\\") + "\n";
    }
  }
  return found;
}

TEST(Settings, ManualPageHoldsTheTable) {
  std::ifstream in(QUORVIA_MAN_PAGE);
  // Ends the test here if the page cannot be opened. Otherwise every lookup below would fail and
  // hide the cause.
  ASSERT_TRUE(in) << QUORVIA_MAN_PAGE;
  std::stringstream text;
  text << in.rdbuf();
  const auto options = entries(text.str(), "OPTIONS");
  const auto environment = entries(text.str(), "ENVIRONMENT");

  // Each variable the manual describes, and each the table has.
  std::set<std::string> manual, table;
  // One entry may describe several variables, so a tag is split at its blanks and the comma after
  // a name is dropped.
  for (const auto& [tag, body] : environment) {
    std::istringstream names(tag);
    for (std::string name; names >> name;) {
      if (name.back() == ',') name.pop_back();
      manual.insert(name);
    }
  }
  for (const Setting& row : settings()) {
    // Switches and information options are not variables. They are looked up under OPTIONS further
    // down.
    if (row.kind == SettingKind::kSetting || row.kind == SettingKind::kEnvironment)
      table.insert(std::string(row.name));
  }
  // Equal sets catch both mistakes: a variable in the table that the page leaves out, and one on
  // the page that the table does not have.
  EXPECT_EQ(manual, table);

  for (const Setting& row : settings()) {
    SCOPED_TRACE(row.name);
    if (row.kind == SettingKind::kSwitch) {
      // The row's name has no dash, while the tag on the page has one. The tag must match in full,
      // so a switch needs an entry of its own.
      EXPECT_TRUE(options.contains("-" + std::string(row.name)));
    } else if (row.kind == SettingKind::kInfo) {
      std::string forms(row.forms);
      // Turns blanks into the commas of a tag: "--help -h" becomes "--help, -h". The search goes
      // on two characters later, past the blank just written, or it would find that one again and
      // never end.
      for (auto at = forms.find(' '); at != std::string::npos; at = forms.find(' ', at + 2))
        forms.replace(at, 1, ", ");
      EXPECT_TRUE(options.contains(forms));
    } else if (row.kind == SettingKind::kSetting && row.check == Check::kRange) {
      // The entry gives the same range, whatever else it says.
      const auto entry = environment.find(std::string(row.name));
      // Must stop the test, because the next check reads through the iterator. The lookup is by
      // the bare name, so a setting with a range cannot share its entry with another variable.
      ASSERT_NE(entry, environment.end());
      // Limits of 1 and 1024, for instance, must appear as "1 to 1024".
      EXPECT_NE(entry->second.find(std::to_string(row.min) + " to " + std::to_string(row.max)),
                std::string::npos)
          << entry->second;
    }
  }
}

}  // namespace
}  // namespace quorvia::host
