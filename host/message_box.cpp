/*
 * Makes a ShowMessage that prints the text to standard error, ignoring its kind.
 */
#include "host/message_box.h"

#include <cstdio>

namespace quorvia::host {

ShowMessage message_to_standard_error() {
  return [](MessageKind, const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
  };
}

}  // namespace quorvia::host
