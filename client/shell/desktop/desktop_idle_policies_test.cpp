/*
 * Checks the idle rules through the installed closures, not by calling the pure functions
 * directly. Setters that capture what they are given stand in for the real targets, and a local
 * BackgroundReasons supplies the window state, so each test starts from its own reasons.
 */
#include "client/shell/desktop/desktop_idle_policies.h"

#include <gtest/gtest.h>

#include "client/foundation/platform/background_reasons.h"

namespace kq {
namespace {

TEST(DesktopIdlePolicies, PollAndFlushFollowActivityAndTheWindow) {
  struct Case {
    bool busy, attempted, background;
    bool poll;
    int multiplier;
  };
  // Columns are busy, attempted, background, then the expected poll and multiplier. With a connect
  // tried but nothing busy, going to the background stops the poll and raises the multiplier from
  // 1 to 4; with busy set, the background changes neither.
  for (const Case& c : {Case{false, false, false, false, 1}, Case{false, false, true, false, 4},
                        Case{false, true, false, true, 1}, Case{false, true, true, false, 4},
                        Case{true, true, false, true, 1}, Case{true, true, true, true, 1}}) {
    SCOPED_TRACE(::testing::Message() << c.busy << c.attempted << c.background);
    BackgroundReasons reasons;
    reasons.setReason(UiHiddenSource::minimized, c.background);
    std::function<bool()> poll;
    std::function<int()> multiplier;
    installDesktopIdlePolicies(reasons, {[&] { return c.busy; }, [&] { return c.attempted; },
                                         [&](std::function<bool()> p) { poll = std::move(p); },
                                         [&](std::function<int()> m) { multiplier = std::move(m); }, {}});
    EXPECT_EQ(poll(), c.poll);
    EXPECT_EQ(multiplier(), c.multiplier);
  }
}

TEST(DesktopIdlePolicies, ReturningToTheForegroundRefreshesOnlyAfterAConnectWasTried) {
  BackgroundReasons reasons;
  bool attempted = false;
  int refreshes = 0;
  // Both setters are left empty, which also shows that absent targets are skipped while the
  // foreground listener is still installed.
  installDesktopIdlePolicies(reasons, {[] { return false; }, [&] { return attempted; }, {}, {}, [&] { ++refreshes; }});
  reasons.onWindowMinimize();
  reasons.onWindowRestore();
  // The window did return to the foreground, but with neither busy nor attempted set there is no
  // status to refresh.
  EXPECT_EQ(refreshes, 0);
  attempted = true;
  reasons.onWindowMinimize();
  EXPECT_EQ(refreshes, 0);  // going to the background refreshes nothing
  reasons.onWindowRestore();
  EXPECT_EQ(refreshes, 1);
}

}  // namespace
}  // namespace kq
