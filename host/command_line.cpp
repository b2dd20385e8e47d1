#include "host/command_line.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace quorvia::host {
namespace {

std::string_view name_of(Switch s) {
  switch (s) {
    case Switch::kNoService: return "noservice";
    case Switch::kInstall: return "install";
    case Switch::kUninstall: return "uninstall";
    case Switch::kSilent: return "silent";
    case Switch::kLaunchBrowser: return "launchbrowser";
    case Switch::kMinimize: return "minimize";
  }
  return {};
}

bool equals_ignoring_case(std::string_view a, std::string_view lower) {
  return a.size() == lower.size() &&
         std::equal(a.begin(), a.end(), lower.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == y;
         });
}

bool matches(std::string_view arg, std::string_view prefixes, std::string_view lower_name) {
  return !arg.empty() && prefixes.find(arg.front()) != std::string_view::npos &&
         equals_ignoring_case(arg.substr(1), lower_name);
}

}  // namespace

CommandLine::CommandLine(std::vector<std::string> args) : args_(std::move(args)) {}

CommandLine CommandLine::from_main(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return CommandLine(std::move(args));
}

bool CommandLine::has(Switch s) const {
  return std::any_of(args_.begin(), args_.end(),
                     [s](const std::string& a) { return matches(a, "-/", name_of(s)); });
}

bool CommandLine::asks_for_registration() const {
  return std::any_of(args_.begin(), args_.end(), [](const std::string& a) {
    return matches(a, "-/\\", name_of(Switch::kInstall)) ||
           matches(a, "-/\\", name_of(Switch::kUninstall));
  });
}

InfoRequest CommandLine::info_request() const {
  for (const std::string& a : args_) {
    if (a == "--help" || a == "-h" || matches(a, "-/", "help")) return InfoRequest::kHelp;
    if (a == "--version" || matches(a, "-/", "version")) return InfoRequest::kVersion;
  }
  return InfoRequest::kNone;
}

}  // namespace quorvia::host
