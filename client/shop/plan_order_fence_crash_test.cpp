// A client killed after each durable write of its preferences file while it buys a plan from the
// balance (the fence, the mutation journal, the order id, the settle): the same installation,
// started again over its folder, opens the checkout of that plan and finishes what the killed one
// began. The panel never holds more than one order nor charges the balance more than once.
#include <gtest/gtest.h>

#include "client/core/testing/core_variant.h"
#include "client/shop/testing/panel_checkout.h"
#include "tools/test_support/child_run.h"
#include "tools/test_support/test_panel.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

const char* const kDevice = "device-fence-crash-01";

const Json kPlan{{"id", 3},     {"group_id", 1},           {"name", "Pro"}, {"month_price", 1500},
                 {"show", true}, {"transfer_enable", 100}, {"content", ""}};

// With idempotent orders the restart replays an unanswered order under its operation id; without,
// it opens blocked.
class PlanOrderFenceCrashTest : public testing::TestWithParam<bool> {};

TEST_P(PlanOrderFenceCrashTest, TheRestartedCheckoutFinishesTheKilledPurchaseOnce) {
  const bool idempotent = GetParam();
  test::TestPanel panel;
  test::CoreVariant standIn{""};
  panel.control("/plans", {{"plans", Json::array({kPlan})}});
  panel.control("/airports", {{"id", panel.airportId()},
                              {"caps", {{"order_cancel", true}, {"plan_order_idempotency", idempotent}}}});
  bool ranToTheEnd = false, sawBlocked = false, sawPendingOrder = false, sawPaidUnsettled = false;
  for (int killAt = 1; killAt <= 12 && !ranToTheEnd; ++killAt) {
    SCOPED_TRACE(killAt);
    test::TempDir dir;
    test::FakeClock clock;
    clock.setNow(std::chrono::system_clock::now());  // the panel checks request times against its own
    const Json user = panel.control(
        "/users", {{"email", "buyer" + std::to_string(killAt) + "@example.test"}, {"password", "secret-1"},
                   {"balance", 5000}});
    const std::string userId = std::to_string(user["id"].get<int>());
    panel.control("/devices", {{"user_id", user["id"]}, {"device_id", kDevice}});
    const std::string token =
        panel.control("/sessions/open", {{"user_id", user["id"]}, {"device_id", kDevice}})["token"].get<std::string>();

    const test::ChildRun run = test::runChild({KQ_FENCE_CRASH_CHILD, (panel.stateDir() / "settings.json").string(),
                                               dir.path().string(), kDevice, userId, token, kPlan.dump(),
                                               std::to_string(killAt)},
                                              dir.file("child.out"));
    const auto orders = [&] { return panel.controlGet("/orders?user_id=" + userId)["orders"]; };
    const auto ledger = [&] { return panel.controlGet("/ledger?user_id=" + userId); };
    if (!run.killed()) {
      ASSERT_TRUE(run.succeeded()) << run.out;
      EXPECT_EQ(Json::parse(run.out)["completed"], 1);
      ASSERT_GT(killAt, 1) << "the purchase wrote nothing durable";
      ranToTheEnd = true;
      continue;
    }
    ASSERT_LE(orders().size(), 1u) << orders().dump();

    // The restart: the same folder, session and device; the user opens the same plan again.
    test::PanelCheckout client{panel, dir.path(), clock, standIn.core(), kDevice};
    client.session.owner = userId;
    client.session.token = token;
    ASSERT_TRUE(test::waitFor(client.airport.initGuarded()).ok);
    auto page = client.open(Plan::fromJson(kPlan));
    ASSERT_TRUE(test::waitUntil([&] { return kq::test::PanelCheckout::opened(*page); }));
    const CheckoutState restored = page->state();
    if (idempotent) {
      EXPECT_FALSE(restored.blocked) << "an unanswered order is replayed";
    }
    if (restored.blocked) {
      // An order may have gone out before the kill: the user is told to wait, nothing new is sent.
      sawBlocked = true;
      const std::size_t before = orders().size();
      test::waitFor(page->submitOrder());
      EXPECT_EQ(orders().size(), before);
      EXPECT_LE(ledger()["entries"].size(), 1u);
      continue;
    }
    const Json before = orders();
    if (!before.empty() && before[0]["status"] == 3) {
      // Paid before the kill: the restore settles a fence still stored and reports the purchase
      // complete; after the settle itself nothing is left to do.
      sawPaidUnsettled = sawPaidUnsettled || client.completed == 1;
      EXPECT_FALSE(restored.pendingFence);
      EXPECT_FALSE(test::waitFor(client.fence.lookup(panel.airportId(), userId, 3)));
      EXPECT_EQ(ledger()["entries"].size(), 1u);
      continue;
    }
    if (!before.empty()) {
      // The order went out: the restore holds it, still pending, whether or not its id was stored.
      ASSERT_TRUE(restored.pendingFence);
      EXPECT_EQ(restored.pendingFence->orderId, before[0]["trade_no"].get<std::string>());
      sawPendingOrder = true;
    }
    if (restored.pendingFence && !restored.pendingFence->orderId.empty()) {
      test::waitFor(page->verifyPayment(restored.pendingFence->orderId));
      test::waitFor(page->verifyPayment(restored.pendingFence->orderId));  // "I've paid" twice only verifies
    } else {
      test::waitFor(page->submitOrder());
      test::waitFor(page->submitOrder());  // a double press sends one order
    }
    const Json held = orders();
    ASSERT_EQ(held.size(), 1u) << held.dump();
    EXPECT_LE(ledger()["entries"].size(), 1u) << ledger().dump();
    if (ledger()["entries"].size() == 1u) {
      EXPECT_EQ(held[0]["status"], 3) << held.dump();
      EXPECT_EQ(ledger()["balance"], 3500);
      EXPECT_FALSE(test::waitFor(client.fence.lookup(panel.airportId(), userId, 3))) << "a paid order's fence settles";
    }
  }
  EXPECT_TRUE(ranToTheEnd) << "every durable write was a kill point";
  EXPECT_TRUE(sawPendingOrder);
  EXPECT_TRUE(sawPaidUnsettled);
  EXPECT_EQ(sawBlocked, !idempotent);
}

INSTANTIATE_TEST_SUITE_P(Orders, PlanOrderFenceCrashTest, testing::Bool(),
                         [](const auto& info) { return info.param ? "Idempotent" : "NotIdempotent"; });

}  // namespace
}  // namespace kq
