/*
 * Pins the stored form and the rules of the journal's two records, so a change that would misread
 * files already on disk fails here. Sample records are written to JSON, altered, and read back,
 * and the outcome is compared with an exact text, value or FormatException message. Further tests
 * fix the order in which an intent may move through its phases, and the digest and panel id that
 * tie a stored record to a node. The tests share no state: a table case starts from a fresh
 * sample, so cases can be added or reordered freely.
 */
#include "client/system_route/egress/egress_records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/nodes/model/server_node.h"
#include "client/system_route/egress/egress_scopes.h"
#include "client/system_route/egress/testing/egress_samples.h"
#include "tools/test_support/thrown_message.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;
using P = TransactionalEgressHostPhase;
using test::hex64;
using test::sampleIntent;
using test::sampleSelected;

// Runs a read that is expected to fail and hands back the FormatException's message. Comparing
// whole messages lets the tables tell which rule refused the input, not merely that one did.
std::string formatFailure(const std::function<void()>& read) { return test::thrownMessage<FormatException>(read); }

TEST(EgressIntentTest, PersistedFormIsPinned) {
  auto armed = sampleIntent("op-1", P::armed, 7);
  armed.dialAddress = "10.0.0.1";
  // Compared as text rather than as parsed JSON, so the key order and the compact spacing are
  // pinned too. ordered_json keeps keys in insertion order, which is why dial_address has to be
  // written ahead of generation_id.
  EXPECT_EQ(encodeEgressJson(armed.toJson()),
            R"({"schema_version":2,"phase":"armed","operation_id":"op-1","stable_node_id":")" + hex64('a') +
                R"(","account_scope":")" + hex64('b') + R"(","airport_scope":")" + hex64('c') +
                R"(","scope_id":"sha256:)" + hex64('d') + R"(","config_fingerprint":"hmac-sha256:)" + hex64('e') +
                R"(","protocol_scope":"xray_outbound@1","dial_address":"10.0.0.1","generation_id":7})");
  // Pending: no generation key at all, and no dial address written as the empty text.
  EXPECT_EQ(encodeEgressJson(sampleIntent().toJson()),
            R"({"schema_version":2,"phase":"pending","operation_id":"op-1","stable_node_id":")" + hex64('a') +
                R"(","account_scope":")" + hex64('b') + R"(","airport_scope":")" + hex64('c') +
                R"(","scope_id":"sha256:)" + hex64('d') + R"(","config_fingerprint":"hmac-sha256:)" + hex64('e') +
                R"(","protocol_scope":"xray_outbound@1","dial_address":""})");
}

TEST(EgressIntentTest, ReadsWhatItWritesAndUpgradesVersionOne) {
  // The two samples sit at the ends of the range: a pending intent with neither generation nor
  // dial address, and a committed one with the largest generation, 2^53 - 1. The second operation
  // id also shows that dot, colon, underscore and hyphen are accepted.
  for (const auto& intent : {sampleIntent(), sampleIntent("a.b:c_d-9", P::committed, kMaxEgressGeneration)}) {
    EXPECT_EQ(EgressIntent::fromJson(intent.toJson()), intent);
  }
  // A version 1 record is made by downgrading a current one: the version is set back and the key
  // that version lacks is taken out. Both steps are needed, because the set of keys must match the
  // stated version exactly.
  Json v1 = sampleIntent("op-1", P::applied, 3).toJson();
  v1["schema_version"] = 1;
  v1.erase("dial_address");
  const auto read = EgressIntent::fromJson(v1);
  EXPECT_FALSE(read.dialAddress.has_value());
  // Reading drops the old version number, since the record has no field for it. Writing the same
  // value again therefore yields version 2 with an empty dial address.
  EXPECT_EQ(read.toJson()["schema_version"], 2);
  EXPECT_EQ(read.toJson()["dial_address"], "");
  // Version 1 knows no dial address: carrying one is another schema.
  v1["dial_address"] = "";
  // The value is the empty text, which version 2 accepts, so it is the mere presence of the key
  // that is refused here.
  EXPECT_EQ(formatFailure([&] { EgressIntent::fromJson(v1); }), "unsupported egress intent schema");
}

