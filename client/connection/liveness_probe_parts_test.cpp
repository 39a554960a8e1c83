/*
 * Covers the parsing of egress traffic readings, their comparison, the traffic veto, breaker
 * evidence, labels, the retry rule for failed probes and the test-environment switch. Most tests
 * start from traffic() or snapshot(), which give a good reading, and change only what the case is
 * about. The environment switch is cached for the life of a process, so the tests that set the
 * variable do it in death-test children and report through the exit code.
 */
#include "client/connection/liveness_probe_parts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// The baseline that parse() accepts for session "sess"; tests overwrite single keys to make
// variants.
Json traffic() {
  return Json{{"schema_version", 1},
              {"scope_id", "1234"},
              {"outbound_tag", "p0"},
              {"connection_session_id", "sess"},
              {"download_bytes", 100},
              {"breaker", {{"healthy", true}, {"consecutive_failures", 0}}}};
}

// The parameters run bytes, failures, healthy, scope, but the struct holds healthy before
// failures, so the order changes in the initialiser. The defaults give a healthy reading with no
// streak in scope "1".
EgressScopeSnapshot snapshot(std::int64_t bytes, std::optional<std::int64_t> failures = std::nullopt,
                             std::optional<bool> healthy = true, std::string scope = "1") {
  return EgressScopeSnapshot{std::move(scope), "p0", "sess", bytes, healthy, failures};
}

TEST(EgressScopeSnapshotTest, ReadsAWellFormedObject) {
  const auto parsed = EgressScopeSnapshot::parse(traffic(), "sess");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (EgressScopeSnapshot{"1234", "p0", "sess", 100, true, 0}));
  Json proxy = traffic();
  proxy["outbound_tag"] = "proxy";
  // A text for the health flag and a negative streak are both malformed. The reading is still
  // accepted, with the two values left empty.
  proxy["breaker"] = {{"healthy", "no"}, {"consecutive_failures", -1}};
  const auto other = EgressScopeSnapshot::parse(proxy, "sess");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->outboundTag, "proxy");
  EXPECT_FALSE(other->breakerHealthy);
  EXPECT_FALSE(other->breakerConsecutiveFailures);
}

TEST(EgressScopeSnapshotTest, RejectsObjectsThatAreNotAReadingOfTheExpectedSession) {
  struct Case {
    std::string name;
    std::string key;
    Json value;
  };
  // Each case spoils one key. The 21-digit scope is one digit over the limit, 5.0 is whole but
  // stored as a floating number, and nullptr puts a JSON null in place of the tag.
  const std::vector<Case> cases = {
      {"leading zero scope", "scope_id", "0123"},
      {"scope not a text", "scope_id", 123},
      {"scope of 21 digits", "scope_id", "123456789012345678901"},
      {"empty scope", "scope_id", ""},
      {"download -1", "download_bytes", -1},
      {"download as text", "download_bytes", "5"},
      {"download as double", "download_bytes", 5.0},
      {"wrong tag", "outbound_tag", "p2"},
      {"tag missing", "outbound_tag", nullptr},
      {"other session", "connection_session_id", "sess-2"},
      {"schema 2", "schema_version", 2},
      {"schema as text", "schema_version", "1"},
  };
  for (const auto& c : cases) {
    // A fresh object for each case, so an earlier bad value cannot cause a later refusal.
    Json object = traffic();
    object[c.key] = c.value;
    EXPECT_FALSE(EgressScopeSnapshot::parse(object, "sess")) << c.name;
  }
  // The unchanged object parses, which shows that the refusals above come from the changed key
  // alone.
  EXPECT_TRUE(EgressScopeSnapshot::parse(traffic(), "sess"));
  EXPECT_FALSE(EgressScopeSnapshot::parse(Json::array(), "sess"));
  EXPECT_FALSE(EgressScopeSnapshot::parse(traffic(), "other"));
}

