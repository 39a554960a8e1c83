#pragma once
// The signer this build pins for the native core. A test build makes a signer of its own per build
// folder, so the pin is written by CMake into a source of its own: only that one file compiles again
// in each new clone, not every source that reads the pin.
#include <string_view>

namespace kq::build {

// SHA-1 of the signer's certificate, upper-case hex; empty where the build pins no signer of its own.
std::string_view pinnedSignerThumbprint();

}  // namespace kq::build
