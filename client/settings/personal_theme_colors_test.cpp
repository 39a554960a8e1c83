/*
 * Checks the colour document by itself and then its life inside SettingsService: migration from
 * the older keys, a damaged document, repeated saves and refused writes. The store tests share a
 * fixture with a real PreferencesStore in a temporary folder, so expectations can look at memory,
 * stored text, listener calls and the pending counter together. Write failures are provoked
 * through the atomic-write hook, which a test has to clear again when it is done.
 */
#include "client/settings/personal_theme_colors.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/platform/atomic_file.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/settings/settings_keys.h"
#include "client/settings/settings_service.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

namespace keys = settings_keys;

TEST(PersonalThemeColorsDocument, ParsesAndRejectsWhole) {
  auto colors = parsePersonalThemeColorsDocument(R"({"version":1,"primaryColor":"  #a1b2c3 "})");
  EXPECT_EQ(colors[PersonalThemeColorSlot::primary], "#A1B2C3");
  EXPECT_FALSE(colors[PersonalThemeColorSlot::darkNavigation]);
  // One fault per entry: other version, version as text, number as colour, five digits, empty
  // colour, array at the top, no JSON. The first has a valid colour, so it shows that the version
  // alone rejects the whole document.
  for (const char* bad : {R"({"version":2,"primaryColor":"#A1B2C3"})", R"({"version":"1"})",
                          R"({"version":1,"primaryColor":5})", R"({"version":1,"primaryColor":"#12345"})",
                          R"({"version":1,"primaryColor":""})", "[1]", "not json"}) {
    EXPECT_THROW(parsePersonalThemeColorsDocument(bad), AppException) << bad;
  }
}

TEST(PersonalThemeColorsDocument, WritesVersionThenSlotsInOrder) {
  PersonalThemeColors colors;
  colors[PersonalThemeColorSlot::lightNavigation] = "#00FF00";
  EXPECT_EQ(colors.toJson(),
            R"({"version":1,"primaryColor":null,"lightBackgroundColor":null,"lightNavigationColor":"#00FF00",)"
            R"("darkBackgroundColor":null,"darkNavigationColor":null})");
}

class PersonalColorsStoreTest : public ::testing::Test {
 protected:
  // Members are initialized in declaration order, so the comma expression creates the folder
  // before prefs gets a path inside it. The settings object only receives a way to reach prefs and
  // asks for it later.
  PersonalColorsStoreTest()
      : folder(dir.path() / "support"), prefs((std::filesystem::create_directories(folder), folder / "prefs.json")),
        settings([this]() -> PreferencesStore& { return prefs; }) {
    prefs.load();
  }
  test::TempDir dir;
  std::filesystem::path folder;
  PreferencesStore prefs;
  SettingsService settings;
};

TEST_F(PersonalColorsStoreTest, LegacyKeysMigrateIntoTheDocument) {
  prefs.setString(keys::kLegacyPrimaryColor, "#00ff00");
  prefs.setString(keys::kLegacyDarkBackgroundColor, " #112233");  // a blank in front is not accepted
  test::waitFor(settings.init());
  EXPECT_EQ(settings.personalThemeColors()[PersonalThemeColorSlot::primary], "#00FF00");
  EXPECT_FALSE(settings.personalThemeColors()[PersonalThemeColorSlot::darkBackground]);
  EXPECT_EQ(prefs.getString(keys::kUserThemeColors),
            R"({"version":1,"primaryColor":"#00FF00","lightBackgroundColor":null,"lightNavigationColor":null,)"
            R"("darkBackgroundColor":null,"darkNavigationColor":null})");
  // The rejected dark background goes too: once the new document is verified, all five old keys
  // are removed, whether or not their value was usable.
  EXPECT_FALSE(prefs.contains(keys::kLegacyPrimaryColor));
  EXPECT_FALSE(prefs.contains(keys::kLegacyDarkBackgroundColor));
}

// A document that is present but unreadable makes the migration use the old colours in memory
// only; it returns before any write, so both the document and the old key survive.
TEST_F(PersonalColorsStoreTest, CorruptDocumentIsIgnoredButKept) {
  prefs.setString(keys::kUserThemeColors, R"({"version":2})");
  prefs.setString(keys::kLegacyPrimaryColor, "#ABCDEF");
  test::waitFor(settings.init());
  EXPECT_EQ(settings.personalThemeColors()[PersonalThemeColorSlot::primary], "#ABCDEF");
  EXPECT_EQ(prefs.getString(keys::kUserThemeColors), R"({"version":2})");
  EXPECT_TRUE(prefs.contains(keys::kLegacyPrimaryColor));
}

TEST_F(PersonalColorsStoreTest, SaveSkipsUnchangedAndVerifiesWrites) {
  test::waitFor(settings.init());
  int notified = 0;
  settings.addListener([&] { ++notified; });
  test::waitFor(settings.setPersonalThemeColors("#a1b2c3", std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(notified, 1);
  // Normalizes to the colour already stored, so the call returns before a write is queued and the
  // listener count stays at 1.
  test::waitFor(settings.setPersonalThemeColors(" #A1B2C3", std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(notified, 1);
  // Normalization throws before the pending counter is raised, which is why it is still 0 below.
  EXPECT_THROW(test::waitFor(settings.setPersonalThemeColors("red", std::nullopt, std::nullopt, std::nullopt, std::nullopt)),
               ArgumentError);
  EXPECT_EQ(settings.pendingColorWrites(), 0);

  // The store can no longer write: the failure reaches the caller, memory stays, nobody is told.
  detail::setAtomicWriteHookForTesting([](const std::filesystem::path&) { throw std::runtime_error("disk full"); });
  EXPECT_THROW(test::waitFor(settings.setPersonalThemeColors("#000000", std::nullopt, std::nullopt, std::nullopt, std::nullopt)),
               StateError);
  // Memory takes the new colours only after the write was read back, so a failed save has nothing
  // to undo there.
  EXPECT_EQ(settings.personalThemeColors()[PersonalThemeColorSlot::primary], "#A1B2C3");
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(settings.pendingColorWrites(), 0);
  detail::setAtomicWriteHookForTesting({});
}

// There is no init() here, so the save itself has to obtain the store before it reads the previous
// document. Otherwise that document would read as absent and the rollback would remove it.
TEST_F(PersonalColorsStoreTest, FailedSaveBeforeTheFirstLoadKeepsTheStoredDocument) {
  const std::string stored =
      R"({"version":1,"primaryColor":"#A1B2C3","lightBackgroundColor":null,"lightNavigationColor":null,)"
      R"("darkBackgroundColor":null,"darkNavigationColor":null})";
  // Stored before the hook is set, so this write does not count as the first one.
  prefs.setString(keys::kUserThemeColors, stored);
  int writes = 0;  // the save's own write fails; the rollback's goes through
  detail::setAtomicWriteHookForTesting([&](const std::filesystem::path&) {
    if (writes++ == 0) throw std::runtime_error("disk full");
  });
  EXPECT_THROW(test::waitFor(settings.setPersonalThemeColors("#000000", std::nullopt, std::nullopt, std::nullopt, std::nullopt)),
               StateError);
  detail::setAtomicWriteHookForTesting({});
  EXPECT_EQ(prefs.getString(keys::kUserThemeColors), stored);
}

}  // namespace
}  // namespace kq
