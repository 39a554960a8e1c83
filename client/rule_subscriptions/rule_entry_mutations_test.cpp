// Local rule changes: where entries land, what removal matches, the report, and which work leaves
// the UI thread.
#include "client/rule_subscriptions/rule_entry_mutations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/rule_subscriptions/rule_mutation_workers.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using Json = nlohmann::ordered_json;

const std::chrono::system_clock::time_point kNow{std::chrono::microseconds(1700000000123456)};

// Used on this machine, refused by the panel (a label over 63 bytes).
const std::string kLocalOnly = "domain:" + std::string(64, 'a') + ".lan";

// Shortens the calls below: no updates and a fixed time, so the version text can be predicted.
RoutingRuleLists apply(const RoutingRuleLists& current, std::vector<RuleEntry> add, std::vector<std::string> remove = {},
                       RuleMutationReport* report = nullptr) {
  return applyRuleEntryMutations(current, add, remove, {}, report, kNow);
}

TEST(RuleEntryMutations, AddedEntriesMoveAndRepeatsCollapse) {
  RoutingRuleLists current;
  current.airportId = "ap";
  current.directDomains = {"domain:a.lan", "domain:b.lan"};
  current.blockIps = {"10.0.0.0/8"};

  // "a.lan" is read as "domain:a.lan", leaves the direct list by key and joins the proxy list.
  RoutingRuleLists next = apply(current, {RuleEntry("a.lan", RuleEntryAction::proxy)});
  EXPECT_THAT(next.directDomains, ElementsAre("domain:b.lan"));
  EXPECT_EQ(next.proxyDomains.size(), 1u);
  EXPECT_EQ(next.version, "local-1700000000123456");
  EXPECT_EQ(next.airportId, "ap");
  // A list the change leaves as it was is handed over, not copied.
  EXPECT_TRUE(next.blockIps.sharesTextsWith(current.blockIps));
  // A removal that matches no rule must not cause a copy either.
  EXPECT_TRUE(apply(current, {}, {"domain:elsewhere.lan"}).directDomains.sharesTextsWith(current.directDomains));

  next = apply(current, {RuleEntry("c.lan", RuleEntryAction::direct), RuleEntry("c.lan", RuleEntryAction::direct)});
  // Two rules were held and the repeated addition is appended once, because the second finds its
  // exact text already there.
  EXPECT_EQ(next.directDomains.size(), 3u);
  // One key, two texts (the parser folds ASCII letters only): removal goes by key, the append by
  // exact text, so both stay.
  next = apply(RoutingRuleLists(), {RuleEntry("keyword:ÄPFEL", RuleEntryAction::direct),
                                    RuleEntry("keyword:äpfel", RuleEntryAction::direct)});
  // The target list was empty, so nothing could be removed by key, and the two texts differ in
  // their bytes.
  EXPECT_EQ(next.directDomains.size(), 2u);

  // Removal compares keys: letter case does not matter, except in a regexp.
  current.proxyDomains = {"regexp:^Ab$"};
  next = apply(current, {}, {"domain:A.LAN", "regexp:^ab$"});
  EXPECT_THAT(next.directDomains, ElementsAre("domain:b.lan"));
  // "^ab$" has another key than "^Ab$", so the regexp stays, while "domain:A.LAN" above did remove
  // "domain:a.lan".
  EXPECT_THAT(next.proxyDomains, ElementsAre("regexp:^Ab$"));
  // A re-added rule goes to the end of its list.
  next = apply(current, {RuleEntry("a.lan", RuleEntryAction::direct)});
  EXPECT_EQ(next.directDomains.size(), 2u);
  // The old copy is filtered out before the new one is appended, so the count stays at two and
  // b.lan moves to the front.
  EXPECT_EQ(next.directDomains[0], "domain:b.lan");
}

TEST(RuleEntryMutations, ReportSortsWhatWasNotApplied) {
  RuleMutationReport report;
  const RoutingRuleLists next = apply(RoutingRuleLists(),
                                      {RuleEntry("no such rule !!", RuleEntryAction::direct),
                                       RuleEntry("MATCH,DIRECT", RuleEntryAction::direct),
                                       RuleEntry(kLocalOnly, RuleEntryAction::block), RuleEntry("1.2.3.4", RuleEntryAction::block)},
                                      {}, &report);
  // A directive the parser skips and a line it cannot read are told apart; neither is applied.
  EXPECT_THAT(report.unsupportedHosts.items, ElementsAre("no such rule !!"));
  EXPECT_THAT(report.skippedDirectives.items, ElementsAre("MATCH,DIRECT"));
  EXPECT_THAT(next.directDomains, IsEmpty());
  EXPECT_THAT(next.directIps, IsEmpty());
  // Matches a part of the text only, so the test does not depend on how the parser writes a single
  // address.
  EXPECT_THAT(next.blockIps, ElementsAre(testing::HasSubstr("1.2.3.4")));
  ASSERT_EQ(report.localOnlyHosts.items.size(), 1u);
  EXPECT_EQ(report.localOnlyHosts.items[0].first, kLocalOnly);
  EXPECT_EQ(report.localOnlyHosts.items[0].second, "域名分段 \"" + std::string(64, 'a') + "\" 超过 63 字节");
  // The local-only host is reported above and still sits in its list: a refusal by the panel does
  // not keep a rule from working here.
  EXPECT_EQ(next.blockDomains.size(), 1u);
}

