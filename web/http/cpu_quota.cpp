#include "web/http/cpu_quota.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <string_view>
#include <vector>

namespace quorvia::web {
namespace {

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find(separator, start);
    out.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// mountinfo writes a blank, a tab, a newline and a backslash in a path as
// \040, \011, \012 and \134.
std::string unescaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && text.size() - i >= 4) {
      const std::string_view digits = text.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out +=
            static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::optional<std::string> first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

std::optional<long long> whole_number(std::string_view text) {
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A quota in CPUs from its time and period; nothing for "no quota" (-1 in
// v1, "max" in v2) or what is not a quota at all.
std::optional<double> ratio(std::optional<long long> quota, std::optional<long long> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

std::optional<double> v1_quota(const std::string& folder) {
  const auto quota = first_line(folder + "/cpu.cfs_quota_us");
  const auto period = first_line(folder + "/cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  return ratio(whole_number(*quota), whole_number(*period));
}

std::optional<double> v2_quota(const std::string& folder) {
  const auto line = first_line(folder + "/cpu.max");
  if (!line) return std::nullopt;
  const auto fields = split(*line, ' ');
  if (fields.size() != 2 || fields[0] == "max") return std::nullopt;
  return ratio(whole_number(fields[0]), whole_number(fields[1]));
}

// Where a hierarchy is mounted, and which of its folders the mount shows.
struct Mount {
  std::string root;
  std::string point;
};

// The mount of cgroup v1's cpu controller, or of the v2 hierarchy.
std::optional<Mount> find_mount(const std::string& mountinfo, bool v2) {
  std::ifstream in(mountinfo);
  std::string line;
  while (std::getline(in, line)) {
    // ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    const auto before = split(std::string_view(line).substr(0, dash), ' ');
    const auto after = split(std::string_view(line).substr(dash + 3), ' ');
    if (before.size() < 6 || after.size() < 3) continue;
    if (v2 ? after[0] != "cgroup2" : after[0] != "cgroup") continue;
    if (!v2) {
      const auto options = split(after[2], ',');
      if (std::find(options.begin(), options.end(), "cpu") == options.end()) continue;
    }
    return Mount{unescaped(before[3]), unescaped(before[4])};
  }
  return std::nullopt;
}

// The process's folder in the cpu controller's (v1) or the unified (v2)
// hierarchy, from PROC/cgroup's "ID:CONTROLLERS:PATH" lines.
std::optional<std::string> own_path(const std::string& cgroup, bool v2) {
  std::ifstream in(cgroup);
  std::string line;
  while (std::getline(in, line)) {
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    if (v2 ? (line.compare(0, first, "0") == 0 && controllers.empty()) : [&] {
          const auto names = split(controllers, ',');
          return std::find(names.begin(), names.end(), "cpu") != names.end();
        }())
      return line.substr(second + 1);
  }
  return std::nullopt;
}

// The smallest quota from the process's folder up to the top of what the
// mount shows: a parent's quota bounds its children's.
std::optional<double> hierarchy_quota(const std::string& proc, const std::string& root, bool v2) {
  const auto mount = find_mount(proc + "/mountinfo", v2);
  auto path = own_path(proc + "/cgroup", v2);
  if (!mount || !path) return std::nullopt;
  // Below the mount's root the path is the mount point's; a path outside it
  // (a cgroup namespace whose mount shows another part) is the mount point.
  std::string relative;
  if (mount->root == "/")
    relative = *path;
  else if (path->compare(0, mount->root.size(), mount->root) == 0 &&
           (path->size() == mount->root.size() || (*path)[mount->root.size()] == '/'))
    relative = path->substr(mount->root.size());
  while (!relative.empty() && relative.back() == '/') relative.pop_back();

  std::optional<double> smallest;
  for (;;) {
    const std::string folder = root + mount->point + relative;
    const auto quota = v2 ? v2_quota(folder) : v1_quota(folder);
    if (quota && (!smallest || *quota < *smallest)) smallest = quota;
    if (relative.empty()) break;
    const auto slash = relative.rfind('/');
    relative.erase(slash == std::string::npos ? 0 : slash);
  }
  return smallest;
}

}  // namespace

std::optional<unsigned> cgroup_cpu_limit(const std::string& proc, const std::string& root) {
  // On a hybrid system the cpu controller is v1's, and the unified hierarchy
  // holds no cpu.max.
  auto quota = hierarchy_quota(proc, root, false);
  if (!quota) quota = hierarchy_quota(proc, root, true);
  if (!quota) return std::nullopt;
  const double cpus = std::ceil(*quota);
  if (cpus >= 1e6) return std::nullopt;
  return std::max(1U, static_cast<unsigned>(cpus));
}

unsigned threads_within_cpu_quota(unsigned usable_cpus) {
  const unsigned usable = std::max(1U, usable_cpus);
  const auto limit = cgroup_cpu_limit("/proc/self", "");
  return limit ? std::min(usable, *limit) : usable;
}

}  // namespace quorvia::web
