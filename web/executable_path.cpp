/*
 * Asks Linux for the running program's path through the /proc/self/exe link and derives the folder
 * from it.
 */
#include "web/executable_path.h"

#include <unistd.h>

#include <climits>
#include <cstddef>

namespace quorvia::web {

std::string executable_path() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
  // A full buffer may hold a cut-off path.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof path) return {};
  return std::string(path, static_cast<std::size_t>(n));
}

std::string executable_folder() {
  std::string folder = executable_path();
  // Without a "/", npos + 1 wraps to 0 and erases everything, so an empty path stays empty.
  folder.erase(folder.rfind('/') + 1);
  return folder;
}

}  // namespace quorvia::web
