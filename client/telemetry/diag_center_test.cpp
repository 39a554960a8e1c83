/*
 * Covers the classification rules, the repeat counter, the holding of early occurrences, the
 * offline exception and the wiring to a real trail and marker. A fake clock moves the repeat
 * window by hand. The fixture replaces the uploader with a vector and a counter, which stay
 * untouched until a test calls attach(), so both the held and the attached state can be examined.
 * The last test builds its own center because it needs a marker that writes to a temporary
 * directory.
 */
#include "client/telemetry/diag_center.h"

#include <gtest/gtest.h>

#include "client/foundation/platform/atomic_file.h"
#include "client/telemetry/diag_ring_log.h"
#include "client/telemetry/running_marker.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/log_capture.h"
#include "tools/test_support/temp_dir.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using T = DiagTrigger;

TEST(DiagCenterClassify, FirstMatchingRuleWins) {
  struct Case {
    std::optional<std::string> code;
    std::optional<std::string> context;
    std::optional<T> trigger;
  };
  // Rows where two rules could match fix the order: KQ-C206 loses to "previous-crash", and KQ-C605
  // beats "connect-start". "startupx" shows a plain prefix test, and "Connect-start" shows that
  // case counts.
  const Case cases[] = {
      {"KQ-C207", "previous-killed", T::previousKilled},
      {"KQ-C206", "previous-crash", T::previousCrash},
      {std::nullopt, "ne-abnormal-exit", T::neAbnormalExit},
      {std::nullopt, "startup-timeout", T::activationFailed},
      {std::nullopt, "startupx", T::activationFailed},
      {std::nullopt, "bootstrap", T::activationFailed},
      {std::nullopt, "airport-config-refresh", T::activationFailed},
      {std::nullopt, "rule-subscription-refresh", T::ruleLoadFailed},
      {"KQ-C605", "connect-start", T::ruleLoadFailed},
      {"KQ-C605", std::nullopt, T::ruleLoadFailed},
      {"KQ-C201", "connect-start", T::connectFailed},
      {std::nullopt, "connect", T::connectFailed},
      {std::nullopt, "connect-entitlement", std::nullopt},
      {std::nullopt, "tunnel_cleanup_failure", T::connectFailed},
      {std::nullopt, "Connect-start", std::nullopt},
      {"KQ-C201", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DiagCenter::classifyTrigger(c.code, c.context), c.trigger)
        << c.code.value_or("-") << " " << c.context.value_or("-");
}

class DiagCenterTest : public ::testing::Test {
 protected:
  test::FakeClock clock;
  // The lambdas use rids and offline, which are initialised after center; that works because the
  // constructor stores the lambdas without calling them.
  DiagCenter center{{[this] { return "fresh" + std::to_string(++rids); }, [this] { return offline; }, nullptr}, clock};
  std::vector<DiagOccurrence> queued;
  int kicks = 0;
  int rids = 0;
  bool offline = false;
  void attach() {
    center.attach({[this](DiagOccurrence o) { queued.push_back(std::move(o)); }, [this] { ++kicks; }});
  }
};

TEST_F(DiagCenterTest, ThreeCountingFailuresInTenMinutesGiveOneTrigger) {
  const json sent{{"context", "connect-entitlement"}, {"code", "KQ-C301"}, {"rid_origin", "sent"}};
  EXPECT_FALSE(center.isRepeatedApiFailure(sent));
  clock.advance(300s);
  EXPECT_FALSE(center.isRepeatedApiFailure(sent));
  clock.advance(301s);  // the first has left the window
  // At 601 s the first failure is 601 s old and the second 301 s, so this one makes two; the next,
  // at the same time, makes three.
  EXPECT_FALSE(center.isRepeatedApiFailure(sent));
  EXPECT_EQ(center.isRepeatedApiFailure(sent), T::apiRepeatedFailure);
  EXPECT_FALSE(center.isRepeatedApiFailure(sent));  // counting starts again

  // The three records share a context but differ in code, so they are counted apart. The first has
  // neither a sent rid nor a counting prefix and gives no trigger even the third time.
  const json local{{"context", "user-info"}, {"code", "KQ-C301"}, {"rid_origin", "local"}};
  const json localApi{{"context", "user-info"}, {"code", "KQ-C901"}, {"rid_origin", "local"}};
  const json unknownHttp{{"context", "user-info"}, {"code", "HTTP-502"}};
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(center.isRepeatedApiFailure(local));
    EXPECT_FALSE(center.isRepeatedApiFailure(localApi));
    EXPECT_FALSE(center.isRepeatedApiFailure(unknownHttp));
  }
  EXPECT_FALSE(center.isRepeatedApiFailure(local));
  EXPECT_EQ(center.isRepeatedApiFailure(localApi), T::apiRepeatedFailure);
  EXPECT_EQ(center.isRepeatedApiFailure(unknownHttp), T::apiRepeatedFailure);
}

