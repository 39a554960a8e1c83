/*
 * Covers fitting a rectangle into work areas, parsing a saved record, and the round trip through
 * the settings and a real preferences file in a temporary directory. The first two are tables of
 * inputs and expected results, since those functions keep no state. The fixture's tests also
 * depend on whether the settings have opened their store, so they open it explicitly or let a save
 * do it.
 */
#include "client/shell/desktop/window_bounds.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/settings/settings_keys.h"
#include "client/settings/settings_service.h"
#include "tools/test_support/temp_dir.h"

namespace kq::desktop {
namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

struct FitCase {
  const char* name;
  PhysicalRect rect;
  std::vector<WorkArea> areas;
  std::optional<PhysicalRect> expected;
};

// The two areas meet at x = 1920 and differ in height, 1040 against 680, so a window can overlap
// both and may have to shrink when it goes to the right one.
const WorkArea kLeft{{0, 0, 1920, 1040}, true};
const WorkArea kRight{{1920, 0, 3200, 680}, false};

TEST(FitToWorkAreas, ChoosesTheAreaAndClampsIntoIt) {
  // Worked cases: the tie spans 500 by 600 on each side of x = 1920, so the earlier area wins and
  // left becomes 1920 - 1000 = 920. The window mostly on the right is 720 high, so it shrinks to
  // 680 and its top moves from 100 to 0. For the monitor that is gone, the primary is listed
  // second, so choosing it cannot be mistaken for taking the first.
  const std::vector<FitCase> cases = {
      {"inside stays", {100, 100, 1100, 820}, {kLeft, kRight}, PhysicalRect{100, 100, 1100, 820}},
      {"mostly on the right monitor goes there", {2000, 100, 3000, 820}, {kLeft, kRight},
       PhysicalRect{2000, 0, 3000, 680}},
      {"overlap tie: the earlier area", {1420, 0, 2420, 600}, {kLeft, kRight}, PhysicalRect{920, 0, 1920, 600}},
      {"on a monitor that is gone: the primary", {5000, 5000, 6000, 5720}, {kRight, kLeft},
       PhysicalRect{920, 320, 1920, 1040}},
      {"no primary: the first usable", {-5000, 0, -4000, 500}, {{{0, 0, 800, 600}, false}, kRight},
       PhysicalRect{0, 0, 800, 500}},
      {"larger than every area: its size and corner", {-100, -100, 5000, 5000}, {kLeft},
       PhysicalRect{0, 0, 1920, 1040}},
      {"invalid areas are skipped, even a primary one", {10, 10, 110, 110},
       {{{0, 0, 0, 500}, true}, {{kNan, 0, 100, 100}, true}, kRight}, PhysicalRect{1920, 10, 2020, 110}},
      {"no usable area", {10, 10, 110, 110}, {{{0, 0, -1, 10}, true}}, std::nullopt},
      {"no areas at all", {10, 10, 110, 110}, {}, std::nullopt},
      {"an empty rectangle", {10, 10, 10, 110}, {kLeft}, std::nullopt},
      {"a rectangle that is not finite", {10, 10, INFINITY, 110}, {kLeft}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fitToWorkAreas(c.rect, c.areas), c.expected) << c.name;
  }
}

class SavedBoundsTest : public ::testing::Test {
 protected:
  // The settings reach the store through this callback. Member order matters: the directory must
  // exist before the store's file path is made from it, and the store outlives the settings.
  SavedBoundsTest() : store_(dir_.file("prefs.json")), settings_([this]() -> PreferencesStore& { return store_; }) {}

  test::TempDir dir_;
  PreferencesStore store_;
  SettingsService settings_;
};

TEST(ParseSavedWindowBounds, OnlyAVersionOneRecordWithUsableNumbers) {
  // The rejected objects each spoil one thing in a good record. A width of 100 is the smallest
  // accepted and 99 is refused; 1e999 is too large for a double.
  const std::vector<std::pair<const char*, std::optional<SavedWindowBounds>>> cases = {
      {R"({"version":1,"x":-8.5,"y":20,"w":1000,"h":720})", SavedWindowBounds{-8.5, 20, 1000, 720}},
      {R"({"version":1,"x":0,"y":0,"w":100,"h":100})", SavedWindowBounds{0, 0, 100, 100}},
      {R"({"version":2,"x":0,"y":0,"w":1000,"h":720})", std::nullopt},
      {R"({"version":"1","x":0,"y":0,"w":1000,"h":720})", std::nullopt},
      {R"({"x":0,"y":0,"w":1000,"h":720})", std::nullopt},
      {R"({"version":1,"x":0,"y":0,"w":99,"h":720})", std::nullopt},
      {R"({"version":1,"x":"0","y":0,"w":1000,"h":720})", std::nullopt},
      {R"({"version":1,"x":0,"y":0,"w":1000})", std::nullopt},
      {R"({"version":1,"x":1e999,"y":0,"w":1000,"h":720})", std::nullopt},
      {R"([1,2,3])", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parseSavedWindowBounds(text), expected) << text;
}

TEST_F(SavedBoundsTest, NothingIsReadBeforeTheStoreIsOpen) {
  // Written straight to the store, so the record exists while the settings still have no store to
  // read it from.
  store_.setString(settings_keys::kWindowsPhysicalBounds, R"({"version":1,"x":0,"y":0,"w":1000,"h":720})");
  EXPECT_EQ(readSavedWindowBounds(settings_), std::nullopt);
  settings_.openPreferences();
  EXPECT_EQ(readSavedWindowBounds(settings_), (SavedWindowBounds{0, 0, 1000, 720}));
}

TEST_F(SavedBoundsTest, SaveOpensTheStoreAndTheRecordReadsBack) {
  // Confirms that the store starts unopened, so the pointer check after the save shows that saving
  // opened it.
  ASSERT_EQ(settings_.preferences(), nullptr);
  saveWindowBounds(settings_, 1920.5, -10, 1200, 800);
  EXPECT_EQ(settings_.preferences(), &store_);
  // The version is written as an integer and the bounds as doubles, hence "-10.0" for the -10
  // passed in.
  EXPECT_EQ(store_.getString(settings_keys::kWindowsPhysicalBounds),
            R"({"version":1,"x":1920.5,"y":-10.0,"w":1200.0,"h":800.0})");
  EXPECT_EQ(readSavedWindowBounds(settings_), (SavedWindowBounds{1920.5, -10, 1200, 800}));
}

TEST_F(SavedBoundsTest, InvalidBoundsAreRefusedAndTheSavedOnesKept) {
  saveWindowBounds(settings_, 0, 0, 1000, 720);
  // Each triple is x, w and h with y fixed at 0: a position that is not a number, a width just
  // under the minimum, and a zero height.
  for (const auto& [x, w, h] : std::vector<std::tuple<double, double, double>>{{kNan, 1000, 720}, {0, 99, 720}, {0, 1000, 0}}) {
    EXPECT_THROW(saveWindowBounds(settings_, x, 0, w, h), ArgumentError);
  }
  EXPECT_EQ(readSavedWindowBounds(settings_), (SavedWindowBounds{0, 0, 1000, 720}));
}

TEST_F(SavedBoundsTest, AValueOfAnotherTypeIsNoRecord) {
  store_.setInt(settings_keys::kWindowsPhysicalBounds, 7);
  // Opened first, so the empty result is due to the stored integer and not to a missing store.
  settings_.openPreferences();
  EXPECT_EQ(readSavedWindowBounds(settings_), std::nullopt);
}

}  // namespace
}  // namespace kq::desktop
