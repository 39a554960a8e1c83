/*
 * Checks the readers and request builders by comparing plain strings: outcomeOf turns a return or
 * an exception into one text, and tables pair each answer with the text it must give. Most answers
 * are built as JSON, dumped and parsed again, so the readers see values with the types a parser
 * yields. The rows fix which failure wins as well as what is accepted, so reordering checks in a
 * reader can break them. Request tests compare whole texts, key order included.
 */
#include "client/system_route/egress/egress_management_responses.h"

#include <gtest/gtest.h>

#include <functional>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/system_route/egress/egress_scopes.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// These constants are initialised in order of declaration, so kHex has to stay above kFingerprint,
// which is built from it.
const std::string kHex(64, 'a');
const std::string kFingerprint = "hmac-sha256:" + kHex;
const std::string kScope = "sha256:" + std::string(64, 'b');

// What a reader did with an answer: "ok", "format: <text>" or "management: <code>".
std::string outcomeOf(const std::function<void()>& read) {
  // Exceptions of other types are not caught here; a JSON type error thrown inside a reader, for
  // instance, reaches GoogleTest and fails the test.
  try {
    read();
    return "ok";
  } catch (const EgressManagementError& error) {
    return "management: " + error.errorCode();
  } catch (const FormatException& error) {
    return "format: " + error.message();
  }
}

// Empty text gives no value at all, which differs from the text "null": that parses to an optional
// holding a JSON null.
std::optional<Json> parsed(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return Json::parse(text);
}

// Wraps a result in a valid success envelope and returns text. The later parse matters for
// numbers: an int 7 is stored as signed in Json but comes back unsigned, while -7 stays signed, so
// both integer branches of the generation check are exercised.
std::string success(const Json& result) { return Json{{"ok", true}, {"result", result}}.dump(); }

// The expected text uses the forms produced by outcomeOf, prefix included.
struct ReaderCase {
  const char* response;  // "" for no answer at all
  std::string expected;
};

void runTable(const std::vector<ReaderCase>& cases, const std::function<void(const std::optional<Json>&)>& reader) {
  for (const ReaderCase& c : cases) {
    // The trace adds the answer to a failure message, and EXPECT_EQ does not stop the loop, so one
    // run reports every failing row.
    SCOPED_TRACE(c.response);
    EXPECT_EQ(outcomeOf([&] { reader(parsed(c.response)); }), c.expected);
  }
}

// Rows with a wrong key set expect the schema text, while rows with the right keys and a wrong
// type expect the envelope or error text. An unknown code such as "exploded" is a format failure,
// not a management error, and an empty error text is still accepted because only its type is
// checked.
TEST(EgressManagementResponses, Envelope) {
  runTable(
      {
          {"", "format: egress management response must be an object"},
          {"[]", "format: egress management response must be an object"},
          {"\"ok\"", "format: egress management response must be an object"},
          {R"({"ok":true,"result":{}})", "ok"},
          {R"({"ok":true,"result":{},"extra":1})", "format: egress management fields do not match schema"},
          {R"({"result":{}})", "format: egress management fields do not match schema"},
          {R"({"ok":1,"result":{}})", "format: invalid egress management success envelope"},
          {R"({"ok":"false","result":{}})", "format: invalid egress management success envelope"},
          {R"({"ok":true,"result":[]})", "format: invalid egress management success envelope"},
          {R"({"ok":false,"error_code":"not_armed","error":"no armed switch"})", "management: not_armed"},
          {R"({"ok":false,"error_code":"internal_error","error":""})", "management: internal_error"},
          {R"({"ok":false,"error_code":"exploded","error":"x"})", "format: invalid egress management error"},
          {R"({"ok":false,"error_code":"not_armed","error":3})", "format: invalid egress management error"},
          {R"({"ok":false,"error_code":7,"error":"x"})", "format: invalid egress management error"},
          {R"({"ok":false,"error_code":"not_armed"})", "format: egress management fields do not match schema"},
          {R"({"ok":false,"error_code":"not_armed","error":"x","result":{}})",
           "format: egress management fields do not match schema"},
      },
      [](const std::optional<Json>& r) { parseEgressManagementEnvelope(r); });
  // The caller gets the inner object itself, without the envelope around it.
  EXPECT_EQ(parseEgressManagementEnvelope(Json::parse(R"({"ok":true,"result":{"a":[1]}})")), Json::parse(R"({"a":[1]})"));
}

