// The purchase road in the real program, as a new user meets it: bramo on an X server of its own,
// signed in against the local test panel, with a browser stand-in first on its PATH ("xdg-open":
// it records each address it is handed and, once told to, pays on the page as a browser would,
// over the panel's certificate authority with the pay host resolved to loopback). The Subscription
// tab shows the plan, its traffic and expiry; a plan the balance covers is bought once and the tab
// follows; one it does not goes through a payment method and the page, where "I've paid" pressed
// too early is not taken as paid, and the order history checks the payment the page made.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/test_support/shell_process.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"
#include "tools/test_support/x_input.h"

namespace kq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

using test::kLabel;
using test::kPushButton;
// The panel's only user: the one the shell signs in as.
constexpr int kUserId = 1;
constexpr std::int64_t kGiB = std::int64_t{1} << 30;
const QString kPaid = QStringLiteral("I've paid");
const QString kUncertain =
    QStringLiteral("Order status is uncertain. Open Order History to confirm it; do not submit another order.");

// The browser stand-in: every address on a line of `record`; with `payFile` present it posts the
// page's form and then adds "paid <address>".
void writeBrowserStub(const fs::path& program, const fs::path& record, const fs::path& payFile, const std::string& ca) {
  std::ofstream(program) << "#!/bin/sh\n"
                         << "printf '%s\\n' \"$1\" >> '" << record.string() << "'\n"
                         << "[ -e '" << payFile.string() << "' ] || exit 0\n"
                         << "authority=${1#https://}; authority=${authority%%/*}\n"
                         << "curl -sS --fail --max-time 20 --resolve \"${authority%:*}:${authority##*:}:127.0.0.1\""
                         << " --cacert '" << ca << "' -X POST -o /dev/null \"$1\""
                         << " && printf 'paid %s\\n' \"$1\" >> '" << record.string() << "'\n";
  fs::permissions(program, fs::perms::owner_all);
}

std::vector<std::string> linesOf(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string utcDate(std::int64_t seconds) {
  const std::time_t at = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&at, &utc);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &utc);
  return text;
}

class ShopProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(shell_.expectReady());
    fs::create_directories(KQ_SCREENSHOT_DIR);
    writeBrowserStub(browser_.file("xdg-open"), record(), payFile(), shell_.panel().stateDir() / "ca.pem");
    test::TestPanel& panel = shell_.panel();
    panel.control("/airports", {{"id", panel.airportId()},
                                {"caps", {{"order_cancel", true}, {"coupon_check", true}, {"plan_order_idempotency", true}}}});
    panel.control("/plans", {{"plans", Json::array({
                                           Json{{"id", 1}, {"name", "Standard"}, {"transfer_enable", 100}, {"month_price", 2500}},
                                           Json{{"id", 2}, {"name", "Lite"}, {"transfer_enable", 30}, {"month_price", 990}},
                                           Json{{"id", 3}, {"name", "Premium"}, {"transfer_enable", 500}, {"month_price", 4900}},
                                       })}});
    expires_ = std::time(nullptr) + 30 * 86400;
    shell_.addUser("trojan://shop-node-password@127.0.0.1:9?security=tls&sni=localhost&type=tcp#Shop%20Node\n",
                   {{"plan_id", 1}, {"plan_name", "Standard"}, {"expires", expires_}, {"total", 100 * kGiB},
                    {"upload", kGiB}, {"download", 5 * kGiB}, {"balance", 1200}});
  }

  void start() {
    ASSERT_NO_FATAL_FAILURE(shell_.startSignedIn(
        {QStringLiteral("TZ=UTC"), QStringLiteral("PATH=%1:/usr/bin:/bin").arg(QString::fromStdString(browser_.path().string()))}));
  }

  fs::path record() const { return browser_.file("opened.txt"); }
  fs::path payFile() const { return browser_.file("pay"); }
  Json orders() { return shell_.panel().controlGet("/orders?user_id=" + std::to_string(kUserId))["orders"]; }
  Json ledger() { return shell_.panel().controlGet("/ledger?user_id=" + std::to_string(kUserId)); }
  void screenshot(const char* name) {
    ASSERT_NO_FATAL_FAILURE(test::captureScreen(shell_.x(), fs::path(KQ_SCREENSHOT_DIR) / name));
  }

  test::TempDir browser_;
  std::int64_t expires_ = 0;
  test::ShellProcess shell_{{KQ_BRAMO_PATH, KQ_APP_PATH, KQ_SCREEN_PROBE_APP_PATH, KQ_PANEL_SETTINGS_FILE}};
};

