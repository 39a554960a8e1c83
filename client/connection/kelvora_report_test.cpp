/*
 * Checks the folding of arms into samples with a table of inputs and expected JSON, and the report
 * loop on a fake clock. The loop tests replace the random source, so every delay is known in
 * advance, and then advance the clock and look at when reports ran and what the loop's state is.
 * LoopFixture serves the tests whose reports end at once; those with a report that sleeps or
 * throws build their own loop.
 */
#include "client/connection/kelvora_report.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

using namespace std::chrono_literals;

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// The figures are Json rather than numbers so that a case can pass texts, nulls and fractions as a
// status might hold them.
Json arm(const std::string& relay, Json successes, Json failures, Json latency = nullptr, Json selected = false) {
  return Json{{"relay_id", relay},
              {"successes", std::move(successes)},
              {"failures", std::move(failures)},
              {"avg_latency_ms", std::move(latency)},
              {"selected", std::move(selected)}};
}

TEST(KelvoraSamplesTest, ArmsFoldIntoOneSamplePerRelay) {
  struct Case {
    std::string name;
    std::vector<Json> arms;
    Json samples;
  };
  // In the first case the latency is (9 x 100 + 1 x 300) / 10 = 120 and the loss 1 in 10, or
  // 100000 ppm. In the tolerant case "b" has 2 + 1 successes and 0 + 1 failures, since 0.9 is cut
  // to 0, so its loss is 1 in 4, or 250000 ppm.
  const std::vector<Case> cases = {
      {"weighted latency and loss",
       {arm("r1", 9, 0, 100), arm("r1", 0, 1, 300, true)},
       Json::parse(R"([{"relay_id":"r1","success":true,"rtt_ms":120,"loss_ppm":100000,"selected":true}])")},
      {"as many failures as successes",
       {arm("r", 3, 3, 50)},
       Json::parse(R"([{"relay_id":"r","success":true,"rtt_ms":50,"loss_ppm":500000,"selected":false}])")},
      {"more failures than successes",
       {arm("r", 2, 3)},
       Json::parse(R"([{"relay_id":"r","success":false,"loss_ppm":600000,"selected":false}])")},
      {"zero-attempt arm skipped",
       {arm("idle", 0, 0, 80, true), arm("r", 1, 0, "40.4")},
       Json::parse(R"([{"relay_id":"r","success":true,"rtt_ms":40,"loss_ppm":0,"selected":false}])")},
      {"arms without latency give no rtt",
       {arm("r", 4, 0, 0), arm("r", 1, 0, "n/a"), arm("r", 1, 0, -5)},
       Json::parse(R"([{"relay_id":"r","success":true,"loss_ppm":0,"selected":false}])")},
      {"relays in first-seen order, tolerant counts",
       {arm("b", "2", 0.9), arm(" a ", 1.7, "1"), arm("b", 1, 1)},
       Json::parse(R"([{"relay_id":"b","success":true,"loss_ppm":250000,"selected":false},)"
                   R"({"relay_id":"a","success":true,"loss_ppm":500000,"selected":false}])")},
      {"malformed arms skipped one by one",
       {Json{{"relay_id", 5}, {"successes", 1}}, arm("", 1, 0), arm("r", "x", nullptr), arm("r", 1, 0, nullptr, "true")},
       Json::parse(R"([{"relay_id":"r","success":true,"loss_ppm":0,"selected":false}])")},
      {"negative counts are no attempts",
       {arm("r", 5, -3)},
       Json::parse(R"([{"relay_id":"r","success":true,"loss_ppm":0,"selected":false}])")},
  };
  // ordered_json compares objects with their key order, so the expected texts also fix the order
  // in which toSample writes its keys.
  for (const auto& c : cases) EXPECT_EQ(kelvoraSamples(c.arms), c.samples) << c.name;
}

TEST(KelvoraSamplesTest, ArmsComeFromTheStatusOrItsRuntime) {
  const Json a = arm("r", 1, 0);
  EXPECT_EQ(kelvoraArms(Json{{"arms", {a, 7, "x"}}}), std::vector<Json>{a});
  EXPECT_EQ(kelvoraArms(Json{{"arms", "none"}, {"runtime", {{"arms", {a}}}}}), std::vector<Json>{a});
  // Json::array forces a list here; plain braces around pairs that start with a string make an
  // object, as the next check uses on purpose.
  EXPECT_EQ(kelvoraArms(Json{{"runtime", {{"arms", Json::array({Json{{"relay_id", "r"}}})}}}}).size(), 1u);
  EXPECT_TRUE(kelvoraArms(Json{{"arms", {{"relay_id", "r"}}}}).empty());  // a map, not a list
  EXPECT_TRUE(kelvoraArms(Json{{"runtime", "x"}}).empty());
  EXPECT_TRUE(kelvoraArms(Json::array()).empty());
}

TEST(KelvoraSamplesTest, ARelayWithoutAttemptsHasNoSample) { EXPECT_FALSE(KelvoraRelayStats{.relayId = "r"}.toSample()); }