TEST(EgressManagementResponses, EveryManagementCodeRaisesTheCodedError) {
  // Looping over the shared list makes a newly added code covered without a new row. Going through
  // EgressConfigureResult also shows that a reader lets the coded error pass before it looks at
  // its own keys.
  for (std::string_view code : kTransactionalEgressErrorCodes) {
    const Json response = {{"ok", false}, {"error_code", code}, {"error", "detail"}};
    EXPECT_EQ(outcomeOf([&] { EgressConfigureResult::fromResponse(response); }), "management: " + std::string(code));
  }
}

TEST(EgressManagementResponses, ConfigureResult) {
  // The flags are deliberately unequal and still read as "ok", since the reader checks their type
  // and not their value.
  const Json good = {{"status", "configured"}, {"contract", "host_replay@1"}, {"protocol_scope", "xray_outbound@1"},
                     {"switch_ready", false}, {"recovery_required", true}};
  // Replaces one value in a copy of the good result. The key set stays intact, so the row gets
  // past the schema check and fails on the value alone.
  auto with = [&](const char* key, Json value) {
    Json result = good;
    result[key] = std::move(value);
    return success(result);
  };
  // The good result has five keys; this copy has six and the next one four, covering both ways a
  // key set can be wrong.
  Json extra = good;
  extra["scope_id"] = kScope;
  Json missing = good;
  missing.erase("recovery_required");
  // Texts and expected outcomes are paired by index, so a row has to be added at the same position
  // in both lists and their lengths must stay equal.
  const std::vector<std::string> texts = {success(good),
                                          success(extra),
                                          success(missing),
                                          with("status", "armed"),
                                          with("contract", "host_replay@2"),
                                          with("protocol_scope", "xray_outbound@2"),
                                          with("switch_ready", "true"),
                                          with("recovery_required", nullptr)};
  const std::vector<std::string> expected = {"ok",
                                             "format: egress management fields do not match schema",
                                             "format: egress management fields do not match schema",
                                             "format: invalid egress configure result",
                                             "format: invalid egress configure result",
                                             "format: invalid egress configure result",
                                             "format: invalid egress configure result",
                                             "format: invalid egress configure result"};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    EXPECT_EQ(outcomeOf([&] { EgressConfigureResult::fromResponse(Json::parse(texts[i])); }), expected[i]);
  }
}

TEST(EgressManagementResponses, IdentityResult) {
  // The parameters are Json and not int or string, so that a row can pass a value of the wrong
  // type.
  auto identity = [](Json version, Json scope, Json fingerprint) {
    return success({{"schema_version", version}, {"protocol_scope", scope}, {"config_fingerprint", fingerprint}});
  };
  // The value 1.0 is dumped with its decimal point and comes back as a float, which the version
  // check refuses. The fingerprint rows each break one part of the form: upper-case digits, 63
  // digits in place of 64, another prefix, a trailing newline and a null.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {identity(1, "xray_outbound@1", kFingerprint), "ok"},
      {identity(2, "xray_outbound@1", kFingerprint), "format: unsupported egress identity schema"},
      {identity(1.0, "xray_outbound@1", kFingerprint), "format: unsupported egress identity schema"},
      {identity("1", "xray_outbound@1", kFingerprint), "format: unsupported egress identity schema"},
      {identity(1, "sing_outbound@1", kFingerprint), "format: unsupported egress identity schema"},
      {identity(1, "xray_outbound@1", "hmac-sha256:" + std::string(64, 'A')), "format: invalid egress config_fingerprint"},
      {identity(1, "xray_outbound@1", "hmac-sha256:" + std::string(63, 'a')), "format: invalid egress config_fingerprint"},
      {identity(1, "xray_outbound@1", "sha256:" + kHex), "format: invalid egress config_fingerprint"},
      {identity(1, "xray_outbound@1", kFingerprint + "\n"), "format: invalid egress config_fingerprint"},
      {identity(1, "xray_outbound@1", nullptr), "format: invalid egress config_fingerprint"},
      {success({{"schema_version", 1}, {"protocol_scope", "xray_outbound@1"}}),
       "format: egress management fields do not match schema"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(outcomeOf([&] { EgressIdentityResult::fromResponse(Json::parse(text)); }), expected);
  }
  // Acceptance alone would not show which value was stored, so the fingerprint is compared as
  // well.
  EXPECT_EQ(EgressIdentityResult::fromResponse(Json::parse(identity(1, "xray_outbound@1", kFingerprint))).configFingerprint,
            kFingerprint);
}

