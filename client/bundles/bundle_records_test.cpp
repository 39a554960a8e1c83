/*
 * Pins how bundle envelopes and status records treat odd input: wrong types, fractions, missing
 * keys and expiry at the boundary. The envelope tests call the free functions on hand-built JSON,
 * and the record tests run fromJson and then check the fields or the written text. Comparing
 * dump() with a literal also fixes the key order, so reordering the keys of a toJson breaks these
 * tests.
 */
#include "client/bundles/bundle_records.h"

#include <gtest/gtest.h>

#include "client/bundles/bundle_envelope.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

// Checks two separate answers for each envelope: whether it is an engaged switch, and whether it
// may be kept at the given time. For a switch, keeping depends on being engaged. For the other
// kinds it depends on the expiry.
TEST(BundleEnvelope, OnlyTheJsonTrueEngagesAndKeepsAKillSwitch) {
  const std::int64_t now = 1'000;
  struct Case {
    json envelope;
    bool engaged;
    bool retainable;
  };
  // Expiry is cut to a whole number and must then be greater than now. With now at 1000, 1000 and
  // 1000.9 are both expired, while 1001 and 1001.5 (read as 1001) are kept. An expiry that is
  // text, or none at all, counts as no expiry. A kind that is not text still expires.
  const Case cases[] = {
      {{{"payload_kind", "kill_switch"}, {"payload", {{"engaged", true}}}}, true, true},
      {{{"payload_kind", "kill_switch"}, {"payload", {{"engaged", "true"}}}}, false, false},
      {{{"payload_kind", "kill_switch"}, {"payload", {{"engaged", 1}}}}, false, false},
      {{{"payload_kind", "kill_switch"}, {"payload", json::object()}}, false, false},
      {{{"payload_kind", "kill_switch"}, {"payload", "engaged"}}, false, false},
      // An engaged switch outlives its expiry.
      {{{"payload_kind", "kill_switch"}, {"payload", {{"engaged", true}}}, {"expires_at", 5}}, true, true},
      {{{"payload_kind", "scenario_policy"}, {"expires_at", now}}, false, false},
      {{{"payload_kind", "scenario_policy"}, {"expires_at", now + 1}}, false, true},
      {{{"payload_kind", "scenario_policy"}, {"expires_at", now + 0.9}}, false, false},
      {{{"payload_kind", "scenario_policy"}, {"expires_at", now + 1.5}}, false, true},
      {{{"payload_kind", "scenario_policy"}, {"expires_at", "1"}}, false, true},
      {{{"payload_kind", "flow_persona"}}, false, true},
      {{{"payload_kind", 7}, {"expires_at", 1}}, false, false},
  };
  for (const Case& c : cases) {
    // Prints the envelope with a failure, since the cases have no names.
    SCOPED_TRACE(c.envelope.dump());
    EXPECT_EQ(isEngagedKillSwitchEnvelope(c.envelope), c.engaged);
    EXPECT_EQ(isRetainableEnvelope(c.envelope, now), c.retainable);
  }
}

TEST(BundleEnvelope, SequencesReadAsIntegersOnly) {
  EXPECT_EQ(envelopeSequence({{"sequence", 7}}), 7);
  EXPECT_EQ(envelopeSequence({{"sequence", 7.9}}), 7);
  // Fractions are cut toward zero, so -2.5 gives -2 and not -3.
  EXPECT_EQ(envelopeSequence({{"sequence", -2.5}}), -2);
  EXPECT_EQ(envelopeSequence({{"sequence", "7"}}), std::nullopt);
  // A boolean is not taken as 1, and a missing key gives no value instead of 0.
  EXPECT_EQ(envelopeSequence({{"sequence", true}}), std::nullopt);
  EXPECT_EQ(envelopeSequence(json::object()), std::nullopt);
  // An id of the wrong type gives no value here, where the record readers would throw.
  EXPECT_EQ(envelopeBundleId({{"bundle_id", 3}}), std::nullopt);
}

