#include "client/lanes/core_ping.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "client/core/testing/fake_ping_hooks.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/log_capture.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr const char* kOutbound = R"({"tag":"p0","protocol":"vless"})";
constexpr const char* kAnswer =
    R"({"ok":true,"returned_ms":87,"cold_ms":120,"warm_ms":80,"target":"cp.test","target_label":"CP"})";

json answerMap() {
  return json::parse(R"({"ok":true,"returned_ms":87,"cold_ms":120,"warm_ms":80,"target":"cp.test",)"
                     R"("target_label":"CP","used_fallback_target":false,"used_cold_fallback":false})");
}

json plainMap(int ms) {
  json map = json::object();
  map["ok"] = true;
  map["returned_ms"] = ms;
  map["cold_ms"] = ms;
  map["warm_ms"] = nullptr;
  map["target"] = nullptr;
  map["target_label"] = nullptr;
  map["used_fallback_target"] = false;
  map["used_cold_fallback"] = true;
  return map;
}

class CorePingTest : public ::testing::Test {
 protected:
  // Pings on a worker thread and moves the fake clock one poll interval whenever it sleeps.
  std::optional<json> ping(std::uint32_t timeoutMs, std::function<bool()> cancel = {}) {
    std::optional<json> result;
    std::atomic<bool> done = false;
    std::thread worker([&] {
      result = pingOutbound(hooks_.library(), kOutbound, timeoutMs, cancel, clock_);
      done = true;
    });
    while (!done) {
      if (clock_.waitForSleeper()) clock_.advance(kPingPollInterval);
    }
    worker.join();
    return result;
  }
  std::chrono::milliseconds fakeElapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.monotonicNow() - start_);
  }
  // Every started task forgotten once, every text released once, nothing touched after.
  void expectBalanced() const {
    EXPECT_EQ(hooks_.count("forgotten"), hooks_.count("started"));
    EXPECT_EQ(hooks_.count("forget_errors"), 0);
    EXPECT_EQ(hooks_.count("late_calls"), 0);
    EXPECT_EQ(hooks_.count("texts_released"), hooks_.count("texts_given"));
    EXPECT_EQ(hooks_.count("texts_outstanding"), 0);
  }

  test::FakePingHooks hooks_;
  test::FakeClock clock_;
  std::chrono::steady_clock::time_point start_ = clock_.monotonicNow();
};

TEST_F(CorePingTest, TheAsynchronousPingPollsEveryIntervalUntilTheAnswer) {
  hooks_.script(true, 2, kAnswer, kAnswer);
  EXPECT_EQ(ping(5000), answerMap());
  EXPECT_EQ(hooks_.count("started"), 1);
  EXPECT_EQ(hooks_.count("polled"), 3);
  EXPECT_EQ(fakeElapsed(), 2 * kPingPollInterval);
  EXPECT_EQ(hooks_.count("cancelled"), 0);
  EXPECT_EQ(hooks_.count("texts_given"), 1);
  EXPECT_EQ(hooks_.lastTimeoutMs(), 5000u);
  // The answer came: neither fallback is asked.
  EXPECT_EQ(hooks_.count("extended"), 0);
  EXPECT_EQ(hooks_.count("plain"), 0);
  expectBalanced();
}

TEST_F(CorePingTest, AtTheDeadlineItPollsOnceMoreThenCancelsAndForgetsTheTask) {
  hooks_.script(true, -1, kAnswer, kAnswer);
  EXPECT_EQ(ping(200), std::nullopt);
  // The core's time-out plus the grace: 24 polls 50 ms apart, then the last one at 1200 ms.
  EXPECT_EQ(fakeElapsed(), 200ms + kPingDeadlineGrace);
  EXPECT_EQ(hooks_.count("polled"), 25);
  EXPECT_EQ(hooks_.count("cancelled"), 1);
  EXPECT_EQ(hooks_.count("forgotten"), 1);
  // A started task that timed out is not retried synchronously.
  EXPECT_EQ(hooks_.count("extended"), 0);
  EXPECT_EQ(hooks_.count("plain"), 0);
  expectBalanced();
}