TEST(EgressIntentTest, DialAddressMustBeTheParsersOwnSpellingOfAnAddress) {
  struct Case {
    std::string dial;
    std::optional<std::string> read;  // none: refused
  };
  // An address must come back from the parser spelled exactly as it was stored. "FD00::1" and
  // "fd00:0::1" name the same address as "fd00::1" but are refused, so one address has one stored
  // text and intents can be compared field by field. Blanks are not trimmed and a port is not
  // split off.
  const Case cases[] = {
      {"", std::nullopt},  // empty: the node's own address (accepted, no dial address)
      {"10.0.0.1", "10.0.0.1"},
      {"fd00::1", "fd00::1"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"node.example", std::nullopt},
      {"010.0.0.1", std::nullopt},
      {"FD00::1", std::nullopt},
      {"fd00:0::1", std::nullopt},
      {" 10.0.0.1", std::nullopt},
      {"10.0.0.1:443", std::nullopt},
  };
  for (const auto& c : cases) {
    Json json = sampleIntent().toJson();
    json["dial_address"] = c.dial;
    // Both the empty text and a refused one have no expected address in the table, so the empty
    // text is told apart here: it must be read without an error, while the others must throw.
    if (c.dial.empty() || c.read) {
      EXPECT_EQ(EgressIntent::fromJson(json).dialAddress, c.read) << c.dial;
    } else {
      EXPECT_EQ(formatFailure([&] { EgressIntent::fromJson(json); }), "invalid egress intent dial_address") << c.dial;
    }
  }
}

TEST(EgressIntentTest, EveryReadingRuleFailsWithItsText) {
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    std::string message;
  };
  // Two suffixes separate two stages of a field's check. A missing text, such as null, a number or
  // "", fails as not a non-empty string; a text of the wrong shape, such as 63 digits or
  // upper-case hex, fails as not a SHA-256 value.
  const std::string sha = " must be a SHA-256 value";
  const std::string nonEmpty = " must be a non-empty string";
  const Case cases[] = {
      {"a list", [](Json& j) { j = Json::array(); }, "egress intent must be an object"},
      {"text", [](Json& j) { j = "intent"; }, "egress intent must be an object"},
      {"schema 3", [](Json& j) { j["schema_version"] = 3; }, "unsupported egress intent schema"},
      {"schema as text", [](Json& j) { j["schema_version"] = "2"; }, "unsupported egress intent schema"},
      {"schema missing", [](Json& j) { j.erase("schema_version"); }, "unsupported egress intent schema"},
      {"phase unknown", [](Json& j) { j["phase"] = "done"; }, "unknown egress intent phase"},
      {"phase a number", [](Json& j) { j["phase"] = 1; }, "unknown egress intent phase"},
      {"phase missing", [](Json& j) { j.erase("phase"); }, "unknown egress intent phase"},
      {"extra key", [](Json& j) { j["note"] = "x"; }, "unsupported egress intent schema"},
      {"dial missing in v2", [](Json& j) { j.erase("dial_address"); }, "unsupported egress intent schema"},
      {"armed without generation", [](Json& j) { j.erase("generation_id"); }, "unsupported egress intent schema"},
      {"pending with generation", [](Json& j) { j["phase"] = "pending"; }, "unsupported egress intent schema"},
      {"operation id empty", [](Json& j) { j["operation_id"] = ""; }, "egress intent operation_id" + nonEmpty},
      {"operation id a number", [](Json& j) { j["operation_id"] = 5; }, "egress intent operation_id" + nonEmpty},
      {"node id upper case", [](Json& j) { j["stable_node_id"] = hex64('A'); }, "egress intent stable_node_id" + sha},
      {"account scope short", [](Json& j) { j["account_scope"] = std::string(63, 'b'); }, "egress intent account_scope" + sha},
      {"airport scope null", [](Json& j) { j["airport_scope"] = nullptr; }, "egress intent airport_scope" + nonEmpty},
      {"scope id upper case", [](Json& j) { j["scope_id"] = "sha256:" + hex64('D'); }, "egress intent scope_id" + sha},
      {"scope id unprefixed", [](Json& j) { j["scope_id"] = hex64('d'); }, "egress intent scope_id" + sha},
      {"fingerprint as plain sha256", [](Json& j) { j["config_fingerprint"] = "sha256:" + hex64('e'); },
       "egress intent config_fingerprint" + sha},
      {"node id before scope id",
       [](Json& j) {
         // Both fields are broken at once, so the message shows which one is checked first.
         // Reordering the checks in the reader would change the reported text and fail this case.
         j["scope_id"] = "x";
         j["stable_node_id"] = "y";
       },
       "egress intent stable_node_id" + sha},
      {"protocol scope empty", [](Json& j) { j["protocol_scope"] = ""; }, "egress intent protocol_scope" + nonEmpty},
      {"protocol scope other", [](Json& j) { j["protocol_scope"] = "xray_outbound@2"; }, "unsupported egress protocol scope"},
      {"protocol scope before operation id pattern",
       [](Json& j) {
         // "op 1" is not empty, so it passes the first check on the operation id and would fail
         // only its pattern check. The protocol scope is reported instead, which places that
         // pattern check after it.
         j["operation_id"] = "op 1";
         j["protocol_scope"] = "x";
       },
       "unsupported egress protocol scope"},
      {"operation id with a blank", [](Json& j) { j["operation_id"] = "op 1"; }, "invalid egress intent operation_id"},
      {"operation id of 129", [](Json& j) { j["operation_id"] = std::string(129, 'o'); }, "invalid egress intent operation_id"},
      {"dial address a number", [](Json& j) { j["dial_address"] = 10; }, "invalid egress intent dial_address"},
      {"generation 0", [](Json& j) { j["generation_id"] = 0; }, "invalid egress intent generation_id"},
      {"generation negative", [](Json& j) { j["generation_id"] = -4; }, "invalid egress intent generation_id"},
      {"generation 2^53", [](Json& j) { j["generation_id"] = 9007199254740992LL; }, "invalid egress intent generation_id"},
      {"generation text", [](Json& j) { j["generation_id"] = "7"; }, "invalid egress intent generation_id"},
      {"generation fractional", [](Json& j) { j["generation_id"] = 7.5; }, "invalid egress intent generation_id"},
  };
  for (const auto& c : cases) {
    // The base is an armed intent because it carries all the keys, generation_id included. The
    // cases can then remove the generation, or switch the phase to pending while 7 stays behind,
    // and both end as an unsupported schema.
    Json json = sampleIntent("op-1", P::armed, 7).toJson();
    c.change(json);
    EXPECT_EQ(formatFailure([&] { EgressIntent::fromJson(json); }), c.message) << c.what;
  }
  // The accepted side of two limits refused above: 128 characters pass where 129 fail, and 2^53 -
  // 1 passes where 2^53 fails.
  Json longest = sampleIntent(std::string(128, 'o'), P::armed, kMaxEgressGeneration).toJson();
  EXPECT_EQ(EgressIntent::fromJson(longest).generationId, kMaxEgressGeneration);
}

