#pragma once

#include <string>

namespace quorvia::web {

// The running executable's full path, e.g. "/usr/bin/quorvia", or "" when
// the system cannot tell.
std::string executable_path();

// Its folder with a trailing "/", e.g. "/usr/bin/", or "" when the path is
// unknown.
std::string executable_folder();

}  // namespace quorvia::web