TEST_F(DiagCenterTest, OccurrencesAreHeldUntilAttachedAndTheSeventeenthIsDropped) {
  // Without an uploader the reports fill the hold; s16 is the one refused, since a full hold keeps
  // the earliest.
  for (int i = 0; i < 17; ++i) center.report(json{{"context", "connect-start"}, {"stage", "s" + std::to_string(i)}});
  EXPECT_EQ(center.pendingCount(), 16u);
  attach();
  ASSERT_EQ(queued.size(), 16u);
  EXPECT_EQ(queued.front().stage, "s0");
  EXPECT_EQ(queued.back().stage, "s15");
  EXPECT_EQ(kicks, 1);
  EXPECT_EQ(queued.front().code, "KQ-C000");
  ASSERT_EQ(queued.front().rids.size(), 1u);
  // The records carry no rid, so the environment's generator supplies one, starting at 1.
  EXPECT_EQ(queued.front().rids[0].rid, "fresh1");
  EXPECT_FALSE(queued.front().visible);

  // With the uploader attached, a report reaches queued at once, and a rid in the record is kept.
  center.report(json{{"context", "previous-killed"}, {"code", "KQ-C207"}, {"rid", "00112233445566ff"}, {"visible", true},
                     {"crash_id", "crash_1_0"}});
  ASSERT_EQ(queued.size(), 17u);
  EXPECT_EQ(queued.back().trigger, T::previousKilled);
  EXPECT_EQ(queued.back().rids[0].rid, "00112233445566ff");
  EXPECT_TRUE(queued.back().visible);
  EXPECT_EQ(queued.back().crashId, "crash_1_0");
  center.report(json{{"context", "connect-start"}, {"visible", "yes"}});  // only true counts as seen
  ASSERT_EQ(queued.size(), 18u);
  EXPECT_FALSE(queued.back().visible);
}

TEST_F(DiagCenterTest, AStaleLivenessRecoveryWhileOfflineGivesNoPack) {
  attach();
  offline = true;
  test::LogCapture log;
  center.report(json{{"context", "tunnel_stale_liveness_recovery"}});
  EXPECT_TRUE(queued.empty());
  EXPECT_EQ(log.count("[DiagCenter] connect_failed while offline: no pack"), 1u);
  offline = false;
  // The same record goes through once online, so the earlier drop leaves no lasting mark.
  center.report(json{{"context", "tunnel_stale_liveness_recovery"}});
  EXPECT_EQ(queued.size(), 1u);
}

TEST(DiagCenterHooks, TrailRecordsReachTheCenterAndConnectsKeepTheMarker) {
  test::TempDir dir;
  test::FakeClock clock;
  RunningMarker marker({[&] { return std::optional(dir.path()); }, [] { return json{{"boot_ms", 5}}; }, 9});
  DiagRingLog trail([] { return std::map<std::string, std::string>{}; });
  ASSERT_FALSE(marker.check(trail));
  // Empty functions are allowed in the environment because report() tests them before calling.
  DiagCenter center({{}, {}, &marker}, clock);
  center.wireErrorHooks(trail);
  recordErrorBreadcrumb(trail, {.context = "connect-start", .code = "KQ-C201", .kind = "connect_failed"});
  EXPECT_EQ(center.pendingCount(), 1u);
  trail.appendConnect(json{{"k", "connect"}, {"outcome", "connected"}});
  // The marker file is read back from disk, so the flag must be written by the time appendConnect
  // returns.
  EXPECT_EQ(json::parse(*readFileBytes(dir.path() / RunningMarker::kFileName))["tunnel"], true);
  trail.appendConnect(json{{"k", "connect"}, {"outcome", "failed"}});
  EXPECT_EQ(json::parse(*readFileBytes(dir.path() / RunningMarker::kFileName))["tunnel"], false);
}

}  // namespace
}  // namespace kq