TEST(EgressIntentTest, PhasesMoveForwardOneStepKeepingTheGeneration) {
  struct Case {
    P from;
    // Empty goes with pending, the one phase that has no generation.
    std::optional<std::int64_t> fromGen;
    P to;
    std::optional<std::int64_t> toGen;
    bool allowed;
  };
  // From armed with generation 5, only armed 5 and committed 5 are allowed. Generation 6 would
  // belong to a different attempt, applied would skip a phase, and pending would go back. Applied
  // is the end: it can only be restated unchanged.
  const Case cases[] = {
      {P::pending, {}, P::pending, {}, true},     {P::pending, {}, P::armed, 5, true},
      {P::pending, {}, P::committed, 5, false},   {P::pending, {}, P::applied, 5, false},
      {P::armed, 5, P::armed, 5, true},           {P::armed, 5, P::armed, 6, false},
      {P::armed, 5, P::committed, 5, true},       {P::armed, 5, P::committed, 6, false},
      {P::armed, 5, P::applied, 5, false},        {P::armed, 5, P::pending, {}, false},
      {P::committed, 5, P::applied, 5, true},     {P::committed, 5, P::applied, 4, false},
      {P::committed, 5, P::armed, 5, false},      {P::applied, 5, P::applied, 5, true},
      {P::applied, 5, P::committed, 5, false},    {P::applied, 5, P::applied, 6, false},
  };
  for (const auto& c : cases) {
    // Both sides use the operation id "op", because canReplace assumes equal ids and leaves that
    // comparison to its caller.
    EXPECT_EQ(EgressIntent::canReplace(sampleIntent("op", c.from, c.fromGen), sampleIntent("op", c.to, c.toGen)), c.allowed)
        << enumWire(c.from) << " " << c.fromGen.value_or(0) << " -> " << enumWire(c.to) << " " << c.toGen.value_or(0);
  }
}

