/*
 * Pins the verdicts of the provider V3 decisions by feeding single inputs to the selectors, the
 * response validator and the signature check, and comparing the decision or reason code that comes
 * back. Contract and mutation rows mostly edit one member of a valid baseline, so a changed reason
 * code points at the rule that moved. The admitted results are then compared by content, not only
 * by verdict. The signature test makes its own key pair, so one genuine request and altered copies
 * of it can be judged side by side. The tests share no mutable state.
 */
#include "native/zuvavoroz/provider_v3.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <memory>

namespace zuv {
namespace {

using json = nlohmann::ordered_json;

// The time handed to the selector. It lies between the baseline contract's not_before of 0 and
// expires_at of 4102444800, so the baseline is current, and the time rows place their limits
// relative to it.
constexpr uint64_t kNow = 1'800'000'000;

// Builds a contract that the selector accepts in mode 1. Its action list also holds an unknown
// name, a duplicate and a number, which must be filtered out without failing the whole document.
json contract() {
  return json::parse(R"({"schema": "provider-v3-contract@1", "contract_version": 1, "revision": 7, "enabled": true,
    "not_before": 0, "expires_at": 4102444800, "query_path": "/api/v3/client/query", "fallback_path": null,
    "v2_fallback_allowed": false, "authenticated_read_actions": ["user.info", "bogus.read", "user.sub", "user.info", 5]})");
}

// The decision depends on the kind of failure. Malformed text, an unsupported mode or schema, and
// bad routes give "blocked", while an unsupported version, a disabled contract or one outside its
// time window gives "use_v2".
TEST(ProviderV3, ContractSelectionFollowsItsRulesInOrder) {
  struct Case {
    const char* name;
    std::function<std::string()> text;
    int32_t mode;
    const char* decision;
    const char* reason;
  };
  // The inner lambda copies `edit` because it runs later, in the loop, after this call has
  // returned. It parses a new contract each time, so no row sees another row's change.
  auto edited = [](std::function<void(json&)> edit) {
    return [edit] {
      json c = contract();
      edit(c);
      return c.dump();
    };
  };
  // Several rows sit on an edge. not_before at 1800000001 is one second too late for kNow, and
  // expires_at equal to kNow already counts as expired. A version of 1.0 is refused although it
  // equals 1 as a number, and "true" as a string does not enable the contract. A missing
  // not_before is accepted, but a missing v2_fallback_allowed is not.
  std::vector<Case> cases = {
      {"not an object", [] { return std::string("[1]"); }, 1, "blocked", "provider_v3_contract_malformed"},
      {"not json", [] { return std::string("{"); }, 1, "blocked", "provider_v3_contract_malformed"},
      {"mode", edited([](json&) {}), 2, "blocked", "provider_v3_selector_mode_unsupported"},
      {"schema", edited([](json& c) { c["schema"] = "provider-v3-contract@2"; }), 1, "blocked", "provider_v3_contract_schema_unsupported"},
      {"version float", edited([](json& c) { c["contract_version"] = 1.0; }), 1, "use_v2", "provider_v3_contract_version_unsupported"},
      {"version 2", edited([](json& c) { c["contract_version"] = 2; }), 1, "use_v2", "provider_v3_contract_version_unsupported"},
      {"disabled", edited([](json& c) { c["enabled"] = "true"; }), 1, "use_v2", "provider_v3_disabled"},
      {"not yet", edited([](json& c) { c["not_before"] = kNow + 1; }), 1, "use_v2", "provider_v3_contract_not_current"},
      {"expired", edited([](json& c) { c["expires_at"] = kNow; }), 1, "use_v2", "provider_v3_contract_not_current"},
      {"query path", edited([](json& c) { c["query_path"] = "/api/v2/query"; }), 1, "blocked", "provider_v3_contract_routes_invalid"},
      {"fallback null but allowed", edited([](json& c) { c["v2_fallback_allowed"] = true; }), 1, "blocked",
       "provider_v3_contract_routes_invalid"},
      {"fallback path", edited([](json& c) { c["fallback_path"] = "/x"; }), 1, "blocked", "provider_v3_contract_routes_invalid"},
      {"allowed not bool", edited([](json& c) { c.erase("v2_fallback_allowed"); }), 1, "blocked", "provider_v3_contract_routes_invalid"},
      {"accepted", edited([](json& c) { c.erase("not_before"); }), 1, "use_v3", "provider_v3_contract_accepted"},
  };
  // These keys are expected on blocked and use_v2 answers as well as accepted ones, so dropping
  // one from an early return breaks the answer's fixed shape.
  const char* keys[] = {"decision", "reason_code", "contract_version", "contract_revision", "core_abi_version",
                        "schema_version", "authenticated_read_actions", "query_path", "fallback_path", "v2_fallback_allowed"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json answer = selectProviderContract(c.text(), c.mode, kNow);
    EXPECT_EQ(answer["decision"], c.decision);
    EXPECT_EQ(answer["reason_code"], c.reason);
    for (const char* key : keys) EXPECT_TRUE(answer.contains(key)) << key;
  }
  json accepted = selectProviderContract(contract().dump(), 1, kNow);
  // Five entries go in and two come out: "bogus.read", the second "user.info" and the number 5 are
  // dropped, and the rest keep their order of first appearance.
  EXPECT_EQ(accepted["authenticated_read_actions"], json({"user.info", "user.sub"}));
  EXPECT_EQ(accepted["contract_revision"], 7);
  EXPECT_EQ(accepted["core_abi_version"], 2);
  EXPECT_EQ(accepted["schema_version"], "provider-v3-contract@1");
  EXPECT_TRUE(accepted["fallback_path"].is_null());
}

// Three failures are kept apart: a manifest with wrong types or an out-of-range cap, a manifest
// with no item for the action, and a well-typed item whose path is not admitted.
TEST(ProviderV3, MutationSelectionAdmitsOnlyWellFormedRoutes) {
  json item = {{"action", "device.register"}, {"path", "/api/v3/client/query"}, {"requires_session", true},
               {"durable", true}, {"max_response_bytes", 65536}};
  struct Case {
    const char* name;
    std::string mutations;
    const char* action;
    const char* reason;
  };
  // Changes one member in a copy of the baseline and wraps it in a one-item array. Capturing by
  // reference works here because the rows call it at once, while `item` is still alive.
  auto with = [&](const char* key, json value) {
    json changed = item;
    changed[key] = value;
    return json::array({changed}).dump();
  };
  // The cap row uses 16777217, one more than 16 * 1024 * 1024 = 16777216. The pre-auth row changes
  // only the path, so it is refused while requires_session is still true from the baseline.
  std::vector<Case> cases = {
      {"not a list", "{}", "device.register", "provider_v3_mutation_manifest_invalid"},
      {"item not object", "[1]", "device.register", "provider_v3_mutation_manifest_invalid"},
      {"no match", json::array({item}).dump(), "device.remove", "provider_v3_action_unsupported"},
      {"path type", with("path", 5), "device.register", "provider_v3_mutation_manifest_invalid"},
      {"cap too big", with("max_response_bytes", 16777217), "device.register", "provider_v3_mutation_manifest_invalid"},
      {"cap negative", with("max_response_bytes", -1), "device.register", "provider_v3_mutation_manifest_invalid"},
      {"unknown path", with("path", "/api/v2/query"), "device.register", "provider_v3_mutation_route_invalid"},
      {"pre-auth with session", with("path", "/api/v3/client/pre-auth/query"), "device.register",
       "provider_v3_mutation_route_invalid"},
      {"admitted", json::array({item}).dump(), "device.register", "provider_v3_mutation_admitted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(selectProviderMutation(c.action, c.mutations)["reason_code"], c.reason);
  }
  json admitted = selectProviderMutation("device.register", json::array({item}).dump());
  // ordered_json compares objects member by member in sequence, so this fixes the order of the
  // answer's members as well as their values.
  EXPECT_EQ(admitted, json({{"decision", "use_v3"}, {"reason_code", "provider_v3_mutation_admitted"}, {"action", "device.register"},
                            {"path", "/api/v3/client/query"}, {"requires_session", true}, {"durable", true},
                            {"max_response_bytes", 65536}}));
}

// The HTTP status decides before the body matters: 503 gives fallback_v2 only when fallback is
// allowed, and 500 is rejected even then. A body under status 200 must be JSON, then a valid
// envelope, then carry the data its action needs.
TEST(ProviderV3, ResponseValidationAcceptsTheProbeSamplesAndRejectsBrokenAnswers) {
  struct Case {
    const char* action;
    int32_t status;
    const char* body;
    bool fallback;
    const char* decision;
    const char* reason;
  };
  // The data rules depend on `c`: system.caps with an empty `d` is rejected when c is 0 but
  // accepted when c is 1. An envelope member outside the known set is rejected, so a new one needs
  // both the validator and this table changed.
  std::vector<Case> cases = {
      {"user.info", 200, R"({"v":2,"c":2002,"m":"","d":{},"reason":"device_removed"})", false, "accept", "provider_v3_response_accepted"},
      {"device.heartbeat", 200, R"({"v":2,"c":2002,"m":"x","d":{},"reason":"device_removed","rid":"r1"})", false, "accept",
       "provider_v3_response_accepted"},
      {"system.caps", 200, R"({"v":2,"c":0,"m":"","d":{"caps":{}},"envelope_ext_probe":true})", false, "accept",
       "provider_v3_response_accepted"},
      {"device.checkin", 200, R"({"v":2,"c":0,"m":"","d":{},"operation_receipt":{"state":"completed","id":"o","created_at":1}})",
       false, "accept", "provider_v3_response_accepted"},
      {"user.sub", 200, R"({"v":2,"c":0,"m":"","d":{"raw":"","entitlement_generation":1}})", false, "accept",
       "provider_v3_response_accepted"},
      {"user.info", 200, "captive portal", false, "reject", "provider_v3_response_not_json"},
      {"user.info", 200, R"({"v":1,"c":0,"m":"","d":{}})", false, "reject", "provider_v3_response_version_invalid"},
      {"user.info", 200, R"({"v":2,"c":0,"d":{}})", false, "reject", "provider_v3_response_shape_invalid"},
      {"user.info", 200, R"({"v":2,"c":0,"m":"","d":{},"extra":1})", false, "reject", "provider_v3_response_member_unknown"},
      {"user.info", 200, R"({"v":2,"c":0,"m":"","d":{},"reason":"Bad"})", false, "reject", "provider_v3_response_shape_invalid"},
      {"user.info", 200, R"({"v":2,"c":0,"m":"","d":{},"operation_receipt":{"state":"x","id":"y"}})", false, "reject",
       "provider_v3_response_shape_invalid"},
      {"mw.unknown", 200, R"({"v":2,"c":0,"m":"","d":{}})", false, "reject", "provider_v3_action_unsupported"},
      {"system.caps", 200, R"({"v":2,"c":0,"m":"","d":{}})", false, "reject", "provider_v3_response_data_invalid"},
      {"system.caps", 200, R"({"v":2,"c":1,"m":"","d":{}})", false, "accept", "provider_v3_response_accepted"},
      {"user.sub", 200, R"({"v":2,"c":0,"m":"","d":{"entitlement_generation":-1}})", false, "reject",
       "provider_v3_response_data_invalid"},
      {"qr.init", 200, R"({"v":2,"c":0,"m":"","d":{"sid":"s","qr_content":"q"}})", false, "reject", "provider_v3_response_data_invalid"},
      {"device.register", 200, R"({"v":2,"c":0,"m":"","d":{"devices":[1]}})", false, "reject", "provider_v3_response_data_invalid"},
      {"user.info", 503, "", true, "fallback_v2", "provider_v3_route_unavailable"},
      {"user.info", 503, "", false, "reject", "provider_v3_http_status_rejected"},
      {"user.info", 500, "", true, "reject", "provider_v3_http_status_rejected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.body);
    json answer = validateProviderResponse(c.action, c.status, c.body, c.fallback);
    EXPECT_EQ(answer["decision"], c.decision);
    EXPECT_EQ(answer["reason_code"], c.reason);
  }
}

// Writes bytes as an array of numbers from 0 to 255, because a raw key or signature is in general
// not valid UTF-8 and could not be dumped as a JSON string. An empty input gives [] and not null.
json bytesJson(const unsigned char* data, size_t size) {
  json out = json::array();
  for (size_t i = 0; i < size; ++i) out.push_back(data[i]);
  return out;
}

TEST(ProviderV3, TransportDocumentCheckIsEd25519OverThePayloadBytes) {
  // The deleter frees the key on every way out, including the early return that a failed ASSERT
  // makes.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
  ASSERT_TRUE(key);
  unsigned char publicKey[32];
  // OpenSSL reads this as the buffer's capacity and overwrites it with the length written, so it
  // must be set before the call. The signature length below works the same way.
  size_t publicLength = sizeof publicKey;
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(key.get(), publicKey, &publicLength), 1);
  std::string payload = R"({"enabled":false,"schema":"api-transport@1"})";
  unsigned char signature[64];
  size_t signatureLength = sizeof signature;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument stays null because Ed25519 does its own hashing and OpenSSL refuses an
  // explicit digest. It also signs only in one call, so there is no separate update step.
  ASSERT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()), 1);
  ASSERT_EQ(EVP_DigestSign(ctx.get(), signature, &signatureLength,
                           reinterpret_cast<const unsigned char*>(payload.data()), payload.size()), 1);
  json request = {{"key", bytesJson(publicKey, 32)}, {"payload", payload}, {"signature", bytesJson(signature, 64)}};
  EXPECT_EQ(verifyTransportDocument(request.dump()), 1);

  json tampered = request;
  // The added space leaves the JSON meaning the same but changes the signed bytes, so this fails
  // if the payload is ever parsed and written out again before the check.
  tampered["payload"] = payload + " ";
  EXPECT_EQ(verifyTransportDocument(tampered.dump()), 0);
  json shortKey = request;
  // Removing the first element leaves 31 of the 32 key bytes. The request is still well formed, so
  // the answer is 0 and not -1.
  shortKey["key"].erase(0);
  EXPECT_EQ(verifyTransportDocument(shortKey.dump()), 0);
  json badByte = request;
  // 256 does not fit in a byte, which makes the request malformed (-1) and not merely wrongly
  // signed (0). The array and the numeric payload below are malformed too.
  badByte["signature"][0] = 256;
  EXPECT_EQ(verifyTransportDocument(badByte.dump()), -1);
  EXPECT_EQ(verifyTransportDocument("[]"), -1);
  EXPECT_EQ(verifyTransportDocument(R"({"key":[],"payload":1,"signature":[]})"), -1);
}

}  // namespace
}  // namespace zuv
