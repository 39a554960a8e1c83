/*
 * Drives the tracker by calling its window callbacks directly, with no window installed, and
 * compares what listeners heard with the expected sequence. The fixture records each turn in
 * changes_ and counts restores, so a test can show both that a call was made and that none was.
 * The last test uses its own tracker, because its listeners remove one another.
 */
#include "client/foundation/platform/background_reasons.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kq {
namespace {

class BackgroundReasonsTest : public ::testing::Test {
 protected:
  BackgroundReasonsTest() {
    reasons_.addChangeListener([this](bool background) { changes_.push_back(background); });
    reasons_.addRestoredListener([this] { ++restored_; });
  }

  BackgroundReasons reasons_;
  std::vector<bool> changes_;
  int restored_ = 0;
};

TEST_F(BackgroundReasonsTest, MinimiseAndRestoreAreHeardAsTwoTurns) {
  reasons_.onWindowMinimize();
  EXPECT_TRUE(reasons_.has(UiHiddenSource::minimized));
  // The reason is already in the set, so this adds no entry to changes_.
  reasons_.onWindowMinimize();
  reasons_.onWindowRestore();
  EXPECT_FALSE(reasons_.isBackground());
  EXPECT_EQ(changes_, (std::vector<bool>{true, false}));
  EXPECT_EQ(restored_, 1);
}

TEST_F(BackgroundReasonsTest, OnlyTurnsBetweenForegroundAndBackgroundAreHeard) {
  reasons_.onWindowEvent("hide");
  reasons_.onWindowMinimize();
  reasons_.setReason(UiHiddenSource::lifecycle, true);
  // Two other reasons still hold, so taking the hidden one away brings no turn.
  reasons_.onWindowEvent("show");
  // A name the handler does not know leaves the reasons as they are.
  reasons_.onWindowEvent("move");
  EXPECT_EQ(changes_, (std::vector<bool>{true}));
  EXPECT_FALSE(reasons_.has(UiHiddenSource::windowHidden));

  reasons_.onWindowRestore();  // clears minimised and hidden, not the lifecycle
  EXPECT_TRUE(reasons_.isBackground());
  // The last reason goes, which gives the second entry.
  reasons_.setReason(UiHiddenSource::lifecycle, false);
  EXPECT_EQ(changes_, (std::vector<bool>{true, false}));
}

TEST_F(BackgroundReasonsTest, FurtherNotificationsClearOnlyMinimised) {
  // The four callbacks share a signature, so member pointers let one loop check them. Each pass
  // sets both reasons first, to show that only one is cleared.
  for (auto notify : {&BackgroundReasons::onWindowMaximize, &BackgroundReasons::onWindowUnmaximize,
                      &BackgroundReasons::onWindowFocus, &BackgroundReasons::onWindowEnterFullScreen}) {
    reasons_.onWindowMinimize();
    reasons_.onWindowEvent("hide");
    (reasons_.*notify)();
    EXPECT_FALSE(reasons_.has(UiHiddenSource::minimized));
    EXPECT_TRUE(reasons_.has(UiHiddenSource::windowHidden));
    // Clears the remaining reason, so the next pass starts in the foreground.
    reasons_.onWindowEvent("show");
  }
  // Of the callbacks, only onWindowRestore calls the restored listeners.
  EXPECT_EQ(restored_, 0);
}

TEST(BackgroundReasons, AListenerRemovedDuringATurnIsNotCalledForIt) {
  // A listener that tears down another (a screen dropping its spinner) must not have the
  // removed one called afterwards, for either stream.
  BackgroundReasons reasons;
  std::vector<std::string> heard;
  // Captured by reference because the ids exist only after the later registrations; the listeners
  // read them when called.
  int second = 0, secondRestored = 0;
  reasons.addChangeListener([&](bool) {
    heard.push_back("first");
    reasons.removeChangeListener(second);
  });
  second = reasons.addChangeListener([&](bool) { heard.push_back("second"); });
  reasons.addRestoredListener([&] {
    heard.push_back("first restored");
    reasons.removeRestoredListener(secondRestored);
  });
  secondRestored = reasons.addRestoredListener([&] { heard.push_back("second restored"); });

  reasons.onWindowMinimize();
  reasons.onWindowRestore();
  // The first listener hears both turns, minimise and restore. It is called ahead of the second
  // and removes it during the first turn, so "second" never appears; the restored pair behaves the
  // same way.
  EXPECT_EQ(heard, (std::vector<std::string>{"first", "first", "first restored"}));
}

}  // namespace
}  // namespace kq
