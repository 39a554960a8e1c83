// The status tick's traffic rates: deltas over the elapsed time, the re-anchored baseline of a
// counter that ran backwards, and the samples that must read zero.
#include <gtest/gtest.h>

#include "client/connection/testing/mird_core_fixture.h"

namespace kq {
namespace {

using namespace std::chrono_literals;
using Rates = MirdCore::TrafficRates;

class MirdCoreTrafficTest : public test::MirdCoreFixture {};

TEST_F(MirdCoreTrafficTest, RatesOverTheElapsedTimeWithRollbackAndZeroIntervals) {
  MirdCore& mird = make("none");
  constexpr std::int64_t MiB = 1048576;
  struct Step {
    std::chrono::milliseconds after;
    std::int64_t up;
    std::int64_t down;
    Rates rates;
    bool rollbackLine;
  };
  const Step steps[] = {
      {0ms, 0, 5'000'000, {0, 0}, false},                          // the first sample anchors
      {2000ms, MiB, 5'000'000 + 4 * MiB, {2.0, 0.5}, false},       // 4 MiB down, 1 MiB up in 2 s
      {0ms, 9 * MiB, 9 * MiB, {0, 0}, false},                      // the same instant: no rate, baseline kept
      {500ms, MiB + MiB / 2, 5'000'000 + 5 * MiB, {2.0, 1.0}, false},  // measured from the kept baseline
      {1000ms, MiB + MiB / 2, 1'000, {0, 0}, true},                // 5 MB down to 1 000: the core restarted
      {1000ms, MiB + MiB / 2, 1'000 + MiB, {1.0, 0}, false},       // measured from 1 000
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << step.up << "/" << step.down);
    lines.clear();
    clock.advance(step.after);
    EXPECT_EQ(mird.sampleTrafficCounters(step.up, step.down), step.rates);
    EXPECT_EQ(logged("[MirdCore] traffic counter rollback detected (deltaUp="), step.rollbackLine ? 1u : 0u);
  }
  ASSERT_EQ(mird.session.lastDownloadTotal, 1'000 + MiB);

  // A wall clock set back does not freeze the rates.
  clock.setNow(clock.now() - 1h);
  clock.advance(1000ms);
  EXPECT_EQ(mird.sampleTrafficCounters(MiB + MiB / 2, 1'000 + 2 * MiB), (Rates{1.0, 0}));
}

TEST_F(MirdCoreTrafficTest, TheRollbackLineNamesBothDeltas) {
  MirdCore& mird = make("none");
  mird.sampleTrafficCounters(100, 5'000'000);
  clock.advance(1s);
  EXPECT_EQ(mird.sampleTrafficCounters(200, 1'000), (Rates{0, 0}));
  EXPECT_EQ(logged("[MirdCore] traffic counter rollback detected (deltaUp=100, deltaDown=-4999000) — re-anchoring baseline"),
            1u);
  EXPECT_EQ(mird.session.lastUploadTotal, 200);
  EXPECT_EQ(mird.session.lastDownloadTotal, 1'000);
}

TEST_F(MirdCoreTrafficTest, SamplesReadTheCoreOnlyForARunningSessionAndTheFinalisationDropsTheBaseline) {
  MirdCore& none = make("none");
  none.session.isRunning = true;
  EXPECT_EQ(none.sampleTrafficRates(), (Rates{0, 0}));
  EXPECT_FALSE(none.session.lastTrafficSampleAt);

  MirdCore& mird = make();  // the scripted core's counters stand at 111 up, 222 down
  EXPECT_EQ(mird.sampleTrafficRates(), (Rates{0, 0}));
  EXPECT_FALSE(mird.session.lastTrafficSampleAt);  // not running: the baseline is untouched
  mird.session.isRunning = true;
  EXPECT_EQ(mird.sampleTrafficRates(), (Rates{0, 0}));
  ASSERT_TRUE(mird.session.lastTrafficSampleAt);
  EXPECT_EQ(mird.session.lastUploadTotal, 111);
  EXPECT_EQ(mird.session.lastDownloadTotal, 222);
  clock.advance(1s);
  EXPECT_EQ(mird.sampleTrafficRates(), (Rates{0, 0}));  // nothing moved

  mird.finalizeDisconnected();
  EXPECT_FALSE(mird.session.lastTrafficSampleAt);
  mird.session.isRunning = true;
  clock.advance(1s);
  EXPECT_EQ(mird.sampleTrafficCounters(5'000, 5'000), (Rates{0, 0}));  // a new baseline, not a delta from 222
  EXPECT_EQ(logged("rollback"), 0u);
}

}  // namespace
}  // namespace kq