// A report loop on fake time whose reports answer from a script and whose random source gives
// the largest value allowed (so each drawn delay is its bound) and notes each bound it was asked.
struct LoopFixture {
  test::FakeClock clock;
  std::vector<bool> answers;
  std::vector<std::chrono::steady_clock::time_point> reportTimes;
  std::vector<std::chrono::microseconds> bounds;
  // The loop keeps a reference to the clock and its callbacks use the other members, so it is
  // declared last: built after them and destroyed before them.
  KelvoraReportLoop loop{KelvoraReportLoopSetup{
      &clock,
      [this](std::uint64_t max) {
        // The bound arrives as a count of microseconds, so 60 s is noted as 60,000,000.
        bounds.emplace_back(static_cast<std::int64_t>(max));
        return max;
      },
      [this]() -> QCoro::Task<bool> {
        reportTimes.push_back(clock.monotonicNow());
        // Reports beyond the end of the script succeed.
        const bool ok = reportTimes.size() <= answers.size() ? answers[reportTimes.size() - 1] : true;
        co_return ok;
      }}};

  // Each gap is measured from the report before it, the first one from the time passed in.
  std::vector<std::chrono::seconds> gaps(std::chrono::steady_clock::time_point from) const {
    std::vector<std::chrono::seconds> out;
    for (auto t : reportTimes) {
      out.push_back(std::chrono::duration_cast<std::chrono::seconds>(t - from));
      from = t;
    }
    return out;
  }
};

TEST(KelvoraReportLoopTest, FailuresBackOffWithJitterAndOneSuccessReturnsToTheInterval) {
  LoopFixture f;
  // The four failures bring the count to 1, 2, 3 and again 3, which is why the 600 s wait comes
  // twice.
  f.answers = {false, false, false, false, true, true};
  const auto start = f.clock.monotonicNow();
  f.loop.start(true);
  // One call covers all seven waits, although each timer after the first is set by a report that
  // runs during the advance.
  f.clock.advance(60s + 120s + 240s + 600s + 600s + 60s + 60s);
  EXPECT_EQ(f.gaps(start), (std::vector<std::chrono::seconds>{60s, 120s, 240s, 600s, 600s, 60s, 60s}));
  // Initial jitter, then the bounds of the four failures; the intervals after a success are exact.
  EXPECT_EQ(f.bounds, (std::vector<std::chrono::microseconds>{60s, 120s, 240s, 600s, 600s}));
  EXPECT_EQ(f.loop.relayProbeAttempts(), 0);
}

TEST(KelvoraReportLoopTest, SeededDrawsStayWithinTheirBounds) {
  test::FakeClock clock;
  const RandomSource random = makeRandomSource(42);
  for (int i = 0; i < 200; ++i) {
    const auto d = randomJitter(600s, random);
    EXPECT_GE(d.count(), 0);
    EXPECT_LE(d, 600s);
  }
  // A bound of zero has to give zero.
  EXPECT_EQ(randomJitter(0s, random), 0s);
  // The same seed draws the same delays.
  EXPECT_EQ(randomJitter(600s, makeRandomSource(7)), randomJitter(600s, makeRandomSource(7)));
}

TEST(KelvoraReportLoopTest, ALoopStartedWithoutTheEntryPointsOrResetDoesNothing) {
  LoopFixture f;
  // Without the entry points no timer is set, so even an hour brings no report.
  f.loop.start(false);
  EXPECT_FALSE(f.loop.relayProbeArmed());
  f.clock.advance(1h);
  EXPECT_TRUE(f.reportTimes.empty());

  f.loop.start(true);
  f.loop.setEntryQualityReportRunning(true);
  // Kept to show that reset raises the generation, which is what makes older timers and reports
  // give up.
  const int generation = f.loop.relayProbeGeneration();
  f.loop.reset();
  EXPECT_GT(f.loop.relayProbeGeneration(), generation);
  EXPECT_FALSE(f.loop.relayProbeArmed());
  EXPECT_FALSE(f.loop.relayProbeTimerActive());
  EXPECT_FALSE(f.loop.entryQualityReportRunning());
  f.clock.advance(1h);
  EXPECT_TRUE(f.reportTimes.empty());
}

TEST(KelvoraReportLoopTest, AReportThatEndsAfterAResetSchedulesNothing) {
  test::FakeClock clock;
  int reports = 0;
  KelvoraReportLoop loop({&clock, [](std::uint64_t) { return 0; }, [&]() -> QCoro::Task<bool> {
                            ++reports;
                            co_await clock.sleep(30s);
                            co_return false;
                          }});
  loop.start(true);
  clock.advance(1s);  // the first report starts at once (jitter 0) and waits
  ASSERT_EQ(reports, 1);
  loop.reset();
  loop.start(true);  // a new loop; the old report must not count against it
  // The first report, begun before the reset, ends during this advance and returns false. Had it
  // been counted, the attempts would be 1; its generation is old, so it changes nothing. The
  // second report is still asleep.
  clock.advance(29s);
  EXPECT_EQ(loop.relayProbeAttempts(), 0);
  EXPECT_EQ(reports, 2);
  // Let the waiting report end, so no suspended report outlives the clock.
  loop.reset();
  clock.advance(30s);
}

TEST(KelvoraReportLoopTest, AReportThatThrowsCountsAsFailed) {
  test::FakeClock clock;
  KelvoraReportLoop loop({&clock, [](std::uint64_t max) { return max; }, []() -> QCoro::Task<bool> {
                            // The co_return below is never reached but makes the lambda a
                            // coroutine, so the exception is held in the task and comes out at the
                            // co_await in runReport.
                            throw std::runtime_error("panel down");
                            co_return true;
                          }});
  loop.start(true);
  clock.advance(60s);
  EXPECT_EQ(loop.relayProbeAttempts(), 1);
  // The loop goes on after the exception: the next report is already timed.
  EXPECT_TRUE(loop.relayProbeTimerActive());
}

}  // namespace
}  // namespace kq
