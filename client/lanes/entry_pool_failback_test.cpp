// The failback probe of a plain pool over fake time, with a member prober the test answers: the
// first check only schedules, answers that say nothing leave no sample, a failure is sampled with
// its diagnosis, and the pool moves back to the preferred member after enough successes; a lanes
// pool's probe that learns nothing chooses nothing and says why per lane.
#include <deque>

#include <gtest/gtest.h>

#include "client/lanes/testing/entry_pool_fixture.h"
#include "client/lanes/testing/recording_entry_lanes.h"

namespace kq {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

class EntryPoolFailbackTest : public ::testing::Test, public test::EntryPoolFixture {
 protected:
  EntryPoolFailbackTest() {
    EntryPoolParts p = parts();
    p.probeLiveness = [this](ServerNode member) -> QCoro::Task<LivenessProbeOutcome> {
      probed.push_back(member.server() + ":" + std::to_string(member.port()));
      if (answers.empty()) throw std::runtime_error("no answer scripted");
      const LivenessProbeOutcome answer = answers.front();
      answers.pop_front();
      co_return answer;
    };
    pool.install(std::move(p));
  }

  std::deque<LivenessProbeOutcome> answers;
  std::vector<std::string> probed;
};

const LivenessProbeOutcome kAlive{true, false, std::nullopt, 40, std::nullopt};
const LivenessProbeOutcome kInconclusive{false, true, "target_unreachable", std::nullopt, std::nullopt};
const LivenessProbeOutcome kDialFailed{false, false, "transport_failed", std::nullopt, "dial"};
const LivenessProbeOutcome kConfig{false, false, "config", std::nullopt, "build"};

TEST_F(EntryPoolFailbackTest, APlainPoolMovesBackToThePreferredMemberAfterEnoughSuccesses) {
  panel.answer = [](const std::string&, const Json&) { return poolAnswer("v1", {member("203.0.113.7", 10, 0), member("203.0.113.8", 5, 0)}); };
  run(pool.refresh("timer"));
  const ServerNode node("origin.example", "n", 443, "vmess", Json::object(), "u");
  ASSERT_EQ(pool.resolveEntryForNode(node).server(), "203.0.113.7");
  EntryAttemptReport failed(node, "connect_failed");
  failed.connectFailure = EntryFailureDiagnosis{"connect", "refused", "path"};
  pool.recordAttempt(failed);
  ASSERT_EQ(pool.resolveEntryForNode(node).server(), "203.0.113.8");

  // The first check only schedules the probe.
  EXPECT_FALSE(run(pool.probeFailback(node)));
  EXPECT_TRUE(probed.empty());

  const auto samples = pool.probeSamples().size();
  struct Step {
    LivenessProbeOutcome answer;
    std::size_t samplesAdded;
    bool movedBack;
  };
  const Step steps[] = {{kInconclusive, 0, false}, {kConfig, 0, false}, {kDialFailed, 1, false},
                        {kAlive, 2, false},        {kAlive, 3, false},  {kAlive, 4, true}};
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    clock.advance(16min);
    answers.push_back(steps[i].answer);
    const auto chosen = run(pool.probeFailback(node));
    EXPECT_EQ(probed.size(), i + 1);
    EXPECT_EQ(probed.back(), "203.0.113.7:443");
    EXPECT_EQ(pool.probeSamples().size(), samples + steps[i].samplesAdded);
    EXPECT_EQ(chosen.has_value(), steps[i].movedBack);
    if (chosen) {
      EXPECT_EQ(chosen->addr, "203.0.113.7");
    }
  }
  EXPECT_EQ(pool.resolveEntryForNode(node).server(), "203.0.113.7");

