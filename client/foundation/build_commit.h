#pragma once
// The source commit this build was made from: 7 lower-case hex digits, empty when unknown. CMake
// writes it at configure time into a source of its own, not into the shared build settings: it
// changes with every commit, and every source including it would compile again in each new build.
#include <string_view>

namespace kq::build {

std::string_view buildCommit();

}  // namespace kq::build
