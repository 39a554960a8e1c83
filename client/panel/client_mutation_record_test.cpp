/*
 * Tests the mutation record by starting from one valid record and changing a single aspect at a
 * time. The fingerprint is compared with a fixed vector and probed for sensitivity to its inputs,
 * canonical JSON is checked for key order, and the stored form is read back both intact and
 * damaged. The rule tables compare error texts, so they also fix the order in which validate()
 * applies its checks. Records are built afresh or copied, so no case affects another.
 */
#include "client/panel/client_mutation_record.h"

#include <gtest/gtest.h>

#include <functional>

#include "client/foundation/errors/platform_exceptions.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

// The baseline that passes all the rules. Its action is session-bound and of the effect class,
// which is why sessionBound is true and a token is present.
ClientMutationRecord validRecord() {
  ClientMutationRecord r;
  r.airportId = "AIRPORT_1";
  r.deviceId = "dev-1";
  r.accountOwner = "user-7";
  r.action = "plan.order";
  r.operationId = "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
  r.operationCreatedAt = 1'767'225'600;
  // The JSON library makes an object only when each element is a pair starting with a string. The
  // outer list therefore becomes an object, while {1, "a"} stays an array.
  r.params = json{{"n", {1, "a"}}, {"plan_id", 3}};
  r.sessionBound = true;
  r.authorityKeyId = "kid_1";
  // Parentheses give 32 bytes of value 7; braces would give a key of just the two bytes 32 and 7.
  r.authorityKey = Bytes(32, 7);
  r.authoritySessionToken = "token-1";
  // Computed last because it hashes the fields set above; doing it earlier would leave a record
  // that validate() refuses.
  r.requestFingerprint = clientMutationRequestFingerprint(r.accountOwner, r.action, r.airportId, r.deviceId,
                                                          r.params, r.sessionBound);
  return r;
}

// The error text of validate(), "" when it passes.
std::string validationError(const ClientMutationRecord& record) {
  // Catches the common base, so an ArgumentError and a StateError both come back as text with
  // their type name in front.
  try {
    record.validate();
    return "";
  } catch (const AppException& e) {
    return e.toString();
  }
}

// Fixes the label, field order, length prefixes and canonical JSON all at once. If this fails
// after a change to the code, fingerprints of records already stored no longer match either.
TEST(ClientMutationRecordTest, FingerprintMatchesAnIndependentlyComputedVector) {
  // SHA-256 over the label, a NUL and six length-prefixed texts, computed outside this code.
  EXPECT_EQ(clientMutationRequestFingerprint("user-7", "plan.order", "AIRPORT_1", "dev-1",
                                             json{{"plan_id", 3}, {"n", {1, "a"}}}, true),
            "f71a2830bae88d81ff0aa042ffa6ca6a2d945818c00450fd390f773a63620d6c");
}

TEST(ClientMutationRecordTest, FingerprintCoversEveryInputButMemberOrder) {
  // Holds the action, airport and device constant, so the cases below vary only the owner, the
  // params and the session flag.
  const auto fp = [](const std::string& owner, const json& params, bool sessionBound) {
    return clientMutationRequestFingerprint(owner, "plan.order", "AIRPORT_1", "dev-1", params, sessionBound);
  };
  const std::string base = fp("u", json{{"a", 1}, {"b", {{"y", 2}, {"x", 1}}}}, true);
  // The members are swapped both at the top level and inside "b", so sorting the outer map alone
  // would not be enough to pass.
  EXPECT_EQ(fp("u", json{{"b", {{"x", 1}, {"y", 2}}}, {"a", 1}}, true), base);
  struct Case {
    const char* name;
    std::string fingerprint;
  };
  // Each entry differs from the base request in one respect and must give another hash. The number
  // 1 and the text "1" must stay distinct in canonical JSON, or two different requests would share
  // a record.
  const Case changed[] = {
      {"owner", fp("v", json{{"a", 1}, {"b", {{"y", 2}, {"x", 1}}}}, true)},
      {"number vs text", fp("u", json{{"a", "1"}, {"b", {{"y", 2}, {"x", 1}}}}, true)},
      {"pre-auth", fp("u", json{{"a", 1}, {"b", {{"y", 2}, {"x", 1}}}}, false)},
      // Length prefixes keep a text from moving between neighbouring fields.
      {"split shifted", clientMutationRequestFingerprint("u", "plan.orde", "AIRPORT_1", "rdev-1",
                                                         json{{"a", 1}, {"b", {{"y", 2}, {"x", 1}}}}, true)},
  };
  for (const Case& c : changed) EXPECT_NE(c.fingerprint, base) << c.name;
}

