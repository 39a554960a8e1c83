/*
 * Checks the switch helpers mostly through tables: a row holds an input and the expected answer,
 * and SCOPED_TRACE names the row that fails. The inputs are plain JSON values and nodes built by
 * the node() helper, so those tests need no running core. The swap test is the exception: it loads
 * core variants and waits for each to initialise before asking what it can do. Error paths are
 * checked by their message or by the lines collected from a log callback.
 */
#include "client/connection/egress_switch_support.h"

#include <gtest/gtest.h>

#include "client/core/testing/core_variant.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/nodes/model/server_node.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

TEST(EgressSwitchSupport, RulePreservingSwapCapability) {
  // The accepted baseline. Each refused row built by with() spoils one key of it, so a wrong
  // answer points at that key.
  const Json good = {{"schema_version", 1}, {"preserves_routing", true}, {"preserves_existing_flows", true},
                     {"connection_session_id", true}};
  // Works on a fresh copy of the baseline at every call, so rows cannot affect each other; a key
  // that is not there yet, such as "lane_split", is added.
  auto with = [&](const char* key, Json value) {
    Json entry = good;
    entry[key] = std::move(value);
    return std::optional<Json>(Json{{"rule_preserving_outbound_swap", entry}});
  };
  // Types count as well as values. The 1.0 row matters because nlohmann compares 1.0 equal to 1,
  // so a plain equality test would let it through; the texts "1" and "true" and the number 1 for a
  // boolean are refused likewise.
  const std::vector<std::pair<std::optional<Json>, bool>> cases = {
      {Json{{"rule_preserving_outbound_swap", good}}, true},
      {with("lane_split", true), true},  // further keys do not matter here
      {std::nullopt, false},
      {Json::object(), false},
      {Json{{"rule_preserving_outbound_swap", nullptr}}, false},
      {with("schema_version", "1"), false},
      {with("schema_version", 2), false},
      {with("schema_version", 1.0), false},
      {with("preserves_routing", false), false},
      {with("preserves_existing_flows", "true"), false},
      {with("connection_session_id", 1), false},
  };
  for (const auto& [capabilities, supported] : cases) {
    SCOPED_TRACE(capabilities ? capabilities->dump() : "none");
    EXPECT_EQ(supportsRulePreservingOutboundSwap(capabilities), supported);
  }
}

TEST(EgressSwitchSupport, TheCanonicalFullConfigDropsWhatALaneSwitchMayChange) {
  const Json running = Json::parse(R"({
    "log": {"level": "warn"},
    "O": [{"tag": "a"}], "R": {"rules": [1]},
    "observability": {"connection_session_id": "s-1"},
    "h2_profiles": {"version": 3, "profiles": [1]},
    "tls_clienthello_specs": {"version": "v1", "specs": []}
  })");
  // "observability" disappears altogether because the session id was its only key, while the two
  // profile objects lose "version" and keep the rest.
  EXPECT_EQ(canonicalFullConfig(running), Json::parse(R"({
    "log": {"level": "warn"}, "h2_profiles": {"profiles": [1]}, "tls_clienthello_specs": {"specs": []}
  })"));
  // Changes every dropped part at once: outbounds, rules, session id and both versions. The match
  // below therefore holds only if all of them are left out of the comparison.
  const Json next = Json::parse(R"({
    "log": {"level": "warn"},
    "O": [{"tag": "b"}, {"tag": "c"}], "R": {"rules": []},
    "observability": {"connection_session_id": "s-2"},
    "h2_profiles": {"version": 4, "profiles": [1]},
    "tls_clienthello_specs": {"version": "v2", "specs": []}
  })");
  std::vector<std::string> logged;
  auto log = [&](const std::string& line) { logged.push_back(line); };
  EXPECT_TRUE(laneConfigsMatch(running, next, log));

  // Everything else counts, including what sits beside the session id.
  const std::vector<const char*> differing = {
      R"({"log":{"level":"debug"}})",
      R"({"observability":{"connection_session_id":"s-1","sample":true}})",
      R"({"h2_profiles":{"version":3,"profiles":[2]}})",
      R"({"dns":{}})",
  };
  for (const char* change : differing) {
    SCOPED_TRACE(change);
    // Starts from the running configuration again for each row, so a difference cannot carry over
    // from the row before.
    Json changed = running;
    // update() replaces whole top-level values and does not merge them. The "dns" row adds a key
    // holding an empty object, and even that must count as a difference.
    changed.update(Json::parse(change));
    EXPECT_FALSE(laneConfigsMatch(running, changed, log));
  }
  // An observability object that keeps something else stays; a non-object one is kept as it is.
  EXPECT_EQ(canonicalFullConfig(Json::parse(R"({"observability":{"connection_session_id":"s","x":1}})")),
            Json::parse(R"({"observability":{"x":1}})"));
  // Values of an unexpected type, here a text and an array, must come through untouched and not
  // raise an error.
  EXPECT_EQ(canonicalFullConfig(Json::parse(R"({"observability":"on","h2_profiles":[1]})")),
            Json::parse(R"({"observability":"on","h2_profiles":[1]})"));
  // A difference is an ordinary answer, not a failure: the four mismatches above must leave the
  // log empty.
  EXPECT_TRUE(logged.empty());
}

