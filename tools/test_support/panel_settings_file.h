#pragma once
// A local panel's settings written where a build looks for the panel it trusts (its configured
// KQ_PANEL_SETTINGS_FILE), removed again with the object, however the test ends. While the file is
// there every start of that build trusts the panel, reachable or not: the process tests that write
// it hold a CTest resource lock that keeps the other starts of bramo away. Written from the settings
// the panel read at its start, so it outlives a stopped panel (which removes its own file).
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "tools/test_support/test_panel.h"

namespace kq::test {

class PanelSettingsFile {
 public:
  PanelSettingsFile(const TestPanel& panel, std::filesystem::path path) : path_(std::move(path)) {
    std::filesystem::create_directories(path_.parent_path());
    std::ofstream out(path_, std::ios::trunc);
    out << panel.settings().dump();
    if (!out.flush()) {
      remove();
      throw std::runtime_error("cannot write " + path_.string());
    }
  }
  ~PanelSettingsFile() { remove(); }
  PanelSettingsFile(const PanelSettingsFile&) = delete;
  PanelSettingsFile& operator=(const PanelSettingsFile&) = delete;

 private:
  void remove() const {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }

  std::filesystem::path path_;
};

}  // namespace kq::test
