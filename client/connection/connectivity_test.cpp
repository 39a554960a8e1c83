/*
 * Checks the two pure condensing steps with tables of inputs, then the system provider on whatever
 * machine runs the test, and last the watch helper against a scripted provider. The scripted one
 * lets the test set results, trigger changes and switch on failures, so those outcomes do not
 * depend on the host's network.
 */
#include "client/connection/connectivity.h"

#include <gtest/gtest.h>

#include "client/connection/testing/scripted_connectivity.h"

namespace kq {
namespace {

using R = ConnectivityResult;

TEST(NetworkTypeLabelTest, CondensesTheResults) {
  struct Case {
    std::vector<R> results;
    const char* label;
  };
  const Case cases[] = {
      {{R::vpn}, "other"},
      {{R::none}, "none"},
      {{}, "none"},
      {{R::wifi, R::vpn}, "wifi"},
      {{R::bluetooth}, "other"},
      {{R::ethernet, R::mobile}, "ethernet"},
      {{R::mobile, R::wifi}, "wifi"},
      {{R::mobile}, "cellular"},
      {{R::vpn, R::none}, "other"},
      {{R::none, R::other}, "other"},
      {{R::other}, "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(networkTypeLabel(c.results), c.label) << c.label;
}

TEST(ConnectivityResultsTest, VpnComesFirstAndOfflineIsNone) {
  using L = LinkReachability;
  using M = LinkMedium;
  struct Case {
    L reachability;
    M medium;
    bool vpn;
    std::vector<R> results;
  };
  const Case cases[] = {
      {L::connected, M::wifi, false, {R::wifi}},
      {L::connected, M::ethernet, true, {R::vpn, R::ethernet}},
      {L::unknown, M::cellular, false, {R::mobile}},
      {L::connected, M::bluetooth, false, {R::bluetooth}},
      {L::connected, M::unknown, false, {R::other}},
      {L::connected, M::unknown, true, {R::vpn}},
      {L::disconnected, M::wifi, false, {R::none}},
      {L::disconnected, M::unknown, true, {R::vpn, R::none}},
  };
  // Vector equality also compares order, so {vpn, none} fails if none is put first.
  for (const auto& c : cases) EXPECT_EQ(connectivityResultsOf(c.reachability, c.medium, c.vpn), c.results);

  for (const char* name : {"tun0", "wg0", "ppp1"}) EXPECT_TRUE(isVpnInterfaceName(name)) << name;
  // "utun" contains "tun" but does not start with it, which pins the check to the prefix.
  for (const char* name : {"eth0", "wlan0", "lo", "utun"}) EXPECT_FALSE(isVpnInterfaceName(name)) << name;
}

// The machine's own state: either results (never empty) or the failure callers treat as unknown.
TEST(ConnectivityTest, TheSystemProviderAnswersOrFails) {
  try {
    EXPECT_FALSE(Connectivity::system().checkConnectivity().empty());
  } catch (const std::exception& e) {
    // Without a usable backend the check must fail with this message; an exception with another
    // text fails the test.
    EXPECT_NE(std::string(e.what()).find("connectivity state is not available"), std::string::npos) << e.what();
  }
}

TEST(WatchConnectivityTest, ReportsEachChangeWithItsResultsAndFailuresAsErrors) {
  test::ScriptedConnectivity links;
  std::vector<std::vector<R>> seen;
  std::vector<std::string> errors;
  {
    Subscription watching = watchConnectivity(
        links, [&](std::vector<R> results) { seen.push_back(std::move(results)); },
        [&](const std::string& error) { errors.push_back(error); });
    links.results = {R::ethernet};
    links.change();
    // The earlier results stay set, so an unchanged seen list shows that a failed check passes on
    // no old results.
    links.fail = true;
    links.change();
    EXPECT_EQ(seen, (std::vector<std::vector<R>>{{R::ethernet}}));
    EXPECT_EQ(errors, std::vector<std::string>{"no platform answer"});
  }
  // Dropping the subscription stops the reports.
  EXPECT_EQ(links.watchers(), 0u);

  // Now watching itself fails: the error arrives during the call, without any change() being
  // triggered, and the results callback must not run.
  links.reportsChanges = false;
  Subscription none = watchConnectivity(links, [&](std::vector<R>) { ADD_FAILURE(); },
                                        [&](const std::string& error) { errors.push_back(error); });
  EXPECT_EQ(errors.back(), "no change reports");
}

}  // namespace
}  // namespace kq