TEST(EgressScopeSnapshotTest, ScopeAndAdvanceCompareIdentityAndBytes) {
  const auto a = snapshot(100);
  EXPECT_TRUE(snapshot(101).advancedSince(a));
  EXPECT_FALSE(snapshot(100).advancedSince(a));
  // 500 bytes exceed 100, but the scope is "2" and not "1", so the counters are not comparable.
  EXPECT_FALSE(snapshot(500, std::nullopt, true, "2").advancedSince(a));
  EXPECT_FALSE(snapshot(500).advancedSince(std::nullopt));
  EXPECT_FALSE(a.sameScope(std::nullopt));
}

TEST(LivenessProbePartsTest, TrafficVetoNeedsMovedTrafficAHealthyBreakerAndFewerThanTenVetoes) {
  const auto before = snapshot(100);
  EXPECT_TRUE(trafficVeto(0, snapshot(200), before));
  // The edge of the limit: with 9 earlier vetoes the tenth is still granted, and with 10 it is
  // refused.
  EXPECT_TRUE(trafficVeto(9, snapshot(200), before));
  EXPECT_FALSE(trafficVeto(10, snapshot(200), before));
  EXPECT_FALSE(trafficVeto(0, snapshot(200, 3, false), before));
  // Only a breaker known to be unhealthy blocks the veto; the streak of 3 plays no part in it.
  EXPECT_TRUE(trafficVeto(0, snapshot(200, 3, std::nullopt), before));
  EXPECT_FALSE(trafficVeto(0, snapshot(100), before));
  EXPECT_FALSE(trafficVeto(0, std::nullopt, before));
}

TEST(LivenessProbePartsTest, BreakerEvidenceFollowsTheFailureStreaks) {
  struct Case {
    std::string name;
    std::optional<EgressScopeSnapshot> current, previous, baseline;
    BreakerEvidence expected;
  };
  // In "fell from baseline to previous" the streak stays at 4 across the probe, and the drop from
  // 6 decides. In "other scope" the 5 is ignored, so the current streak of 2 stands alone and
  // counts as failing.
  const std::vector<Case> cases = {
      {"no reading", std::nullopt, snapshot(1, 5), std::nullopt, BreakerEvidence::unknown},
      {"no streak, unhealthy", snapshot(1, std::nullopt, false), std::nullopt, std::nullopt, BreakerEvidence::failing},
      {"no streak, healthy", snapshot(1, std::nullopt, true), std::nullopt, std::nullopt, BreakerEvidence::unknown},
      {"fell since previous", snapshot(1, 2), snapshot(1, 5), std::nullopt, BreakerEvidence::succeeding},
      {"fell from baseline to previous", snapshot(1, 4), snapshot(1, 4), snapshot(1, 6), BreakerEvidence::succeeding},
      {"fell since baseline", snapshot(1, 2), std::nullopt, snapshot(1, 3), BreakerEvidence::succeeding},
      {"nothing comparable", snapshot(1, 2), std::nullopt, std::nullopt, BreakerEvidence::failing},
      {"other scope", snapshot(1, 2), snapshot(1, 5, true, "9"), std::nullopt, BreakerEvidence::failing},
      {"previous without streak", snapshot(1, 2), snapshot(1, std::nullopt), std::nullopt, BreakerEvidence::failing},
      {"streak 0", snapshot(1, 0), std::nullopt, std::nullopt, BreakerEvidence::unknown},
      {"streak rose", snapshot(1, 6), snapshot(1, 5), snapshot(1, 5), BreakerEvidence::failing},
  };
  for (const auto& c : cases) EXPECT_EQ(breakerEvidence(c.current, c.previous, c.baseline), c.expected) << c.name;
}