TEST(ClientMutationRecordTest, CanonicalJsonSortsMapsByUtf16UnitsAndKeepsListOrder) {
  // The order of the last two keys depends on the unit compared. In UTF-8, U+FF01 starts with EF
  // and U+1F600 with F0, so a byte-wise sort would swap them. The map inside the list is sorted as
  // well, although the list keeps its own order.
  const json value = json::parse(R"({"b":[3,{"z":true,"a":null}],"a":"x y","\uff01":1,"\ud83d\ude00":2})");
  // U+1F600 is a surrogate pair (0xD83D ...), which sorts before U+FF01 in UTF-16.
  EXPECT_EQ(canonicalJson(value), "{\"a\":\"x y\",\"b\":[3,{\"a\":null,\"z\":true}],\"\xF0\x9F\x98\x80\":2,"
                                  "\"\xEF\xBC\x81\":1}");
  const json sorted = sortedKeyMap(json{{"b", 1}, {"a", {{"d", 1}, {"c", 2}}}});
  EXPECT_EQ(sorted.dump(), R"({"a":{"d":1,"c":2},"b":1})");  // only the top level is reordered
}

TEST(ClientMutationRecordTest, JsonRoundTripKeepsEveryFieldInOrder) {
  const ClientMutationRecord record = validRecord();
  // ordered_json iterates in insertion order, so the key list below reflects the order toJson()
  // writes; the library's default json type would list the keys alphabetically.
  const json stored = record.toJson();
  std::vector<std::string> keys;
  for (const auto& [key, value] : stored.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"airport_id", "device_id", "account_owner", "action",
                                            "request_fingerprint", "operation_id", "operation_created_at", "params",
                                            "session_bound", "authority_key_id", "authority_key",
                                            "authority_session_token"}));
  EXPECT_EQ(stored["authority_key"].size(), 32u);
  const ClientMutationRecord back = ClientMutationRecord::fromJson(stored);
  EXPECT_TRUE(back.equals(record));
  // Compared separately because equals() leaves the params out, so a loss there would go
  // unnoticed.
  EXPECT_EQ(back.params, record.params);
}

TEST(ClientMutationRecordTest, FromJsonRefusesMistypedMembers) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"params list", [](json& j) { j["params"] = json::array(); }, "invalid persisted mutation params"},
      {"empty action", [](json& j) { j["action"] = ""; }, "invalid persisted mutation field"},
      {"owner missing", [](json& j) { j.erase("account_owner"); }, "invalid persisted mutation field"},
      {"time text", [](json& j) { j["operation_created_at"] = "1767225600"; }, "invalid persisted mutation time"},
      // "session_bound" counts only when exactly true: a pre-auth record must not carry a token.
      {"bound as 1", [](json& j) { j["session_bound"] = 1; }, "pre-auth authoritySessionToken"},
  };
  for (const Case& c : cases) {
    // Starts from the JSON of a valid record each time, so the changed member is the only reason
    // for a refusal.
    json stored = validRecord().toJson();
    c.change(stored);
    try {
      (void)ClientMutationRecord::fromJson(stored);
      // Reached only when no exception was thrown; without it, a damaged record that is accepted
      // would pass the test silently.
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const AppException& e) {
      // Looks for a part of the text because toString() may put the error type in front of the
      // message.
      EXPECT_NE(e.toString().find(c.error), std::string::npos) << c.name << ": " << e.toString();
    }
  }
  json keyless = validRecord().toJson();
  // A key that is not a list is treated as absent rather than refused, and the record still
  // validates because an empty key is allowed.
  keyless["authority_key"] = "not a list";
  EXPECT_TRUE(ClientMutationRecord::fromJson(keyless).authorityKey.empty());
}

