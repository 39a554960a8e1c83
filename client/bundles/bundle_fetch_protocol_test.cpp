/*
 * Pins down the exact edges of the fetch protocol's readers and builders, with no core, panel or
 * network behind them. Inputs are JSON literals that mix good and bad elements, so a test shows
 * both what is dropped and that its neighbours survive. Built objects are compared as dumped text,
 * which fixes the key order along with the content.
 */
#include "client/bundles/bundle_fetch_protocol.h"

#include <gtest/gtest.h>

namespace kq {
namespace {

using json = nlohmann::ordered_json;

TEST(BundleFetchProtocol, KernelVersionsFollowSemanticVersioning) {
  struct Case {
    json value;
    std::optional<std::string> normalized;
  };
  // The cases cover one lower-case "v" and outer blanks removed, an upper-case "V" and a doubled
  // "v" refused, and a pre-release with build data kept whole. The two-line text fails because the
  // pattern must match the entire input, not just one line of it.
  const Case cases[] = {
      {"v2.18.3", "2.18.3"},          {" 2.18.3 ", "2.18.3"},  {"V2.18.3", std::nullopt},
      {"2.18", std::nullopt},         {"02.18.3", std::nullopt}, {"2.18.3-rc.1+build.7", "2.18.3-rc.1+build.7"},
      {"2.18.3\n4.5.6", std::nullopt}, {"vv2.18.3", std::nullopt}, {nullptr, std::nullopt},
      {"2.18.3-", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeKernelVersion(c.value), c.normalized) << c.value.dump();
}

TEST(BundleFetchProtocol, BuildChannelsAreTrimmedLowerCaseAndKnown) {
  EXPECT_EQ(normalizeBuildChannel(" AppStore "), "appstore");
  EXPECT_EQ(normalizeBuildChannel("beta"), std::nullopt);
  EXPECT_EQ(normalizeBuildChannel(3), std::nullopt);
  // An empty build setting lets the capability decide; in the next check a recognised setting wins
  // over it.
  EXPECT_EQ(bundleBuildChannel("", json{{"build_channel", "Direct"}}), "direct");
  EXPECT_EQ(bundleBuildChannel("testflight", json{{"build_channel", "direct"}}), "testflight");
  EXPECT_EQ(bundleBuildChannel("nightly", std::nullopt), std::nullopt);
}

TEST(BundleFetchProtocol, DescriptorKeepsOnlyIntegerRangesAndAUsableVersion) {
  auto version = [] { return std::string("v1.9.0"); };
  // Each kind tests one path: flow_persona uses the short names, scenario_policy falls out for its
  // 2.5, kill_switch has a null min_version and so takes min, and packet_template is not an
  // object. outbound_chain stands before ir_runtime here, yet the expected text has them the other
  // way round.
  json capability{{"payload_kinds",
                   {{"flow_persona", {{"min", 1}, {"max", 2}}},
                    {"scenario_policy", {{"min_version", 1}, {"max_version", 2.5}}},
                    {"kill_switch", {{"min_version", nullptr}, {"min", 1}, {"max_version", 1}}},
                    {"packet_template", 3}}},
                  {"outbound_chain", {{"depth", 2}}},
                  {"ir_runtime", {{"v", 1}}}};
  std::optional<json> descriptor = bundleRuntimeDescriptor(capability, version);
  ASSERT_TRUE(descriptor);
  EXPECT_EQ(descriptor->dump(),
            R"({"kernel_version":"1.9.0","payload_kinds":{"flow_persona":{"min_version":1,"max_version":2},)"
            R"("kill_switch":{"min_version":1,"max_version":1}},"ir_runtime":{"v":1},"outbound_chain":{"depth":2}})");

  // The declared version is unusable, and the good one offered by the lambda must not stand in for
  // it.
  capability["kernel_version"] = "2.18";
  EXPECT_FALSE(bundleRuntimeDescriptor(capability, version));
  // The only range has a fractional bound, so no kind is left and the whole descriptor goes.
  EXPECT_FALSE(bundleRuntimeDescriptor(json{{"payload_kinds", {{"x", {{"min", 1.5}, {"max", 2}}}}}}, version));
  EXPECT_FALSE(bundleRuntimeDescriptor(json::object(), version));
}

TEST(BundleFetchProtocol, RequestLeavesOutEmptyOptionalParts) {
  EXPECT_EQ(buildFetchRequest(std::nullopt, std::nullopt, {}, 0, {}).dump(), R"({"since_seq":0,"payload_kinds":[]})");
  EXPECT_EQ(buildFetchRequest("appstore", json{{"kernel_version", "1.0.0"}}, {"scenario_policy"}, 12,
                              {{"scenario_policy", 12}})
                .dump(),
            R"({"since_seq":12,"payload_kinds":["scenario_policy"],"since_sequence":{"scenario_policy":12},)"
            R"("build_channel":"appstore","bundle_runtime":{"kernel_version":"1.0.0"}})");
  // Empty values count as absent here: neither "" nor {} should add a key.
  EXPECT_FALSE(buildFetchRequest("", json::object(), {"a"}, 0, {}).contains("bundle_runtime"));
}

TEST(BundleFetchProtocol, ResponsesReadLenientlyAndNeverFail) {
  // Bad elements sit between good ones on purpose: 3 and "x" must vanish so that "b" moves up to
  // index 1. Cursors 41.9 and 7.8 truncate to 41 and 7, zero stays, and the negative, unnamed and
  // text cursors go.
  BundleFetchResponse r = BundleFetchResponse::read(
      {{"envelopes", {{{"bundle_id", "a"}}, 3, "x", {{"bundle_id", "b"}}}},
       {"next_since_seq", 41.9},
       {"next_since_sequence", {{"flow_persona", 7.8}, {"neg", -1}, {"", 3}, {"text", "5"}, {"zero", 0}}},
       {"skipped", {{{"payload_kind", "packet_template"}}, {{"payload_kind", 4}}, "scenario_policy"}},
       {"kill_switch_state", {{"authoritative", true}, {"engaged", false}, {"evaluated_scopes", {"user", "global"}}}}},
      9);
  ASSERT_EQ(r.envelopes.size(), 2u);
  EXPECT_EQ(r.envelopes[1]["bundle_id"], "b");
  EXPECT_EQ(r.nextSinceSeq, 41);
  EXPECT_EQ(r.nextSinceSequence, (KindCursors{{"flow_persona", 7}, {"zero", 0}}));
  EXPECT_EQ(r.skippedKinds, std::set<std::string>{"packet_template"});
  ASSERT_TRUE(r.killSwitchState);
  EXPECT_FALSE(r.killSwitchState->engaged);
  EXPECT_EQ(r.killSwitchState->evaluatedScopes, (std::set<std::string>{"global", "user"}));

  // An answer that is no object at all still reads: the lists are empty and the cursor stays at
  // the request's 9.
  BundleFetchResponse empty = BundleFetchResponse::read("garbage", 9);
  EXPECT_TRUE(empty.envelopes.empty());
  EXPECT_EQ(empty.nextSinceSeq, 9);
  EXPECT_FALSE(empty.killSwitchState);

  // Each state breaks a single rule: a scope that is not text, "true" as text, 1 in place of a
  // boolean, and an empty scope list.
  for (const json& state : {json{{"authoritative", true}, {"engaged", false}, {"evaluated_scopes", {"user", 3}}},
                            json{{"authoritative", "true"}, {"engaged", true}, {"evaluated_scopes", {"user"}}},
                            json{{"authoritative", true}, {"engaged", 1}, {"evaluated_scopes", {"user"}}},
                            json{{"authoritative", true}, {"engaged", true}, {"evaluated_scopes", json::array()}}}) {
    EXPECT_FALSE(KillSwitchState::parse(state)) << state.dump();
  }
}

TEST(BundleFetchProtocol, OwnerRecordsNeedThePrefixAndAWellTypedRecord) {
  const std::string prefix = "remote_kill_switch_owner:";
  EXPECT_EQ(ownerRecordFromLastError(prefix + R"({"switch_id":"o","sequence":9,"scope":"node","scope_value":"h:1"})"),
            (KillSwitchRef{"o", 9, "node", "h:1"}));
  // A numeric scope_value is dropped, not fatal to the record.
  EXPECT_EQ(ownerRecordFromLastError(prefix + R"({"switch_id":"o","sequence":9,"scope":"global","scope_value":4})"),
            (KillSwitchRef{"o", 9, "global", std::nullopt}));
  // Refused in turn: a float sequence, a text one, zero, an empty id, a missing scope, JSON cut
  // short, and a good record without its prefix.
  for (const std::string& text :
       {prefix + R"({"switch_id":"o","sequence":3.0,"scope":"node"})", prefix + R"({"switch_id":"o","sequence":"3","scope":"node"})",
        prefix + R"({"switch_id":"o","sequence":0,"scope":"node"})", prefix + R"({"switch_id":"","sequence":3,"scope":"node"})",
        prefix + R"({"switch_id":"o","sequence":3})", prefix + "{", std::string(R"({"switch_id":"o","sequence":3,"scope":"node"})")}) {
    EXPECT_FALSE(ownerRecordFromLastError(text)) << text;
  }
  EXPECT_FALSE(ownerRecordFromLastError(std::nullopt));
}

}  // namespace
}  // namespace kq