TEST(EgressSwitchSupport, AConfigThatIsNoObjectComparesDifferentAndIsLogged) {
  // Caught by hand because the message is checked as well as the type; ADD_FAILURE is reached only
  // when nothing was thrown.
  try {
    canonicalFullConfig(Json::array());
    ADD_FAILURE() << "accepted";
  } catch (const FormatException& error) {
    EXPECT_EQ(error.message(), "full config is not an object");
  }
  std::vector<std::string> logged;
  // One side is a valid empty object, so the text on the other side causes the failure. The
  // exception must end as false and not reach the caller.
  EXPECT_FALSE(laneConfigsMatch(Json::object(), "text", [&](const std::string& line) { logged.push_back(line); }));
  EXPECT_EQ(logged, (std::vector<std::string>{"[MirdCore] lane full-config comparison failed: FormatException"}));
}

// The last argument is the node's own security, kept apart from a "security" entry in the
// settings, so a case can set either one or both.
ServerNode node(std::string protocol, Json settings = Json::object(), std::optional<std::string> security = std::nullopt) {
  return ServerNode("198.51.100.7", "n", 443, std::move(protocol), std::move(settings), std::nullopt, std::nullopt,
                    std::nullopt, std::move(security));
}

TEST(EgressSwitchSupport, NodePairsWithAProvenPreflight) {
  const Json shared = {{"shareTunnel", true}};
  struct Case {
    const char* name;
    ServerNode running;
    ServerNode target;
    bool proven;
  };
  // The padded, mixed-case " WireGuard " must still match. For "tovaque" no security given
  // anywhere passes, and only "none" on either node refuses the pair. Where both places are set
  // the settings decide: "tls" there outweighs "none" on the node, so that pair is proven.
  const std::vector<Case> cases = {
      {"wireguard sharing the tunnel", node("wireguard", shared), node(" WireGuard ", shared), true},
      {"one wireguard not sharing", node("wireguard", shared), node("wireguard"), false},
      {"shareTunnel as text", node("wireguard", shared), node("wireguard", {{"shareTunnel", "true"}}), false},
      {"tovaque with default security", node("tovaque"), node("tovaque"), true},
      {"tovaque with reality and other", node("tovaque", {{"security", "reality"}}), node("tovaque", Json::object(), "xtls"),
       true},
      {"tovaque setting none", node("tovaque", {{"security", "none"}}), node("tovaque"), false},
      {"tovaque node security none", node("tovaque"), node("tovaque", Json::object(), "none"), false},
      {"setting wins over the node", node("tovaque", {{"security", "tls"}}, "none"), node("tovaque"), true},
      {"mixed protocols", node("tovaque"), node("wireguard", shared), false},
      {"other protocols", node("vless"), node("vless"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nodePairHasProvenPreflight(c.running, c.target), c.proven);
  }
}

TEST(EgressSwitchSupport, EntryPoolOrigin) {
  const ServerNode plain = node("vless");
  const ServerNode member = node("vless", {{"entry_pool_origin_host", "pool.example"}});
  // Without a node the answer is false even though an endpoint is given.
  EXPECT_FALSE(nodeUsesEntryPoolOrigin(nullptr, "203.0.113.1:443"));
  EXPECT_FALSE(nodeUsesEntryPoolOrigin(&plain));
  EXPECT_FALSE(nodeUsesEntryPoolOrigin(&plain, ""));
  // The same plain node turns true through the endpoint alone, and the member node below through
  // its setting alone: either one is enough.
  EXPECT_TRUE(nodeUsesEntryPoolOrigin(&plain, "203.0.113.1:443"));
  EXPECT_TRUE(nodeUsesEntryPoolOrigin(&member));
  const ServerNode blank = node("vless", {{"entry_pool_origin_host", "  "}});
  const ServerNode notText = node("vless", {{"entry_pool_origin_host", 1}});
  EXPECT_FALSE(nodeUsesEntryPoolOrigin(&blank));
  EXPECT_FALSE(nodeUsesEntryPoolOrigin(&notText));
}

TEST(EgressSwitchSupport, TheSwapCarriesTheSessionIdInACopy) {
  const Json outbound = {{"tag", "proxy"}, {"connection_session_id", "old"}, {"protocol", "vless"}};
  // ordered_json compares key order too, so the new id must take the old one's place in the middle
  // and not move to the end.
  EXPECT_EQ(outboundWithSession(outbound, "s-9"),
            (Json{{"tag", "proxy"}, {"connection_session_id", "s-9"}, {"protocol", "vless"}}));
  // The caller's outbound keeps its old id, which shows that the change was made to a copy.
  EXPECT_EQ(outbound["connection_session_id"], "old");
  EXPECT_THROW(outboundWithSession(Json::array(), "s"), ArgumentError);

  // "all" binds both swap functions and passes the swap self-test; "partial" fails the self-test,
  // which unbinds them; "required" exports neither.
  for (auto [variant, swaps] : {std::pair{"all", true}, {"partial", false}, {"required", false}}) {
    SCOPED_TRACE(variant);
    test::CoreVariant core(variant);
    // Has to succeed first, since the answer below depends on which functions the loaded core
    // ended up binding.
    ASSERT_TRUE(test::waitFor(core.core().initialize()));
    EXPECT_EQ(canSwapOutboundInPlace(core.core()), swaps);
  }
  test::CoreVariant swapping("all");
  ASSERT_TRUE(test::waitFor(swapping.core().initialize()));
  EXPECT_EQ(swapOutboundWithSession(swapping.core(), outbound, "s-9"), 0);
}

TEST(EgressSwitchSupport, RemoteKillSwitch) {
  EXPECT_TRUE(isRemoteKillSwitchEngaged(true, "ks-1"));
  // The flag alone is not enough: a blank or absent id means not engaged, and an id without the
  // flag means the same.
  EXPECT_FALSE(isRemoteKillSwitchEngaged(true, " "));
  EXPECT_FALSE(isRemoteKillSwitchEngaged(true, std::nullopt));
  EXPECT_FALSE(isRemoteKillSwitchEngaged(false, "ks-1"));
}

TEST(EgressSwitchSupport, KelvoraConfigOfTheCachedProfile) {
  EXPECT_EQ(kelvoraConfigFromProfile(R"({"a":1})"), R"({"a":1})");
  EXPECT_EQ(kelvoraConfigFromProfile("  "), std::nullopt);
  EXPECT_EQ(kelvoraConfigFromProfile(std::nullopt), std::nullopt);
  // A null counts as absent, so the search moves on to "k2", whereas a blank text ends it. The
  // number 7 comes back as the text "7", and a profile that is an array gives none without an
  // error.
  const std::vector<std::pair<const char*, std::optional<std::string>>> maps = {
      {R"({"kelvora":"k1","kelvora_config":"k2"})", "k1"},
      {R"({"kelvora":null,"kelvora_config":"k2"})", "k2"},
      {R"({"kelvora_config_json":{"b":[1,2]}})", R"({"b":[1,2]})"},
      {R"({"kelvora_config":7})", "7"},
      {R"({"kelvora":" ","kelvora_config":"k2"})", std::nullopt},  // present but blank: none
      {R"({"other":"k"})", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& [map, expected] : maps) {
    SCOPED_TRACE(map);
    EXPECT_EQ(kelvoraConfigFromProfileMap(Json::parse(map)), expected);
  }
}

}  // namespace
}  // namespace kq
