// The gate's retry triggers over a scripted connectivity provider, a real set of background
// reasons and a scripted focus source.
#include "client/account/retry_triggers.h"

#include <gtest/gtest.h>

#include "client/connection/testing/scripted_connectivity.h"
#include "client/foundation/platform/background_reasons.h"

namespace kq {
namespace {

using R = ConnectivityResult;

// Opens the triggers over all three sources and records each trigger name in order. A test holds
// the Subscription as a local, so it ends before the fixture members that the callbacks refer to
// are destroyed.
class RetryTriggersTest : public ::testing::Test {
 protected:
  Subscription open() {
    RetryTriggerSources sources;
    sources.connectivity = &connectivity;
    sources.background = &background;
    sources.watchFocus = [this](std::function<void()> focused) {
      // Keeping the callback lets a test fire a focus event by calling focus(). The Subscription
      // clears it again, so an empty focus shows that the source was released.
      focus = std::move(focused);
      return Subscription([this] { focus = nullptr; });
    };
    return RetryTriggers::open(std::move(sources), [this](const std::string& t) { triggers.push_back(t); });
  }

  test::ScriptedConnectivity connectivity;
  BackgroundReasons background;
  std::function<void()> focus;
  std::vector<std::string> triggers;
};

TEST_F(RetryTriggersTest, ConnectivityKeyIsSortedNames) {
  EXPECT_EQ(connectivityKey({R::wifi, R::vpn}), "vpn,wifi");
  EXPECT_EQ(connectivityKey({R::vpn, R::wifi}), "vpn,wifi");
  EXPECT_EQ(connectivityKey({R::none}), "none");
  EXPECT_EQ(connectivityKey({R::mobile, R::ethernet, R::bluetooth, R::other}), "bluetooth,ethernet,mobile,other");
}

// Only a reading that differs from the one before is a change; a failed reading changes nothing.
TEST_F(RetryTriggersTest, ConnectivityChanges) {
  Subscription s = open();
  const struct {
    std::vector<R> results;
    bool fails;
    bool emits;
  } readings[] = {
      {{R::wifi}, false, false},       {{R::wifi, R::vpn}, false, true}, {{R::vpn, R::wifi}, false, false},
      {{R::none}, true, false},        {{R::none}, false, true},         {{R::none}, false, false},
      {{R::ethernet}, false, true},
  };
  std::size_t expected = 0;
  // Results and failure flag are set before change(), because the callback reads the provider at
  // that moment. The failed "none" row leaves "vpn,wifi" as the remembered key, so the next good
  // "none" still counts as a change. Three of the seven rows emit.
  for (const auto& r : readings) {
    connectivity.results = r.results;
    connectivity.fail = r.fails;
    connectivity.change();
    if (r.emits) ++expected;
    EXPECT_EQ(triggers.size(), expected) << connectivityKey(r.results);
  }
  EXPECT_EQ(triggers, std::vector<std::string>(expected, "network_changed"));
}

TEST_F(RetryTriggersTest, WithoutABaselineTheFirstReadingOnlySetsIt) {
  // The provider fails while open() takes its baseline, so the ethernet reading has nothing to
  // differ from and only the later wifi reading emits.
  connectivity.fail = true;
  Subscription s = open();
  connectivity.fail = false;
  connectivity.results = {R::ethernet};
  connectivity.change();
  EXPECT_TRUE(triggers.empty());
  connectivity.results = {R::wifi};
  connectivity.change();
  EXPECT_EQ(triggers, std::vector<std::string>{"network_changed"});
}

TEST_F(RetryTriggersTest, ShownAfterHiddenAndEveryFocus) {
  // Set before open(), so the triggers must pick up the hidden state from isBackground() and not
  // from a change event.
  background.setReason(UiHiddenSource::minimized, true);
  Subscription s = open();
  background.setReason(UiHiddenSource::windowHidden, true);
  // The two reasons overlap: clearing one while the other holds must not count as being shown.
  background.setReason(UiHiddenSource::minimized, false);
  EXPECT_TRUE(triggers.empty());  // still hidden
  background.setReason(UiHiddenSource::windowHidden, false);
  ASSERT_TRUE(focus);
  focus();
  // Focus events are not compared with an earlier state, so two in a row give two triggers.
  focus();
  EXPECT_EQ(triggers, (std::vector<std::string>{"ui_shown", "window_focused", "window_focused"}));
}

TEST_F(RetryTriggersTest, EndingTheSubscriptionEndsEverySourceAndAnUnwatchableOneIsLeftOut) {
  // A provider that reports no changes gets no watcher, yet the focus source opened after it must
  // still be attached.
  connectivity.reportsChanges = false;
  Subscription s = open();
  EXPECT_EQ(connectivity.watchers(), 0u);
  ASSERT_TRUE(focus);
  s.reset();
  EXPECT_FALSE(focus);
  // Hiding and showing after the reset would emit "ui_shown" if the background listener were still
  // registered.
  background.setReason(UiHiddenSource::minimized, true);
  background.setReason(UiHiddenSource::minimized, false);
  EXPECT_TRUE(triggers.empty());

  connectivity.reportsChanges = true;
  Subscription again = open();
  EXPECT_EQ(connectivity.watchers(), 1u);
  again.reset();
  EXPECT_EQ(connectivity.watchers(), 0u);
}

}  // namespace
}  // namespace kq
