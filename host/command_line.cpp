/*
 * Answers questions about the program's arguments by comparing them with the forms listed in the
 * settings table. The arguments are stored once and scanned anew for each question, so nothing is
 * parsed ahead or cached. Registration requests have an extra backslash form, which is matched
 * here and not through the table.
 */
#include "host/command_line.h"

#include <algorithm>
#include <utility>

#include "host/settings.h"
#include "web/ascii.h"

namespace quorvia::host {
namespace {

// These names are the keys for looking up the table rows, so each must agree with its row there.
std::string_view name_of(Switch s) {
  switch (s) {
    case Switch::kNoService: return "noservice";
    case Switch::kInstall: return "INSTALL";
    case Switch::kUninstall: return "UNINSTALL";
    case Switch::kSilent: return "SILENT";
    case Switch::kLaunchBrowser: return "LaunchBrowser";
    case Switch::kMinimize: return "Minimize";
  }
  return {};
}

// Whether arg is one of the row's blank-separated forms, ignoring case.
bool is_form_of(std::string_view arg, const Setting& row) {
  std::string_view forms = row.forms;
  // With forms "-x /x", the first pass compares "-x" and keeps "/x"; the second finds no blank,
  // compares the rest and empties forms, which ends the loop.
  while (!forms.empty()) {
    const auto blank = forms.find(' ');
    if (web::equal_ignoring_case(arg, forms.substr(0, blank))) return true;
    forms = blank == std::string_view::npos ? std::string_view() : forms.substr(blank + 1);
  }
  return false;
}

// The backslash form that only the choice of host mode accepts.
bool is_backslash_registration(std::string_view arg) {
  return arg.size() > 1 && arg.front() == '\\' &&
         (web::equal_ignoring_case(arg.substr(1), name_of(Switch::kInstall)) ||
          web::equal_ignoring_case(arg.substr(1), name_of(Switch::kUninstall)));
}

}  // namespace

CommandLine::CommandLine(std::vector<std::string> args) : args_(std::move(args)) {}

CommandLine CommandLine::from_main(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return CommandLine(std::move(args));
}

bool CommandLine::has(Switch s) const {
  const Setting& row = setting(name_of(s));
  return std::any_of(args_.begin(), args_.end(),
                     [&row](const std::string& a) { return is_form_of(a, row); });
}

// For "\INSTALL" this is true while has(Switch::kInstall) is false.
bool CommandLine::asks_for_registration() const {
  return has(Switch::kInstall) || has(Switch::kUninstall) ||
         std::any_of(args_.begin(), args_.end(), is_backslash_registration);
}

InfoRequest CommandLine::info_request() const {
  const Setting& help = setting("help");
  const Setting& version = setting("version");
  // The earliest matching argument wins: "--version --help" yields kVersion.
  for (const std::string& a : args_) {
    if (is_form_of(a, help)) return InfoRequest::kHelp;
    if (is_form_of(a, version)) return InfoRequest::kVersion;
  }
  return InfoRequest::kNone;
}

std::vector<std::string> CommandLine::unknown_arguments() const {
  std::vector<std::string> unknown;
  for (const std::string& a : args_) {
    const bool known =
        is_backslash_registration(a) ||
        std::any_of(settings().begin(), settings().end(), [&a](const Setting& row) {
          // Rows of other kinds do not make an argument known, so one that matches only such a row
          // is still listed. The result keeps command-line order and repeats.
          return (row.kind == SettingKind::kSwitch || row.kind == SettingKind::kInfo) &&
                 is_form_of(a, row);
        });
    if (!known) unknown.push_back(a);
  }
  return unknown;
}

}  // namespace quorvia::host