TEST(RuleEntryMutations, WorkerMapsRefuseWrongShapes) {
  RoutingRuleLists lists;
  lists.version = "v";
  lists.directIps = {"1.1.1.1/32"};
  // Lists must survive the trip into the worker map and back; the broken maps below start from
  // this good one.
  EXPECT_EQ(RoutingRuleLists::fromWorkerMap(lists.toWorkerMap()).directIps, lists.directIps);

  // Returns the message of a FormatException, or a fixed text when nothing was thrown, so a
  // missing refusal shows up as a plain mismatch. An exception of another type is not caught and
  // fails the test.
  const auto message = [](auto&& fn) {
    try {
      fn();
    } catch (const FormatException& e) {
      return e.message();
    }
    return std::string("no failure");
  };
  Json bad = lists.toWorkerMap();
  // The key is present but holds a string, which must be refused and not converted.
  bad["fetched_at_us"] = "1";
  EXPECT_EQ(message([&] { RoutingRuleLists::fromWorkerMap(bad); }), "Invalid routing rules worker payload");
  bad = lists.toWorkerMap();
  // A list that is absent gets an error of its own and is not read as empty.
  bad.erase("proxy_ips");
  EXPECT_EQ(message([&] { RoutingRuleLists::fromWorkerMap(bad); }), "Invalid routing rules worker list");
  EXPECT_EQ(message([&] { RuleEntry::fromWorkerMap(Json{{"host", "a"}, {"action", 3}}); }), "Unknown rule entry action");
  EXPECT_EQ(message([&] { RuleEntry::fromWorkerMap(Json{{"host", 1}, {"action", 0}}); }),
            "Invalid rule entry worker payload");
  EXPECT_EQ(message([&] { decodeWorkerMap(Json::array()); }), "Invalid rule file worker map");
  // The lists are good here and the mutations are a number where an array is expected, so the
  // message has to come from reading the batches.
  EXPECT_EQ(message([&] { replayRuleMutationsInWorker(Json{{"current", lists.toWorkerMap()}, {"mutations", 1}}, kNow); }),
            "Invalid rule entry mutation batch");
  // One level deeper: the batch is an object with its three keys, but "remove" is a single string.
  // It must not be taken for a list of one.
  EXPECT_EQ(message([&] {
              replayRuleMutationsInWorker(
                  Json{{"current", lists.toWorkerMap()},
                       {"mutations", Json::array({Json{{"add", Json::array()}, {"remove", "x"}, {"update", Json::array()}}})}},
                  kNow);
            }),
            "Invalid rule file worker strings");
}

// Runs the work inline and keeps the names of the workers it stood in for.
class RecordingRunner final : public RuleWorkRunner {
 public:
  // Stays empty when the code under test never asked for a worker, which is how the tests below
  // tell the two paths apart.
  std::vector<std::string> names;
  QCoro::Task<void> run(std::string threadName, std::function<void()> work) override {
    names.push_back(std::move(threadName));
    // The work runs before the coroutine finishes, so results are ready when the caller resumes
    // and no real thread is needed.
    work();
    co_return;
  }
};

// Makes n distinct rules, "domain:h0.lan" onwards, all in one list, so the number of held items is
// exactly n.
RoutingRuleLists withRules(std::size_t n) {
  std::vector<std::string> rules;
  for (std::size_t i = 0; i < n; ++i) rules.push_back("domain:h" + std::to_string(i) + ".lan");
  RoutingRuleLists lists;
  lists.directDomains = std::move(rules);
  return lists;
}

TEST(RuleEntryMutations, TwoThousandItemsLeaveTheUiThread) {
  // With the one added entry the totals are 1999 and 2000, the two sides of kRuleWorkerThreshold;
  // reaching the threshold is enough to use a worker.
  for (const std::size_t held : {std::size_t{1998}, std::size_t{1999}}) {
    RecordingRunner runner;
    const RuleMutationResult result = test::waitFor(materializeRuleEntries(
        runner, withRules(held), {RuleEntry(kLocalOnly, RuleEntryAction::proxy)}, {}, {}, kNow));
    EXPECT_EQ(runner.names, held + 1 < 2000 ? std::vector<std::string>{} : std::vector<std::string>{"rule-entry-materialize"});
    // The result must be the same on both paths, including the report, which has to come back from
    // the worker along with the rules.
    EXPECT_EQ(result.rules.directDomains.size(), held);
    EXPECT_EQ(result.rules.proxyDomains.size(), 1u);
    EXPECT_EQ(result.report.localOnlyHosts.items.size(), 1u);
  }

  for (const std::size_t held : {std::size_t{1998}, std::size_t{1999}}) {
    RecordingRunner runner;
    int notices = 0;
    // A removal counts as one change, so the totals are again 1999 and 2000. The callback counts
    // how often the caller is told that work is leaving the thread.
    const RoutingRuleLists result = test::waitFor(replayRuleMutationBatches(
        runner, withRules(held), {RuleMutationBatch{{}, {"h0.lan"}, {}}}, kNow, [&] { ++notices; }));
    EXPECT_EQ(notices, held + 1 < 2000 ? 0 : 1);
    // A notice and a worker go together: neither below the threshold, one of each at it.
    EXPECT_EQ(runner.names.size(), static_cast<std::size_t>(notices));
    // "h0.lan" matches the stored "domain:h0.lan" by key, so one rule is gone on either path.
    EXPECT_EQ(result.directDomains.size(), held - 1);
  }

  RecordingRunner runner;
  const RoutingRuleLists big = withRules(3000);
  // 3000 rules are over the threshold, but without batches there is nothing to replay: the lists
  // come back sharing their texts and no worker is started.
  const RoutingRuleLists same = test::waitFor(replayRuleMutationBatches(runner, big, {}, kNow));
  EXPECT_TRUE(same.directDomains.sharesTextsWith(big.directDomains));
  EXPECT_THAT(runner.names, IsEmpty());
}

}  // namespace
}  // namespace kq
