/*
 * Drives the probe and the route mode controller with a fake clock and a core that answers on
 * demand. FakeCore queues one completer for each question, so a test decides when a read ends and
 * whether it succeeds. The probe tests count questions, callbacks and log lines; the controller
 * test runs a table of stored modes.
 */
#include <gtest/gtest.h>

#include <deque>

#include "client/foundation/async/shared_task.h"
#include "client/nodes/route_mode_controller.h"
#include "client/nodes/tun_rule_routing_probe.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using namespace std::chrono_literals;

// A core whose capability answers the test hands out one by one.
struct FakeCore {
  int asked = 0;
  // Oldest question first. A deque keeps its other elements in place when one is added at the back
  // or removed from the front.
  std::deque<Completer<bool>> pending;
  // The returned function holds this object's address, so the core must outlive the probe; the
  // tests declare it first for that reason.
  TunRuleRoutingProbe::ProbeAction action() {
    return [this]() -> QCoro::Task<bool> {
      ++asked;
      pending.emplace_back();
      co_return co_await pending.back().future().get();
    };
  }
  // Needs a pending question, since front() on an empty deque is undefined. The completer leaves
  // the queue before it completes, so a question asked by the resumed code is not mixed up with
  // the finished one.
  void answer(bool value) {
    auto c = std::move(pending.front());
    pending.pop_front();
    c.complete(value);
    test::drainEvents();
  }
  void fail() {
    auto c = std::move(pending.front());
    pending.pop_front();
    c.fail(std::make_exception_ptr(std::runtime_error("core gone")));
    test::drainEvents();
  }
};

TEST(TunRuleRoutingProbe, JoinsRunningReadAndStaysFreshForFifteenSeconds) {
  test::FakeClock clock;
  FakeCore core;
  int changes = 0;
  std::vector<std::string> lines;
  TunRuleRoutingProbe probe(core.action(), [&] { ++changes; }, [&](const std::string& l) { lines.push_back(l); },
                            clock);
  EXPECT_TRUE(probe.stale());
  auto first = probe.refresh();
  auto joined = probe.refresh();
  EXPECT_EQ(core.asked, 1);
  EXPECT_FALSE(probe.stale());  // a read is running
  core.answer(true);
  test::waitFor(std::move(first));
  test::waitFor(std::move(joined));
  EXPECT_TRUE(probe.lastValue());
  EXPECT_EQ(changes, 1);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "[TunRuleRouting] kernel capability changed: tun_rule_routing_supported=true");

  // 14999 ms is still fresh and one more makes 15000, which pins the limit itself as stale.
  clock.advance(14999ms);
  EXPECT_FALSE(probe.stale());
  clock.advance(1ms);
  EXPECT_TRUE(probe.stale());

  // A failed read keeps the old value and counts as a completed read.
  auto failed = probe.refresh();
  core.fail();
  test::waitFor(std::move(failed));
  EXPECT_TRUE(probe.lastValue());
  EXPECT_EQ(changes, 1);
  // rfind with position 0 can only match at the start, so this checks the prefix and leaves the
  // error text open.
  EXPECT_EQ(lines.back().rfind("[TunRuleRouting] capability probe failed: ", 0), 0u);
  EXPECT_FALSE(probe.stale());

  // An unchanged answer does not call back.
  clock.advance(15s);
  auto same = probe.refresh();
  core.answer(true);
  test::waitFor(std::move(same));
  EXPECT_EQ(changes, 1);
}

TEST(TunRuleRoutingProbe, TunnelEventsStartAReadUnlessOneRuns) {
  test::FakeClock clock;
  FakeCore core;
  ObservableValue<bool> connected(false);
  TunRuleRoutingProbe probe(core.action(), {}, {}, clock);
  probe.listenTo(connected);
  connected.set(true);
  connected.set(false);  // joins the running read
  EXPECT_EQ(core.asked, 1);
  core.answer(true);
  connected.set(true);
  EXPECT_EQ(core.asked, 2);
  core.answer(true);
  probe.cancelSubscription();
  connected.set(false);
  EXPECT_EQ(core.asked, 2);
}

TEST(RouteModeController, FollowsTheStoredModeUnlessRuleIsBlocked) {
  struct Case {
    std::string stored;
    bool blocked;
    RouteMode expected;
  };
  const Case cases[] = {
      {"global", false, RouteMode::global},
      {"rule", false, RouteMode::rule},
      {"", false, RouteMode::rule},
      {"rule", true, RouteMode::global},
      {"global", true, RouteMode::global},
  };
  for (const auto& c : cases) {
    RouteModeController controller([&] { return c.stored; }, [&] { return c.blocked; });
    controller.syncFromSettings();
    EXPECT_EQ(controller.routeMode(), c.expected) << c.stored << " blocked=" << c.blocked;
    EXPECT_EQ(controller.ruleModeAvailable(), !c.blocked);
  }
  // The block test is asked again at each choice: the same controller refuses rule, then accepts
  // it once the flag changes.
  bool blocked = true;
  RouteModeController controller([] { return std::string("rule"); }, [&] { return blocked; });
  EXPECT_EQ(controller.setRouteMode(RouteMode::rule), RouteMode::global);
  blocked = false;
  EXPECT_EQ(controller.setRouteMode(RouteMode::rule), RouteMode::rule);
}

}  // namespace
}  // namespace kq