TEST(EgressIntentTest, DerivedIntentsKeepEverythingButPhaseAndGeneration) {
  auto pending = sampleIntent();
  pending.dialAddress = "fd00::1";
  // A protocol scope that differs from the current one shows that armedWith does not carry this
  // field over: the result below has kEgressProtocolScope again.
  pending.protocolScope = "stale";
  const auto armed = pending.armedWith(9);
  EXPECT_EQ(armed.phase, P::armed);
  EXPECT_EQ(armed.generationId, 9);
  EXPECT_EQ(armed.protocolScope, "xray_outbound@1");
  EXPECT_EQ(armed.dialAddress, "fd00::1");
  EXPECT_EQ(armed.scopeId, pending.scopeId);
  // A later phase keeps its phase when re-armed; only the generation moves.
  EXPECT_EQ(armed.committed().armedWith(11).phase, P::committed);
  EXPECT_EQ(armed.committed().armedWith(11).generationId, 11);
  const auto applied = armed.committed().applied();
  EXPECT_EQ(applied.phase, P::applied);
  EXPECT_EQ(applied.generationId, 9);
  EXPECT_TRUE(EgressIntent::canReplace(armed, armed.committed()));
  EXPECT_TRUE(EgressIntent::canReplace(armed.committed(), applied));
  // Every field takes part in equality, the generation too.
  EXPECT_NE(armed, pending.armedWith(10));
  auto other = armed;
  // The two values now differ in the dial address alone, so equality must look at it as well.
  other.dialAddress.reset();
  EXPECT_NE(armed, other);
}

TEST(DurableSelectedNodeTest, PersistedFormIsPinnedAndReadBack) {
  const auto record = sampleSelected();
  // The same digests a to d appear here as in the sample intent, so this one record can check
  // writing, reading and the derivation from an intent. fromIntent keeps the node id and the three
  // scopes; the phase, generation and fingerprint have no place in this record.
  const std::string golden = R"({"schema_version":1,"stable_node_id":")" + hex64('a') + R"(","account_scope":")" +
                             hex64('b') + R"(","airport_scope":")" + hex64('c') + R"(","scope_id":"sha256:)" +
                             hex64('d') + R"("})";
  EXPECT_EQ(encodeEgressJson(record.toJson()), golden);
  EXPECT_EQ(DurableSelectedNode::fromJson(Json::parse(golden)), record);
  EXPECT_EQ(DurableSelectedNode::fromIntent(sampleIntent("op", P::applied, 4)), record);
}

TEST(DurableSelectedNodeTest, EveryReadingRuleFailsWithItsText) {
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    std::string message;
  };
  // Unlike the intent's reader, this one gives a single message per field whatever is wrong with
  // it: a number, upper-case digits or 65 digits all read as "invalid selected-node" plus the key.
  // A missing or additional key fails earlier, as an unsupported schema.
  const Case cases[] = {
      {"a list", [](Json& j) { j = Json::array(); }, "selected-node record must be an object"},
      {"schema 2", [](Json& j) { j["schema_version"] = 2; }, "unsupported selected-node schema"},
      {"schema as text", [](Json& j) { j["schema_version"] = "1"; }, "unsupported selected-node schema"},
      {"extra key", [](Json& j) { j["dial_address"] = ""; }, "unsupported selected-node schema"},
      {"key missing", [](Json& j) { j.erase("airport_scope"); }, "unsupported selected-node schema"},
      {"node id upper case", [](Json& j) { j["stable_node_id"] = hex64('A'); }, "invalid selected-node stable_node_id"},
      {"account scope a number", [](Json& j) { j["account_scope"] = 1; }, "invalid selected-node account_scope"},
      {"airport scope long", [](Json& j) { j["airport_scope"] = std::string(65, 'c'); }, "invalid selected-node airport_scope"},
      {"scope id unprefixed", [](Json& j) { j["scope_id"] = hex64('d'); }, "invalid selected-node scope_id"},
      {"node id checked first",
       [](Json& j) {
         j["scope_id"] = "";
         j["stable_node_id"] = "";
       },
       "invalid selected-node stable_node_id"},
  };
  for (const auto& c : cases) {
    Json json = sampleSelected().toJson();
    c.change(json);
    EXPECT_EQ(formatFailure([&] { DurableSelectedNode::fromJson(json); }), c.message) << c.what;
  }
}

