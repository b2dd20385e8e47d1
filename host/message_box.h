#pragma once

#include <functional>
#include <string>

namespace quorvia::host {

enum class MessageKind { kInformation, kError };

// Shows a message to the person running the program: a message box with a
// display, standard error without one. Returns when it has been seen.
using ShowMessage = std::function<void(MessageKind kind, const std::string& text)>;

ShowMessage message_to_standard_error();

}  // namespace quorvia::host
