/*
 * Checks how a panel answer's network metadata is read and judged, and how a refresh outcome
 * becomes a recheck result. The helper network() builds a well-formed object and the cases change
 * a field or two of it, so a failed expectation points at those fields. Parsing is kept apart from
 * judging: an object with the right protocol parses even when a field is bad, and wellFormed and
 * usableFor then rule on it against kContext.
 */
#include "client/lanes/entry_network.h"

#include <gtest/gtest.h>

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

Json network(Json fields = Json::object()) {
  Json n{{"protocol", "entry-network@1"}, {"request_id", "entry-1"}, {"policy_enabled", true},
         {"source_region", "non_mainland_cn"}, {"observation", "fresh"}, {"hint_key", "hint-a"}};
  // Overrides go by key: an existing field keeps its place in the order, and a null value is
  // stored as null instead of removing the field.
  for (const auto& [k, v] : fields.items()) n[k] = v;
  return n;
}

// Carries the request id of network() and no active tunnel, so usableFor depends on the metadata
// alone.
const EntryNetworkContext kContext{"entry-1", false, false};

TEST(EntryNetworkTest, ReadsAndChecksMetadata) {
  const auto m = EntryNetworkMetadata::parse(network());
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->wellFormed());
  EXPECT_TRUE(m->usableFor(kContext));
  EXPECT_TRUE(m->isActionableHint());
  EXPECT_FALSE(m->usableFor({"entry-1", true, false}));  // through the own tunnel
  EXPECT_FALSE(m->usableFor({"entry-2", false, false}));
  // Another protocol version yields no metadata at all, unlike a bad field, which still parses and
  // then fails wellFormed.
  EXPECT_FALSE(EntryNetworkMetadata::parse(network({{"protocol", "entry-network@2"}})));

  // A valid reason such as "vpn" leaves the object well formed but unusable; a null reason passes,
  // and an empty one is malformed. An empty hint_key is well formed but unusable, while a control
  // character in it is malformed.
  const struct {
    Json fields;
    bool wellFormed;
    bool usable;
  } cases[] = {
      {{{"request_id", "bad id"}}, false, false},
      {{{"policy_enabled", "yes"}}, false, false},
      {{{"reason", ""}}, false, false},
      {{{"reason", nullptr}}, true, true},
      {{{"reason", "vpn"}}, true, false},
      {{{"hint_key", ""}}, true, false},
      {{{"hint_key", "\x01"}}, false, false},
      {{{"policy_enabled", false}, {"hint_key", nullptr}}, true, true},
      {{{"observation", "retained"}}, true, false},
      {{{"source_region", "mars"}}, true, false},
  };
  for (const auto& c : cases) {
    const auto parsed = EntryNetworkMetadata::parse(network(c.fields));
    // Ends the test on failure, because the expectations below dereference parsed.
    ASSERT_TRUE(parsed) << c.fields.dump();
    EXPECT_EQ(parsed->wellFormed(), c.wellFormed) << c.fields.dump();
    EXPECT_EQ(parsed->usableFor(kContext), c.usable) << c.fields.dump();
  }
}

TEST(EntryNetworkTest, FoundUnderExtOrItsPage) {
  EXPECT_TRUE(EntryNetworkMetadata::fromResponse(Json{{"ext", {{"network", network()}}}}));
  EXPECT_TRUE(EntryNetworkMetadata::fromResponse(Json{{"ext", {{"page", {{"network", network()}}}}}}));
  // A null "network" counts as present although there is nothing in it to parse.
  EXPECT_TRUE(EntryNetworkMetadata::isPresentIn(Json{{"ext", {{"network", nullptr}}}}));
  EXPECT_FALSE(EntryNetworkMetadata::fromResponse(Json{{"ext", {{"network", nullptr}}}}));
  EXPECT_FALSE(EntryNetworkMetadata::isPresentIn(Json{{"ext", "x"}}));
  // The text is compared, so field order counts, and the absent reason must be left out instead of
  // written as null.
  EXPECT_EQ(EntryNetworkMetadata::parse(network())->toJson().dump(),
            R"({"protocol":"entry-network@1","request_id":"entry-1","policy_enabled":true,"source_region":"non_mainland_cn","observation":"fresh","hint_key":"hint-a"})");
}

TEST(EntryNetworkTest, RecheckResultFromOutcome) {
  using S = EntryNetworkRecheckStatus;
  const auto usable = EntryNetworkMetadata::parse(network());
  const auto retained = EntryNetworkMetadata::parse(network({{"observation", "retained"}}));
  const auto ownTunnel = EntryNetworkMetadata::parse(network({{"reason", "own_tunnel"}}));
  const auto outcome = [](bool changed, bool supported, std::optional<EntryNetworkMetadata> m, bool failed, bool superseded) {
    EntryRefreshOutcome o;
    o.changed = changed;
    o.networkSupported = supported;
    o.metadata = std::move(m);
    o.failed = failed;
    o.superseded = superseded;
    return o;
  };
  // The rows fix which check wins: a failed outcome takes its reason from the metadata
  // ("own_tunnel") and falls back to "observation_failed" without any. The same usable metadata
  // gives updated or stillSuitable depending on changed alone.
  const struct {
    EntryRefreshOutcome outcome;
    S status;
    std::optional<std::string> reason;
  } cases[] = {
      {outcome(false, false, std::nullopt, false, true), S::failed, "superseded"},
      {outcome(false, true, ownTunnel, true, false), S::failed, "own_tunnel"},
      {outcome(false, false, std::nullopt, true, false), S::failed, "observation_failed"},
      {outcome(false, false, std::nullopt, false, false), S::unsupported, "unsupported"},
      {outcome(true, true, usable, false, false), S::updated, std::nullopt},
      {outcome(false, true, usable, false, false), S::stillSuitable, std::nullopt},
      {outcome(false, true, retained, false, false), S::failed, "retained"},
      {outcome(false, true, std::nullopt, false, false), S::failed, "observation_failed"},
  };
  for (const auto& c : cases) {
    const auto result = EntryNetworkRecheckResult::fromOutcome(c.outcome, kContext);
    EXPECT_EQ(result.status, c.status) << enumName(c.status);
    EXPECT_EQ(result.reason, c.reason) << enumName(c.status);
  }
}

}  // namespace
}  // namespace kq