TEST(ClientMutationRecordTest, ValidateRaisesTheFirstViolatedRule) {
  struct Case {
    const char* name;
    std::function<void(ClientMutationRecord&)> change;
    std::string error;
  };
  // The cases follow the order of the checks in validate(). Many changes also make the stored
  // fingerprint wrong, yet the earlier error is reported because that comparison runs last; only
  // "params changed" gets as far as it.
  const Case cases[] = {
      {"airport trailing blank", [](auto& r) { r.airportId = "AIRPORT_1 "; }, "ArgumentError: airportId"},
      {"device 65 bytes", [](auto& r) { r.deviceId = std::string(65, 'd'); }, "ArgumentError: deviceId"},
      {"owner with tab", [](auto& r) { r.accountOwner = "us\ter"; }, "ArgumentError: accountOwner"},
      {"no key id", [](auto& r) { r.authorityKeyId = ""; }, "ArgumentError: authorityKeyId"},
      {"16-byte key", [](auto& r) { r.authorityKey = Bytes(16, 1); }, "ArgumentError: authorityKey"},
      {"session without token", [](auto& r) { r.authoritySessionToken = ""; }, "ArgumentError: authoritySessionToken"},
      {"pre-auth with token",
       [](auto& r) {
         // A pre-auth action keeps the route in step with the cleared flag, so the leftover token
         // is the first rule broken.
         r.action = "auth.send_verify";
         r.sessionBound = false;
       },
       "ArgumentError: pre-auth authoritySessionToken"},
      {"unknown action", [](auto& r) { r.action = "user.info"; }, "StateError: unknown persisted mutation action"},
      {"check class", [](auto& r) { r.action = "device.heartbeat"; },
       "StateError: non-durable action must not be persisted"},
      {"route class", [](auto& r) { r.action = "auth.forget"; }, "StateError: persisted mutation route class mismatch"},
      {"upper-case id", [](auto& r) { r.operationId = "0F8E2A4C-1B3D-4E5F-8A9B-0C1D2E3F4A5B"; },
       "StateError: invalid pending client mutation operation"},
      {"version 1 id", [](auto& r) { r.operationId = "0f8e2a4c-1b3d-1e5f-8a9b-0c1d2e3f4a5b"; },
       "StateError: invalid pending client mutation operation"},
      {"time zero", [](auto& r) { r.operationCreatedAt = 0; }, "StateError: invalid pending client mutation operation"},
      {"transport field", [](auto& r) { r.params["signature"] = "x"; },
       "StateError: persisted mutation params carry transport fields"},
      {"params changed", [](auto& r) { r.params["plan_id"] = 4; }, "StateError: persisted mutation fingerprint mismatch"},
  };
  EXPECT_EQ(validationError(validRecord()), "");
  for (const Case& c : cases) {
    ClientMutationRecord record = validRecord();
    c.change(record);
    EXPECT_EQ(validationError(record), c.error) << c.name;
  }
  // The authority key is not part of the fingerprint, so it can be cleared without computing a new
  // one.
  ClientMutationRecord keyless = validRecord();
  keyless.authorityKey.clear();
  EXPECT_EQ(validationError(keyless), "");
}

TEST(ClientMutationRecordTest, BoundedTextRules) {
  struct Case {
    std::string text;
    std::size_t limit;
    bool bounded;
  };
  // The limit counts bytes, so two three-byte characters fit in 6 and not in 5. Some literals are
  // split because a hex escape takes in all hex digits that follow it: unsplit, the "ab" after
  // \xA0 would be read as part of the escape.
  const Case cases[] = {
      {"abc", 3, true},           {"abcd", 3, false},         {"", 3, false},
      {"a b", 3, true},           {"\xC2\xA0" "ab", 8, false},  // U+00A0 at the start
      {"ab\xE3\x80\x80", 8, false},                             // U+3000 at the end
      {"a\xC2\x85" "b", 8, false},                              // U+0085 inside: a control character
      {"\xE4\xBD\xA0\xE5\xA5\xBD", 6, true},                    // two CJK characters, 6 bytes
      {"\xE4\xBD\xA0\xE5\xA5\xBD", 5, false},
  };
  for (const Case& c : cases) EXPECT_EQ(isBoundedText(c.text, c.limit), c.bounded) << c.text;
}

TEST(ClientMutationRecordTest, EqualityAndReceiptsNameTheOperation) {
  const ClientMutationRecord record = validRecord();
  ClientMutationRecord other = record;
  other.params = json{{"unrelated", true}};
  EXPECT_TRUE(other.equals(record));  // the fingerprint stands for the params
  // Flips the lowest bit of the last byte, turning 7 into 6, to show that the whole key is
  // compared and not just its length.
  other.authorityKey.back() ^= 1;
  EXPECT_FALSE(other.equals(record));

  // Both parts have to agree: the same id one second later fails, and so does the same time with
  // an id that differs only in its first digit.
  EXPECT_TRUE(receiptMatches({record.operationId, record.operationCreatedAt}, record));
  EXPECT_FALSE(receiptMatches({record.operationId, record.operationCreatedAt + 1}, record));
  EXPECT_FALSE(receiptMatches({"1f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b", record.operationCreatedAt}, record));
}

}  // namespace
}  // namespace kq
