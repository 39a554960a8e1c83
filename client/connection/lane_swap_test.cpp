/*
 * Pins the exact text of a lane swap request, the errors that stop a bad one, the reading of the
 * core's return code and reject text, and the rules for comparing and recognising outbounds. The
 * tests are plain calls on JSON values built with outbound(); they share no state, so their order
 * does not matter. Messages and reasons are compared word for word, so a changed wording in the
 * tested code fails here.
 */
#include "client/connection/lane_swap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/foundation/errors/platform_exceptions.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// ordered_json keeps the keys in the order t, a, p, which the exact text comparison below relies
// on.
Json outbound(const std::string& tag) { return Json{{"t", tag}, {"a", "198.51.100.7"}, {"p", 443}}; }

TEST(LaneSwapTest, RequestCarriesTheOutboundsUnchangedAndTheSessionAtTopLevel) {
  const std::string text = buildLaneSwapRequest({outbound("p0"), outbound("p2")}, true, "sess-1");
  // Compared as text and not as parsed JSON, so key order and spacing are part of the expectation.
  EXPECT_EQ(text, R"({"schema_version":1,"outbounds":[{"t":"p0","a":"198.51.100.7","p":443},)"
                  R"({"t":"p2","a":"198.51.100.7","p":443}],"terminate_displaced":true,"connection_session_id":"sess-1"})");
  // Without a session argument the key is absent, not null or empty.
  const Json request = Json::parse(buildLaneSwapRequest({outbound("p2")}, false));
  EXPECT_FALSE(request.contains("connection_session_id"));
  EXPECT_EQ(request["terminate_displaced"], false);
}

TEST(LaneSwapTest, InvalidRequestsFailBeforeTheCoreIsCalled) {
  Json nested = outbound("p2");
  nested["connection_session_id"] = "s";
  struct Case {
    std::string name;
    std::vector<Json> outbounds;
    std::string message;
  };
  // Duplicates are found by installed tag, where p0 maps to proxy, d0 to direct and x0 to block.
  // So p0 next to proxy collides although the texts differ, while p2 keeps its own name.
  const std::vector<Case> cases = {
      {"none", {}, "lane swap requires 1 to 4 outbounds"},
      {"five",
       {outbound("a"), outbound("b"), outbound("c"), outbound("d"), outbound("e")},
       "lane swap requires 1 to 4 outbounds"},
      {"blank tag", {outbound("  ")}, "lane swap outbound is missing an explicit tag"},
      {"no tag", {Json{{"a", "x"}}}, "lane swap outbound is missing an explicit tag"},
      {"tag not a text", {Json{{"t", 7}}}, "lane swap outbound is missing an explicit tag"},
      {"not a map", {Json::array()}, "lane swap outbound is missing an explicit tag"},
      {"nested session", {outbound("p0"), nested}, "connection_session_id belongs at the lane swap request top level"},
      {"p0 and proxy", {outbound("p0"), outbound("proxy")}, "lane swap has duplicate installed tag: proxy"},
      {"d0 and direct", {outbound("direct"), outbound("d0")}, "lane swap has duplicate installed tag: direct"},
      {"x0 twice", {outbound("x0"), outbound("x0")}, "lane swap has duplicate installed tag: block"},
      {"p2 twice", {outbound("p2"), outbound("p2")}, "lane swap has duplicate installed tag: p2"},
  };
  for (const auto& c : cases) {
    try {
      (void)buildLaneSwapRequest(c.outbounds, true);
      // Reached only when nothing was thrown; without it a wrongly accepted case would pass
      // unnoticed.
      ADD_FAILURE() << c.name << ": no error";
    } catch (const StateError& e) {
      EXPECT_EQ(e.message(), c.message) << c.name;
    }
  }
}

TEST(LaneSwapTest, ReturnCodesAndRejectReasonsAreClassified) {
  // Zero and above mean swapped, and -1 is a rejection. Lower codes leave the state unknown, even
  // when a reject text is present.
  EXPECT_EQ(classifyLaneSwapRc(0, std::nullopt), LaneSwapResult::swapped(0));
  EXPECT_EQ(classifyLaneSwapRc(3, std::nullopt), LaneSwapResult::swapped(3));
  EXPECT_EQ(classifyLaneSwapRc(-1, "swap_outbounds:busy"), LaneSwapResult::rejected("busy"));
  EXPECT_EQ(classifyLaneSwapRc(-1, std::nullopt), LaneSwapResult::rejected("unknown"));
  EXPECT_EQ(classifyLaneSwapRc(-2, "swap_outbounds:busy"), LaneSwapResult::stateUnknown(-2));
  EXPECT_EQ(classifyLaneSwapRc(-7, std::nullopt), LaneSwapResult::stateUnknown(-7));

  struct Case {
    std::string text;
    std::string reason;
  };
  // The reason must follow the prefix directly and has at most two parts: a:b:c gives a:b, while a
  // space after the prefix gives unknown.
  const std::vector<Case> cases = {
      {"swap_outbounds:busy", "busy"},
      {"swap_outbounds:lane:p2 failed", "lane:p2"},
      {"swap_outbounds:host_busy: retry later", "host_busy"},
      {"swap_outbounds:tag.v1-x", "tag.v1-x"},
      {"swap_outbounds:a:b:c", "a:b"},
      {"swap_outbounds:", "unknown"},
      {"swap_outbounds: busy", "unknown"},
      {"core busy", "unknown"},
      {"", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(laneSwapRejectReason(c.text), c.reason) << c.text;
}

TEST(LaneSwapTest, OutboundsThatDifferOnlyInVolatileKeysAreTheSame) {
  Json a = outbound("p0");
  Json b = a;
  a["observability"] = {{"probe", 1}};
  b["observability"] = {{"probe", 2}};
  b["h2_profiles"] = "x";
  b["tls_clienthello_specs"] = Json::array();
  EXPECT_TRUE(sameOutbounds(a, b));
  // The port is no volatile key, so this one difference is enough.
  b["p"] = 8443;
  EXPECT_FALSE(sameOutbounds(a, b));
  EXPECT_FALSE(stripVolatileOutboundKeys(a).contains("observability"));
  EXPECT_TRUE(a.contains("observability"));  // the original is untouched
}

TEST(LaneSwapTest, PrimaryAndLaneOutboundsAreFoundByTheirCompactTag) {
  EXPECT_TRUE(isPrimaryOutbound(outbound("p0")));
  EXPECT_FALSE(isPrimaryOutbound(outbound("proxy")));
  EXPECT_TRUE(isLaneOutbound(EntryLaneKind::dedicated, outbound("p0")));
  EXPECT_TRUE(isLaneOutbound(EntryLaneKind::public_, outbound("p2")));
  EXPECT_FALSE(isLaneOutbound(EntryLaneKind::public_, outbound("p0")));
  // A bare text equal to the tag is not an outbound.
  EXPECT_FALSE(isLaneOutbound(EntryLaneKind::dedicated, Json("p0")));
}

}  // namespace
}  // namespace kq
