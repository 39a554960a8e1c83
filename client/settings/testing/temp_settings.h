#pragma once
// Settings over a real preferences file in a temporary folder, loaded as at start-up. After
// refuseWrites() the store keeps what it holds but every write fails, as on a full or read-only
// disk.
#include <filesystem>

#include "client/foundation/platform/preferences_store.h"
#include "client/settings/settings_service.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq::test {

struct TempSettings {
  TempSettings() {
    prefs.load();
    test::waitFor(settings.init());
  }

  // The file becomes a folder: the atomic rename over it fails.
  void refuseWrites() {
    std::filesystem::remove(prefs.file());
    std::filesystem::create_directory(prefs.file());
  }

  TempDir dir;
  PreferencesStore prefs{dir.file("shared_preferences.json")};
  SettingsService settings{[this]() -> PreferencesStore& { return prefs; }};
};

}  // namespace kq::test
