/*
 * Runs launchPaymentPage against a launcher whose answers are set per case, then compares the
 * result with the record of which openers were reached. A separate test checks that refused
 * addresses stop before the launcher, and another checks the argument list for rundll32.
 */
#include "client/shop/payment_launch.h"

#include <gtest/gtest.h>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/platform/url_launcher.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

// Each mode answers as told: "yes", "no" or "throw".
class ScriptedLauncher : public UrlLauncher {
 public:
  std::string external = "no", fallback = "no";
  std::vector<std::string> tried;
  QCoro::Task<bool> openExternal(std::string url) override { return answer("external", external, std::move(url)); }
  QCoro::Task<bool> openDefault(std::string url) override { return answer("default", fallback, std::move(url)); }

 private:
  QCoro::Task<bool> answer(std::string mode, std::string how, std::string url) {
    // Recorded before the answer is given, so an attempt that throws still counts as tried.
    tried.push_back(mode + " " + url);
    if (how == "throw") throw PlatformException("launch", "no handler");
    co_return how == "yes";
  }
};

TEST(PaymentLaunchTest, EachWayGivesWayToTheNext) {
  struct Case {
    std::string external, fallback;
    int lastResortExit;
    bool opened;
    std::size_t tried;
    bool lastResortRan;
  };
  // The columns are the two launcher answers, the last resort's exit code, the expected result,
  // the launcher attempts and whether the last resort ran. In the second row external throws and
  // default says yes, so two attempts are made and the last resort, set to fail with 1, is not
  // reached.
  const std::vector<Case> cases = {
      {"yes", "no", 1, true, 1, false},   {"throw", "yes", 1, true, 2, false}, {"no", "no", 0, true, 2, true},
      {"no", "throw", 1, false, 2, true}, {"throw", "throw", -1, false, 2, true},
  };
  for (const auto& c : cases) {
    ScriptedLauncher launcher;
    launcher.external = c.external;
    launcher.fallback = c.fallback;
    bool ran = false;
    std::vector<std::string> log;
    const bool opened = test::waitFor(launchPaymentPage(
        " https://pay.example/p?x=1 ", launcher,
        [&](std::string url) -> QCoro::Task<int> {
          ran = true;
          // The address went in with a blank on both sides; the opener must see it trimmed.
          EXPECT_EQ(url, "https://pay.example/p?x=1");
          co_return c.lastResortExit;
        },
        [&](const std::string& line) { log.push_back(line); }));
    EXPECT_EQ(opened, c.opened) << c.external << c.fallback;
    EXPECT_EQ(launcher.tried.size(), c.tried);
    EXPECT_EQ(ran, c.lastResortRan);
  }
}

TEST(PaymentLaunchTest, RefusedAddressesReachNoLauncher) {
  ScriptedLauncher launcher;
  // The launcher would say yes if asked, so a false result can only come from the refusal itself.
  launcher.external = "yes";
  std::vector<std::string> log;
  for (const char* address : {"http://pay.example/p", "https://127.0.0.1/p", "javascript:alert(1)"})
    EXPECT_FALSE(test::waitFor(launchPaymentPage(address, launcher, {}, [&](const std::string& l) { log.push_back(l); })));
  EXPECT_TRUE(launcher.tried.empty());
  EXPECT_EQ(log.front(), "[Payment] refusing non-http(s) payment URL");
}

TEST(PaymentLaunchTest, TheWindowsLastResortKeepsTheAddressOneArgument) {
  // The ampersand and the blank must come through unchanged inside the second argument.
  EXPECT_EQ(rundll32PaymentArguments("https://pay.example/p?a=1&b=2 3"),
            (std::vector<std::string>{"url.dll,FileProtocolHandler", "https://pay.example/p?a=1&b=2 3"}));
}

}  // namespace
}  // namespace kq