TEST(LivenessProbePartsTest, LabelsNameTheBreakerAndTheProbeStatus) {
  EXPECT_EQ(breakerLabel(std::nullopt), "unknown");
  EXPECT_EQ(breakerLabel(snapshot(1, 3, std::nullopt)), "unknown");
  EXPECT_EQ(breakerLabel(snapshot(1, 0, true)), "closed_0");
  EXPECT_EQ(breakerLabel(snapshot(1, std::nullopt, false)), "open_na");
  // The ok label drops its detail, while the failed and unavailable labels append theirs. The
  // elapsed time appears in none of them.
  EXPECT_EQ(probeStatusLabel({TunnelProbeResult::ok, "status_204", 12}), "ok");
  EXPECT_EQ(probeStatusLabel({TunnelProbeResult::failed, "gateway_502", 12}), "failed_gateway_502");
  EXPECT_EQ(probeStatusLabel({TunnelProbeResult::unavailable, "no_port", std::nullopt}), "unavailable_no_port");
  EXPECT_EQ(probeStatusLabel(testEnvironmentProbeOutcome()), "unavailable_test_env");
  EXPECT_FALSE(testEnvironmentProbeOutcome().elapsedMs);
}

TEST(LivenessProbePartsTest, OnlyFailuresBeforeTheNodeAnsweredCountAsDefinitive) {
  struct Case {
    LivenessProbeOutcome verdict;
    bool retryable;
  };
  // The last field is the failure stage. The reason alone does not settle the answer:
  // transport_failed is final at dial or tls_handshake but retryable at first_byte. Dial itself
  // becomes retryable in the inconclusive case, where the second flag is set.
  const std::vector<Case> cases = {
      {{true, false, std::nullopt, 80, std::nullopt}, false},
      {{false, true, "probe_inconclusive", std::nullopt, "dial"}, true},
      {{false, false, "transport_failed", std::nullopt, std::nullopt}, false},
      {{false, false, "config", std::nullopt, "build"}, false},
      {{false, false, "transport_failed", std::nullopt, "dial"}, false},
      {{false, false, "transport_failed", std::nullopt, "tls_handshake"}, false},
      {{false, false, "transport_failed", std::nullopt, "proxy_connect"}, false},
      {{false, false, "transport_failed", std::nullopt, "tunnel_closed"}, false},
      {{false, false, "transport_failed", std::nullopt, "first_byte"}, true},
      {{false, false, "unknown", std::nullopt, "http_status"}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isRetryableProbeFailure(c.verdict), c.retryable) << c.verdict.failureStage.value_or("-");
}

// In a child process of its own, so that the first read of the variable is this test's.
TEST(LivenessProbePartsDeathTest, TheTestEnvironmentIsReadOnceFromPlomtarTest) {
  // This style starts the test binary anew for the child, so a value cached earlier in this
  // process is not inherited as it would be by a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit code 0 needs both reads to be true, although the variable has changed in between.
  EXPECT_EXIT(
      {
        ::setenv("PLOMTAR_TEST", "true", 1);
        const bool first = isTestEnvironment();
        ::setenv("PLOMTAR_TEST", "false", 1);
        std::exit(first && isTestEnvironment() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // Needs a second child, since the first one has already cached its answer. The exit codes are
  // swapped because false is the expected result here.
  EXPECT_EXIT(
      {
        ::setenv("PLOMTAR_TEST", "TRUE", 1);
        std::exit(isTestEnvironment() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LivenessProbePartsDeathTest, TheInTunnelProbeIsDecidedAtOnceInTheTestEnvironment) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // isReady() is asked before the wait, so a probe that suspends fails the test even if it would
  // later give the same outcome.
  EXPECT_EXIT(
      {
        ::setenv("PLOMTAR_TEST", "true", 1);
        auto probe = runInTunnelLivenessProbe(21081);
        std::exit(probe.isReady() && test::waitFor(std::move(probe)) == testEnvironmentProbeOutcome() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // Outside it, the probe itself runs: without a port it is unavailable before any attempt.
  const TunnelProbeOutcome noPort = test::waitFor(runInTunnelLivenessProbe(std::nullopt));
  // This part runs in the parent, which the children's setenv calls do not reach; it needs a run
  // where PLOMTAR_TEST is not "true".
  EXPECT_EQ(probeStatusLabel(noPort), "unavailable_no_port");
  EXPECT_FALSE(noPort.elapsedMs);
}

}  // namespace
}  // namespace kq