TEST_F(ShopProcessTest, TheTabShowsThePlanAndAPlanTheBalanceCoversIsBoughtOnce) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Subscription")));
  shell_.expectShown(kLabel, QStringLiteral("Expire Date: ") + QString::fromStdString(utcDate(expires_)), {}, 30s);
  shell_.expectShown(kLabel, QStringLiteral("100.0GB"));
  shell_.expectShown(kLabel, QStringLiteral("6.0GB"));
  shell_.expectShown(kLabel, QStringLiteral("94.0GB"));
  ASSERT_NO_FATAL_FAILURE(screenshot("shop_process_subscription_tab.png"));

  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Lite, ¥9.90 / month")));
  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Pay with balance")));
  shell_.expectShown(kLabel, QStringLiteral("Payment successful"), {}, 30s);
  ASSERT_NO_FATAL_FAILURE(screenshot("shop_process_balance_paid.png"));
  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Payment completed")));

  const Json placed = orders();
  ASSERT_EQ(placed.size(), 1u) << placed.dump();
  EXPECT_EQ(placed[0]["status"], 3);
  EXPECT_EQ(placed[0]["total_amount"], 990);
  const Json charged = ledger();
  ASSERT_EQ(charged["entries"].size(), 1u) << charged.dump();
  EXPECT_EQ(charged["entries"][0]["kind"], "balance");
  EXPECT_EQ(charged["balance"], 210);
  EXPECT_TRUE(linesOf(record()).empty()) << "a balance purchase opened a page";

  // The checkout hands back to the shell, which reloads the account: the tab shows what was bought.
  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Subscription")));
  shell_.expectShown(kLabel, QStringLiteral("0MB"), {}, 30s);
  shell_.expectShown(kLabel, QStringLiteral("30.0GB"));
  // A month on from the expiry it had, as the expiry was later than the purchase.
  shell_.expectShown(kLabel, QStringLiteral("Expire Date: ") + QString::fromStdString(utcDate(expires_ + 30 * 86400)));
  ASSERT_NO_FATAL_FAILURE(screenshot("shop_process_subscription_tab_after.png"));
  EXPECT_EQ(orders().size(), 1u);
  EXPECT_EQ(ledger()["entries"].size(), 1u);
}

TEST_F(ShopProcessTest, APaymentPageOpensInTheBrowserAndTheOrderHistoryChecksWhatItPaid) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Subscription")));
  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Premium, ¥49.00 / month")));
  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Submit order")));
  shell_.expectShown(kLabel, QStringLiteral("Insufficient balance"), {}, 30s);
  ASSERT_NO_FATAL_FAILURE(screenshot("shop_process_insufficient_balance.png"));
  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Card")));

  // The browser was handed the pay host's page; "I've paid" before paying verifies and blocks.
  ASSERT_TRUE(test::waitUntil([&] { return !linesOf(record()).empty(); }, 30s)) << shell_.program().output().constData();
  const std::string first = linesOf(record()).front();
  EXPECT_EQ(first.rfind("https://pay.panel.test:", 0), 0u) << first;
  ASSERT_NO_FATAL_FAILURE(shell_.press(kPaid));
  shell_.expectShown(kLabel, kUncertain, {}, 30s);
  ASSERT_NO_FATAL_FAILURE(screenshot("shop_process_uncertain.png"));
  Json placed = orders();
  ASSERT_EQ(placed.size(), 1u) << placed.dump();
  EXPECT_EQ(placed[0]["status"], 0);

  // The checkout's button now leads to the order history, where the pending order is paid on its page.
  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Order History")));
  std::ofstream(payFile()) << "pay\n";
  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Pay order")));
  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Card")));
  ASSERT_TRUE(test::waitUntil(
      [&] {
        const auto lines = linesOf(record());
        return std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("paid ", 0) == 0; });
      },
      30s))
      << testing::PrintToString(linesOf(record()));
  // Two more orders, one cancelled and one expired, are on the list the check reloads.
  for (const char* outcome : {"cancelled", "expired"}) {
    const Json other =
        shell_.panel().control("/orders/place", {{"user_id", kUserId}, {"plan_id", 3}, {"period", "month_price"}});
    shell_.panel().control("/orders/settle", {{"trade_no", other["trade_no"]}, {"outcome", outcome}});
  }
  ASSERT_NO_FATAL_FAILURE(shell_.press(kPaid));
  shell_.expectShown(kLabel, QStringLiteral("Completed"), {}, 30s);
  shell_.expectShown(kLabel, QStringLiteral("Cancelled"));
  shell_.expectGone(kPushButton, QStringLiteral("Pay order"));
  ASSERT_NO_FATAL_FAILURE(screenshot("shop_process_order_history.png"));

  placed = orders();
  ASSERT_EQ(placed.size(), 3u) << placed.dump();
  EXPECT_EQ(placed[0]["status"], 3);
  const Json charged = ledger();
  ASSERT_EQ(charged["entries"].size(), 1u) << charged.dump();
  EXPECT_EQ(charged["entries"][0]["kind"], "page");
  EXPECT_EQ(charged["balance"], 1200);
}

}  // namespace
}  // namespace kq
