#pragma once

#include <string_view>

namespace quorvia::web {

// A resource the pages load: the site icon "/favicon.ico". The press script
// travels inside each page, so a page needs no other request.
struct Asset {
  std::string_view content_type;
  std::string_view body;
};

// The resource at this path (exact, case-sensitive), or nullptr when there is
// none.
const Asset* find_asset(std::string_view path);

}  // namespace quorvia::web
