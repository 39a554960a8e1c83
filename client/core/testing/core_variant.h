#pragma once
// A core binding over the stand-in core of this build (""), one of client/core's fake cores (by
// its variant name, e.g. "required": no provider V3 exports), a core library given by its absolute
// path (e.g. the debug core), or no library at all ("none").
// Tests that use it define KQ_BUILD_BIN_DIR and KQ_FAKE_CORES_DIR.
#include <filesystem>
#include <memory>
#include <string>

#include "client/core/core_load_failure.h"
#include "client/core/zuvavoroz.h"
#include "tools/test_support/temp_dir.h"

namespace kq::test {

class CoreVariant {
 public:
  explicit CoreVariant(const std::string& variant) {
    namespace fs = std::filesystem;
    ZuvavOrozSetup setup;
    setup.log = [](std::string_view) {};
    if (variant.empty()) {
      setup.executableDir = KQ_BUILD_BIN_DIR;
    } else {
      if (variant != "none") {
        const fs::path given(variant);
        fs::create_directories(dir_.path() / "data/dravi-rt");
        fs::copy_file(given.is_absolute() ? given : fs::path(KQ_FAKE_CORES_DIR) / variant / kCoreLibraryFileName,
                      libraryFile());
      }
      setup.executableDir = dir_.path();
    }
    core_ = std::make_unique<ZuvavOroz>(setup);
  }
  ZuvavOroz& core() { return *core_; }
  // Where a copied library sits (not for "").
  std::filesystem::path libraryFile() const { return dir_.path() / "data/dravi-rt" / kCoreLibraryFileName; }

 private:
  TempDir dir_;
  std::unique_ptr<ZuvavOroz> core_;
};

}  // namespace kq::test