TEST(BundleEnvelope, JournalOnlyKillSwitchNamesItsScopeValueOnlyWhenThereIsOne) {
  json global = journalOnlyKillSwitchEnvelope("ks-1", 4, "global", std::nullopt);
  // With no scope value the key is left out altogether, not written as null.
  EXPECT_EQ(global.dump(),
            R"({"bundle_id":"ks-1","payload_kind":"kill_switch","sequence":4,"journal_only":true,)"
            R"("payload":{"switch_id":"ks-1","scope":"global","engaged":true}})");
  json airport = journalOnlyKillSwitchEnvelope("ks-2", 5, "airport", "ap");
  EXPECT_EQ(airport["payload"].dump(), R"({"switch_id":"ks-2","scope":"airport","scope_value":"ap","engaged":true})");
  // The built envelope must pass the same check as one from the feed, which needs engaged to be
  // the JSON true.
  EXPECT_TRUE(isEngagedKillSwitchEnvelope(airport));
}

TEST(BundleRecords, PolicyReadsIntegersLenientlyAndTextsStrictly) {
  // The text "9" is no number, so the optional auto_clear_at ends up empty. The absent switch_id
  // becomes "", yet the absent user_message stays without a value.
  KillSwitchPolicy policy = KillSwitchPolicy::fromJson({{"engaged_at", 12.7}, {"auto_clear_at", "9"}, {"scope", "user"}});
  EXPECT_EQ(policy.switchId, "");
  EXPECT_EQ(policy.engagedAt, 12);
  EXPECT_EQ(policy.autoClearAt, std::nullopt);
  EXPECT_EQ(policy.userMessage, std::nullopt);
  EXPECT_EQ(policy.scope, "user");
  EXPECT_THROW(KillSwitchPolicy::fromJson({{"switch_id", 5}}), std::exception);
  // Being optional excuses a text from being present, not from having the right type.
  EXPECT_THROW(KillSwitchPolicy::fromJson({{"user_message", true}}), std::exception);
}

TEST(BundleRecords, RowsKeepOnlyTextListElementsAndWriteOptionalKeysWhenSet) {
  FlowPersonaRow persona = FlowPersonaRow::fromJson(
      {{"persona_id", "p"}, {"applies_to_outbound_tags", {"a", 3, nullptr, "b"}}, {"priority", 2.5}});
  // The number and the null are dropped and the order of the rest is kept.
  EXPECT_EQ(persona.appliesToOutboundTags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(persona.priority, 2);
  // Fields missing from the input are still written with their defaults, and the priority 2.5
  // comes out as 2.
  EXPECT_EQ(persona.toJson().dump(),
            R"({"persona_id":"p","schema_version":0,"sequence":0,"active_since_unix":0,"persona_kind":"",)"
            R"("applies_to_outbound_tags":["a","b"],"priority":2})");
  EXPECT_THROW(FlowPersonaRow::fromJson({{"persona_id", 7}}), std::exception);

  ScenarioPolicyRow policy = ScenarioPolicyRow::fromJson({{"policy_id", "s"}, {"candidate_count", 3}});
  EXPECT_FALSE(policy.toJson().contains("fallback_kind"));
  EXPECT_FALSE(FlowPersonaRow::fromJson({{"persona_id", "p"}}).toJson().contains("priority"));
  EXPECT_EQ(ScenarioPolicyRow::fromJson({{"fallback_kind", "direct"}}).toJson()["fallback_kind"], "direct");

  PacketTemplateRow packet = PacketTemplateRow::fromJson({{"template_id", "t"}, {"applies_to", "tls"}});
  // A bare text is not wrapped into a list of one element: "tls" gives an empty list.
  EXPECT_TRUE(packet.appliesTo.empty());
  EXPECT_EQ(packet.toJson().dump(),
            R"({"template_id":"t","schema_version":0,"sequence":0,"active_since_unix":0,"applies_to":[],)"
            R"("record_size_mode":"","padding_mode":""})");
  // The missing template_id doesn't throw, so a row without an id still reads.
  EXPECT_EQ(ProtocolTemplateRow::fromJson({{"required_capabilities", {"x", false}}}).requiredCapabilities,
            std::vector<std::string>{"x"});
}

}  // namespace
}  // namespace kq