// Fixes address, port and protocol so that tests vary only the settings and the name. The default
// name is part of a pinned digest below, so changing it would break that test.
ServerNode node(Json settings, std::string name = "HK 01") {
  return ServerNode("h.example", std::move(name), 443, "vless", std::move(settings));
}

TEST(EgressStableNodeIdTest, PersistedValuesArePinned) {
  // HMAC-SHA-256 keyed with the device id over the label, U+0000 and the identity text.
  EXPECT_EQ(egressStableNodeId(node({{"hubrin_id", "hk-01"}}), "device-1"),
            "3420c638cdea7849fccfbeab672072e1613c675075e7b6c44123242ab3515926");
  // Empty settings give no panel id, so this digest covers protocol, address, port and name, here
  // vless, h.example, 443 and "HK 01".
  EXPECT_EQ(egressStableNodeId(node(Json::object()), "device-1"),
            "a399a315d253f593f082e795414c81a94d8288edcfc0277cdda6c3fbe1eabdcd");
  // The device id is trimmed before it keys the digest.
  EXPECT_EQ(egressStableNodeId(node({{"hubrin_id", "hk-01"}}), " device-1\n"),
            egressStableNodeId(node({{"hubrin_id", "hk-01"}}), "device-1"));
}

TEST(EgressStableNodeIdTest, ThePanelIdComesFromThreeKeysInOrder) {
  struct Case {
    Json settings;
    std::optional<std::string> panelId;
  };
  // A key counts only if its trimmed text is not empty. In the second case "  " trims to nothing,
  // so the search moves on to node_id, and the number 42 becomes "42". A null is passed over in
  // the same way, while a blank inside "has blank" is kept.
  const Case cases[] = {
      {{{"hubrin_id", " hk-01 "}, {"node_id", "n"}, {"id", "i"}}, "hk-01"},
      {{{"hubrin_id", "  "}, {"node_id", 42}}, "42"},
      {{{"hubrin_id", nullptr}, {"id", "has blank"}}, "has blank"},
      {{{"id", std::string(113, 'x')}}, std::string(113, 'x')},  // no length or character rule here
      {{{"nodeId", "n-1"}}, std::nullopt},                        // read by the connect records only
      {Json::object(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(egressPanelNodeId(node(c.settings)), c.panelId) << c.settings;

  // Same panel id, same node: display changes and latency do not matter.
  auto a = node({{"node_id", 42}}, "Hong Kong");
  // The panel id is given as the text "42" here and as the number 42 above. Both become the same
  // identity text, so a panel that changes the JSON type does not turn the node into another one.
  auto b = node({{"node_id", "42"}, {"remarks", "new"}}, "HK (renamed)");
  b.latencyMs = 80;
  EXPECT_EQ(egressStableNodeId(a, "device-1"), egressStableNodeId(b, "device-1"));
  EXPECT_NE(egressStableNodeId(a, "device-1"), egressStableNodeId(a, "device-2"));
  // Without a panel id the name is part of the identity, and the plain id differs from the
  // connect records' id.
  EXPECT_NE(egressStableNodeId(node(Json::object(), "A"), "device-1"), egressStableNodeId(node(Json::object(), "B"), "device-1"));
  // The two blanks are trimmed before the check, so they count as an empty device id.
  EXPECT_THROW(egressStableNodeId(a, "  "), ArgumentError);
}

TEST(DurableSelectedNodeTest, FromANodeTakesTheIdentitysScopes) {
  const auto identity = makeEgressIdentity("device-1", "account-digest", "airport-1");
  const auto target = node({{"hubrin_id", "hk-01"}});
  const auto record = DurableSelectedNode::fromNode(target, identity);
  // The same digest as pinned above for "hk-01" and "device-1": fromNode must derive the id by
  // egressStableNodeId, or stored records would stop matching their nodes.
  EXPECT_EQ(record.stableNodeId, "3420c638cdea7849fccfbeab672072e1613c675075e7b6c44123242ab3515926");
  EXPECT_EQ(record.accountScope, identity.accountScope);
  EXPECT_EQ(record.airportScope, identity.airportScope);
  EXPECT_EQ(record.scopeId, identity.scopeId);
  // normalized writes the record and applies the reading rules to it, so this also proves that
  // makeEgressIdentity yields scopes the strict reader accepts.
  EXPECT_EQ(record.normalized(), record);
}

}  // namespace
}  // namespace kq