TEST_F(CorePingTest, TheCancelCheckEndsTheLoopButTheLastPollStillCounts) {
  struct Case {
    const char* name;
    int pollsBeforeResult;
    bool answered;
  };
  for (const Case& c : {Case{"no answer: cancelled", -1, false}, Case{"answer in the last poll", 2, true}}) {
    hooks_.reset();
    hooks_.script(true, c.pollsBeforeResult, kAnswer, nullptr);
    int checks = 0;
    const auto result = ping(5000, [&checks] { return ++checks > 2; });
    EXPECT_EQ(checks, 3) << c.name;
    EXPECT_EQ(hooks_.count("polled"), 3) << c.name;  // two in the loop, one after it
    EXPECT_EQ(result, c.answered ? std::optional<json>(answerMap()) : std::nullopt) << c.name;
    EXPECT_EQ(hooks_.count("cancelled"), c.answered ? 0 : 1) << c.name;
    EXPECT_EQ(hooks_.count("forgotten"), 1) << c.name;
    expectBalanced();
  }
}

TEST_F(CorePingTest, AnUnreadableAsynchronousAnswerIsReleasedAndGivesNoneWithoutFallingBack) {
  for (const char* text : {"{not json", R"({"ok":"yes"})", R"({"ok":true,"returned_ms":-3})", "[]"}) {
    hooks_.reset();
    hooks_.script(true, 0, text, kAnswer);
    EXPECT_EQ(ping(5000), std::nullopt) << text;
    EXPECT_EQ(hooks_.count("texts_given"), 1) << text;
    EXPECT_EQ(hooks_.count("extended"), 0) << text;
    EXPECT_EQ(hooks_.count("plain"), 0) << text;
    expectBalanced();
  }
}

TEST_F(CorePingTest, WithoutAStartedTaskItFallsBackToTheExtendedThenThePlainPing) {
  struct Case {
    const char* name;
    const char* extended;
    std::int64_t plainMs;
    std::optional<json> expected;
    int plainCalls;
  };
  const std::vector<Case> cases = {
      {"extended answers", kAnswer, 42, answerMap(), 0},
      {"extended null: plain ping", nullptr, 42, plainMap(42), 1},
      {"extended unreadable: plain ping", "{not json", 0, plainMap(0), 1},
      {"plain ping fails", nullptr, -1, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    hooks_.reset();
    hooks_.script(false, 0, kAnswer, c.extended, c.plainMs);
    EXPECT_EQ(ping(3000), c.expected) << c.name;
    EXPECT_EQ(hooks_.count("started"), 0) << c.name;  // asked, refused: nothing to forget
    EXPECT_EQ(hooks_.count("extended"), 1) << c.name;
    EXPECT_EQ(hooks_.count("plain"), c.plainCalls) << c.name;
    EXPECT_EQ(hooks_.lastTimeoutMs(), 3000u) << c.name;
    expectBalanced();
  }
}

TEST_F(CorePingTest, ACoreWithoutTheAsynchronousGroupIsAskedWithThePlainPing) {
  EXPECT_TRUE(AsyncPingBinding::bind(hooks_.library()));
  const NativeLibrary older = NativeLibrary::open(test::fakeCorePath("required"));
  EXPECT_FALSE(AsyncPingBinding::bind(older));
  EXPECT_EQ(pingOutbound(older, kOutbound, 1000, {}, clock_), plainMap(42));
}

TEST_F(CorePingTest, TheWorkerOpensTheCoreByItsAbsolutePathOnly) {
  hooks_.script(true, 0, kAnswer, nullptr);
  EXPECT_EQ(test::waitFor(pingOutboundInWorker(test::FakeHealthHooks::path(), kOutbound, 5000)), answerMap());
  EXPECT_EQ(hooks_.count("started"), 1);
  expectBalanced();

  // A file that does not open is an error like any other.
  EXPECT_EQ(test::waitFor(pingOutboundInWorker(std::filesystem::path("/nonexistent/libzuvavoroz.so"), kOutbound, 5000)),
            std::nullopt);

  test::LogCapture log;
  const std::vector<std::optional<std::filesystem::path>> unverified = {std::nullopt,
                                                                        std::filesystem::path("libzuvavoroz.so")};
  for (const auto& path : unverified) {
    auto task = pingOutboundInWorker(path, kOutbound, 5000);
    EXPECT_TRUE(task.isReady());  // decided at once, no worker
    EXPECT_EQ(test::waitFor(std::move(task)), std::nullopt);
  }
  EXPECT_EQ(log.count("[CorePing] No verified core path; the ping is skipped"), 2u);
  EXPECT_EQ(hooks_.count("started"), 1);
  EXPECT_EQ(hooks_.count("plain"), 0);
}

}  // namespace
}  // namespace kq
