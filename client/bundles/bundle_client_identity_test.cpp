/*
 * Checks the identity clear against a scripted core, and the fetch loop's stop against captured
 * log lines. The recording core keeps what it is handed and answers with a preset code, so each
 * case can compare the returned value with what reached the core.
 */
#include "client/bundles/bundle_client_identity.h"

#include <gtest/gtest.h>

#include "tools/test_support/log_capture.h"

namespace kq {
namespace {

class RecordingCore : public BundleCoreCalls {
 public:
  bool hasBundleFunctions() const override { return complete; }
  void setSessionKeyGuarded(const std::string& keyHex) override { keys.push_back(keyHex); }
  std::int64_t setClientIdentity(const std::string& identityJson) override {
    identities.push_back(identityJson);
    return answer;
  }
  bool complete = true;
  std::int64_t answer = 0;
  std::vector<std::string> keys;
  std::vector<std::string> identities;
};

TEST(BundleClientIdentity, ClearingForgetsTheIdentityWhateverTheCoreOffers) {
  struct Case {
    bool complete;
    std::int64_t coreAnswer;
    std::int64_t result;
    std::vector<std::string> identities;
  };
  // With the group present the core's answer passes through, so 7 gives 7. Without it the result
  // is -2 and no identity is sent, yet the empty key and the single notification still happen.
  for (const Case& c : {Case{true, 0, 0, {"{}"}}, Case{true, 7, 7, {"{}"}}, Case{false, 0, -2, {}}}) {
    RecordingCore core;
    core.complete = c.complete;
    core.answer = c.coreAnswer;
    BundleClientIdentity identity{"hash", "a@example.org", "airport", "node"};
    int notified = 0;
    EXPECT_EQ(clearClientIdentity(identity, core, [&] { ++notified; }), c.result);
    EXPECT_EQ(identity, BundleClientIdentity{});
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(core.keys, std::vector<std::string>{""});
    EXPECT_EQ(core.identities, c.identities);
  }
}

TEST(BundleClientIdentity, StoppingTheFetchLoopLogsOnlyARunningOne) {
  test::LogCapture log;
  BundleFetchLoop loop;
  int cancelled = 0;
  loop.cancelTimer = [&] { ++cancelled; };
  // Stopping an idle loop returns at once and leaves the cancel in place for the second stop.
  loop.stop();
  EXPECT_EQ(log.count("[BundleFetcher] stopped"), 0u);
  EXPECT_EQ(cancelled, 0);

  loop.running = true;
  loop.consecutiveFailures = 3;
  loop.immediateFirstCycleScheduled = true;
  loop.counters = {9, 5, 4, 2, 1};
  loop.stop();
  EXPECT_FALSE(loop.running);
  EXPECT_EQ(cancelled, 1);
  EXPECT_EQ(loop.consecutiveFailures, 0);
  EXPECT_FALSE(loop.immediateFirstCycleScheduled);
  EXPECT_EQ(log.count("[BundleFetcher] stopped: attempts=9 success=5 fail=4 staged=2 activations=1"), 1u);
  // The line count stays at 1 because the previous stop cleared running.
  loop.stop();
  EXPECT_EQ(log.count("[BundleFetcher] stopped"), 1u);
}

}  // namespace
}  // namespace kq
