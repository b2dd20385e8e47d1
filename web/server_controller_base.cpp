#include "web/server_controller_base.h"

#include <unistd.h>

#include <climits>

namespace quorvia::web {

std::string ExecutableFolder() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof path) return {};
  std::string folder(path, static_cast<std::size_t>(n));
  folder.erase(folder.rfind('/') + 1);
  return folder;
}

TIWServerControllerBase::TIWServerControllerBase()
    : TemplateDir(ExecutableFolder() + "Templates/") {}

TIWServerControllerBase::~TIWServerControllerBase() = default;

}  // namespace quorvia::web