TEST(EgressManagementResponses, AckResult) {
  // As with the identity rows, Json parameters let the generation be a text, a float or a number
  // out of range.
  auto ack = [](Json status, Json operation, Json generation) {
    return success({{"status", status}, {"operation_id", operation}, {"generation_id", generation}});
  };
  // All rows are read with generation 7 and operation "op-1" expected. The value 8 is a valid
  // generation and so a mismatch, whereas 0, -7, "7", 7.0 and 2^53 are not generations at all and
  // get the other text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {ack("acknowledged", "op-1", 7), "ok"},
      {ack("applied", "op-1", 7), "format: egress ack identity mismatch"},
      {ack("acknowledged", "op-2", 7), "format: egress ack identity mismatch"},
      {ack("acknowledged", "op-1", 8), "format: egress ack identity mismatch"},
      {ack("acknowledged", "op-1", 0), "format: invalid egress generation_id"},
      {ack("acknowledged", "op-1", -7), "format: invalid egress generation_id"},
      {ack("acknowledged", "op-1", "7"), "format: invalid egress generation_id"},
      {ack("acknowledged", "op-1", 7.0), "format: invalid egress generation_id"},
      {ack("acknowledged", "op-1", 9007199254740992ULL), "format: invalid egress generation_id"},
      {success({{"status", "acknowledged"}, {"operation_id", "op-1"}}),
       "format: egress management fields do not match schema"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(outcomeOf([&] { EgressAckResult::fromResponse(Json::parse(text), 7, "op-1"); }), expected);
  }
  // The largest allowed generation must pass; together with the refused 9007199254740992 above,
  // this pins the limit from both sides.
  EXPECT_EQ(outcomeOf([&] { EgressAckResult::fromResponse(Json::parse(ack("acknowledged", "op-1", 9007199254740991LL)),
                                                          9007199254740991LL, "op-1"); }),
            "ok");
}

// The operation id contains every punctuation mark its pattern allows: hyphen, dot, colon and
// underscore. Status and action are parameters so that a row can cross them.
Json recoveryResult(const char* status, const char* action) {
  return {{"status", status},     {"scope_id", kScope},           {"operation_id", "op-1.a:b_c-d"},
          {"generation_id", 42},  {"config_fingerprint", kFingerprint}, {"protocol_scope", "xray_outbound@1"},
          {"required_action", action}};
}

