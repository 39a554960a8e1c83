#pragma once
// Paths into the build folder and the checkout (programs, cores, scripts, screenshot folders) that
// test code names in its compile definitions. They differ in every clone of the tree, so an object
// that compiled them in would miss the compiler cache in each new clone. The configure writes them
// to "kq_build_paths" at the top of the build folder instead (cmake/KqBuild.cmake), and the
// definition names only its key: `buildPath("<target>/<definition>")`. Every test program lies in
// that folder, so the file is the nearest one in the program's folder or above it.
//
// The configure includes this header in each source of such a target.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace kq::test {

inline const char* buildPath(const char* key) {
  static const std::map<std::string, std::string> paths = [] {
    std::map<std::string, std::string> read;
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    for (auto dir = program.parent_path(); !error && !dir.empty(); dir = dir.parent_path()) {
      std::ifstream file(dir / "kq_build_paths");
      if (file) {
        for (std::string line; std::getline(file, line);) {
          const auto equals = line.find('=');
          if (equals != std::string::npos) {
            read.emplace(line.substr(0, equals), line.substr(equals + 1));
          }
        }
        break;
      }
      if (dir == dir.root_path()) {
        break;
      }
    }
    return read;
  }();
  const auto found = paths.find(key);
  if (found == paths.end()) {
    // A test that went on without the path would fail far from the cause.
    std::fprintf(stderr, "build path %s: not in the kq_build_paths file above this program\n", key);
    std::abort();
  }
  return found->second.c_str();
}

}  // namespace kq::test