  const auto& all = pool.probeSamples();
  const EntryProbeSample& failure = all[samples];
  EXPECT_FALSE(failure.success);
  EXPECT_FALSE(failure.selected);
  EXPECT_EQ(failure.errorCode, "transport_failed");
  ASSERT_TRUE(failure.diagnostic);
  EXPECT_EQ((*failure.diagnostic)["stage"], "dial");
  EXPECT_EQ((*failure.diagnostic)["reason"], "transport_failed");
  EXPECT_EQ((*failure.diagnostic)["scope"], "path");
  const EntryProbeSample& success = all.back();
  EXPECT_TRUE(success.success);
  EXPECT_EQ(success.rttMs, 40);
  EXPECT_EQ(success.port, 443);
  EXPECT_EQ(success.poolId, "p1");

  // On the preferred member there is nothing to fail back to; a prober that throws is inconclusive.
  clock.advance(16min);
  EXPECT_FALSE(run(pool.probeFailback(node)));
  EXPECT_EQ(probed.size(), std::size(steps));
  EXPECT_EQ(run(pool.probeMember(node)), (LivenessProbeOutcome{false, true, "probe_inconclusive", std::nullopt, std::nullopt}));
}

TEST_F(EntryPoolFailbackTest, ALanesPoolProbeOfOnlyInconclusiveAnswersChoosesNothingAndSaysWhy) {
  test::RecordingEntryLanes reasons;
  EntryPoolParts p = parts();
  p.lanes = &reasons;
  p.probeLiveness = [this](ServerNode member) -> QCoro::Task<LivenessProbeOutcome> {
    probed.push_back(member.server());
    co_return LivenessProbeOutcome{false, true, "target_unreachable", std::nullopt, std::string("dial")};
  };
  pool.install(std::move(p));
  Json answer = poolAnswer("v1", {member("203.0.113.1", 30), member("203.0.113.2", 20), member("203.0.113.3", 10),
                                  member("203.0.113.9", 5)});
  answer["ext"] = {{"lanes", Json::parse(R"({"v": 1, "unlabelled": "d",
      "types": [{"id": "d", "kind": "dedicated", "fallback": "p"}, {"id": "p", "kind": "public", "fallback": "d"}],
      "download_rules": [{"domain": "dl.example", "match_kind": "suffix", "ports": [443]}],
      "members": {"p1": [{"a": "203.0.113.1", "p": 443, "l": "d"}, {"a": "203.0.113.2", "p": 443, "l": "d"},
                         {"a": "203.0.113.3", "p": 443, "l": "d"}, {"a": "203.0.113.9", "p": 443, "l": "p"}]}})")}};
  panel.answer = [answer](const std::string&, const Json&) { return answer; };
  run(pool.refresh("timer"));
  const ServerNode node("origin.example", "n", 443, "vmess", Json::object(), "u");
  ASSERT_TRUE(pool.pinLaneEntries(node, ServerNode::withEntryEndpoint(node, EntryAddress{"203.0.113.3", 443, 10, false}),
                                  ServerNode::withEntryEndpoint(node, EntryAddress{"203.0.113.9", 443, 5, false})));
  EXPECT_FALSE(run(pool.probeLaneFailback(node, {}, {}))) << "the first check only schedules";
  EXPECT_TRUE(probed.empty());
  clock.advance(31s);
  EXPECT_FALSE(run(pool.probeLaneFailback(node, {}, {})));
  EXPECT_EQ(probed, (std::vector<std::string>{"203.0.113.1", "203.0.113.2"}));
  const auto records = reasons.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().first, "lane_failback_probe");
  EXPECT_EQ(records.back().second,
            Json::parse(R"({"lanes": "dedicated", "targets": 2, "alive": 0, "definitive": 0, "inconclusive": 2,
                            "inconclusive_by_lane": {"dedicated": {"dial:target_unreachable": 2}},
                            "skipped": 0, "idle": true, "force": false})"));
  EXPECT_EQ(pool.laneEntryOf("p1", EntryLaneKind::dedicated)->addr, "203.0.113.3") << "the lane stays where it is";
  // A lane already pending is not probed again.
  probed.clear();
  clock.advance(10min);
  EXPECT_FALSE(run(pool.probeLaneFailback(node, {}, {EntryLaneKind::dedicated})));
  EXPECT_TRUE(probed.empty());
}

}  // namespace
}  // namespace kq
