#pragma once

#include <cstdint>
#include <string_view>

namespace quorvia::host {

// The tag of the instance that QUORVIA_INSTANCE_INDEX numbers: a
// StatefulSet pod's ordinal, in decimal as the apps.kubernetes.io/pod-index
// label holds it, is its tag, so pod 10 begins its identifiers with 0A. An
// ordinal beyond two hex digits, or text that is none, is a StartupError.
std::uint8_t tag_from_instance_index(std::string_view text);

}  // namespace quorvia::host