TEST(EgressManagementResponses, RecoveryStatus) {
  // Picks the action that suits the status, so the changed key is the only thing wrong and the
  // expected text can be tied to it.
  auto changed = [](const char* status, const char* key, Json value) {
    Json result = recoveryResult(status, std::string(status) == "prepared" ? "discard" : "replay");
    result[key] = std::move(value);
    return success(result);
  };
  // A complete committed result with the clean form's flag added: eight keys where seven are
  // required, so it is refused although each key is known in one form or the other.
  Json extra = recoveryResult("committed", "replay");
  extra["switch_ready"] = true;
  // The clean rows separate a wrong flag type from a wrong key set. The operation_id rows try an
  // empty text, a space and 129 characters, one more than allowed. The last three rows show that
  // an unusable status is reported before the keys are looked at.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {success({{"status", "clean"}, {"switch_ready", true}}), "ok"},
      {success({{"status", "clean"}, {"switch_ready", "yes"}}), "format: invalid clean recovery result"},
      {success({{"status", "clean"}, {"switch_ready", true}, {"scope_id", kScope}}),
       "format: egress management fields do not match schema"},
      {success({{"status", "clean"}}), "format: egress management fields do not match schema"},
      {success(recoveryResult("prepared", "discard")), "ok"},
      {success(recoveryResult("committed", "replay")), "ok"},
      {success(recoveryResult("prepared", "replay")), "format: invalid egress recovery action"},
      {success(recoveryResult("committed", "discard")), "format: invalid egress recovery action"},
      {changed("committed", "protocol_scope", "xray_outbound@2"), "format: invalid egress recovery action"},
      {success(extra), "format: egress management fields do not match schema"},
      {changed("prepared", "scope_id", "sha256:" + std::string(64, 'G')), "format: invalid egress scope_id"},
      {changed("prepared", "operation_id", ""), "format: invalid egress operation_id"},
      {changed("prepared", "operation_id", "op 1"), "format: invalid egress operation_id"},
      {changed("prepared", "operation_id", std::string(129, 'o')), "format: invalid egress operation_id"},
      {changed("committed", "generation_id", 0), "format: invalid egress generation_id"},
      {changed("committed", "generation_id", true), "format: invalid egress generation_id"},
      {changed("committed", "config_fingerprint", kHex), "format: invalid egress config_fingerprint"},
      {success({{"status", "armed"}}), "format: unknown egress recovery status"},
      {success({{"status", 1}, {"switch_ready", true}}), "format: unknown egress recovery status"},
      {success(Json::object()), "format: unknown egress recovery status"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(outcomeOf([&] { EgressRecoveryStatus::fromResponse(Json::parse(text)); }), expected);
  }
  // The expected record is filled by position, in the order the struct declares its fields; the
  // defaulted operator== then compares all five.
  EXPECT_EQ(EgressRecoveryStatus::fromResponse(Json::parse(success(recoveryResult("committed", "replay")))),
            (EgressRecoveryStatus{TransactionalEgressRecoveryPhase::committed, kScope, "op-1.a:b_c-d", 42, kFingerprint}));
  // A clean answer equals a default record even with switch_ready false, since the flag is checked
  // and then dropped.
  EXPECT_EQ(EgressRecoveryStatus::fromResponse(Json::parse(success({{"status", "clean"}, {"switch_ready", false}}))),
            EgressRecoveryStatus{});
}

TEST(EgressManagementResponses, RequestDocumentsAreExactBytes) {
  // Only the scope id of this identity appears in the expected request; the device id and the two
  // digests must not.
  const EgressIdentity identity{"device-1", kHex, kHex, kScope};
  // Comparing the whole text catches a moved key or an added space, which a comparison of parsed
  // objects could miss.
  EXPECT_EQ(egressConfigureRequest(identity),
            R"({"schema_version":1,"contract":"host_replay@1","scope_id":")" + kScope +
                R"(","protocol_scope":"xray_outbound@1","preflight_profile":"operator_default@1"})");
  // Uses the largest generation to show that it is written with all its digits, without an
  // exponent or rounding.
  EXPECT_EQ(egressAckRequest({kScope, "op-1", 9007199254740991LL, kFingerprint, EgressAckDisposition::discarded}),
            R"({"schema_version":1,"scope_id":")" + kScope +
                R"(","operation_id":"op-1","generation_id":9007199254740991,"config_fingerprint":")" + kFingerprint +
                R"(","protocol_scope":"xray_outbound@1","disposition":"discarded"})");
  // The text around it is already fixed by the check above, so only the other disposition word is
  // searched for.
  EXPECT_NE(egressAckRequest({kScope, "op-1", 1, kFingerprint, EgressAckDisposition::applied}).find(R"("disposition":"applied")"),
            std::string::npos);
}

TEST(EgressManagementResponses, TheIdentityRequestIsTheFirstOutbound) {
  // The settings list "b" before "a", so a container that sorts its keys would fail this test. The
  // second outbound must leave no trace in the request.
  const Json set = Json::parse(R"([{"tag":"proxy","protocol":"vless","settings":{"b":1,"a":2}},{"tag":"direct"}])");
  EXPECT_EQ(egressIdentityRequest(set), R"({"tag":"proxy","protocol":"vless","settings":{"b":1,"a":2}})");
  // The bad inputs are an empty list, an object, a list that starts with a number, and null; each
  // must give the format error before any element is used.
  for (const char* bad : {"[]", "{}", "[1]", "null"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(outcomeOf([&] { egressIdentityRequest(Json::parse(bad)); }), "format: egress outbound set is empty");
  }
}

}  // namespace
}  // namespace kq
