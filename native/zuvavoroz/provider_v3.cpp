/*
 * Decides whether and how a client uses a provider's v3 interface, and checks what comes back. One
 * function picks v3, v2 or a block from the provider's contract, one admits a single mutating
 * action from a manifest, one judges an HTTP answer, and one verifies an Ed25519 signature. The
 * first three return JSON with a decision and a reason code, the last a number. Nothing is kept
 * between calls except constant tables, so the code needs no order of calls. Malformed JSON text
 * becomes a refusal, as parsing runs without exceptions.
 */
#include "native/zuvavoroz/provider_v3.h"

#include <openssl/evp.h>

#include <memory>
#include <regex>
#include <set>
#include <vector>

namespace zuv {
namespace {

using json = nlohmann::ordered_json;

// Used twice: to filter the reads a contract offers, and to recognise an action when its response
// is checked. A read missing here is dropped from the first and rejected by the second.
const std::vector<std::string>& v3ReadActions() {
  static const std::vector<std::string> actions = {
      "user.info",      "mw.addresses",       "device.list",       "system.caps",
      "user.entitlement.watch", "user.sub",   "notice.list",       "app.check_update",
      "plan.list",      "pay.methods",        "user.transfer",     "invite.info",
      "order.list",     "order.detail",       "cs.history",        "user.bundle_runtime_fetch",
      "user.routing_rules", "user.preview_rule_entries", "user.list_rule_subscriptions",
      "user.list_rule_entries", "entry.pool", "entry.pool.page"};
  return actions;
}

// The remaining actions whose responses are recognised. selectProviderMutation() does not consult
// this set; it goes by the manifest, so an action admitted there but absent here has its response
// rejected.
const std::set<std::string>& catalogueActions() {
  static const std::set<std::string> actions = {
      "auth.send_verify", "auth.forget", "airport.2fa_verify", "qr.init", "qr.status", "qr.from_panel",
      "auth.confirm_desktop", "user.change_pwd", "user.reset_sub", "user.delete", "device.register",
      "device.remove", "device.checkin", "device.heartbeat", "session.refresh", "entry.probe", "plan.order",
      "plan.pay", "order.cancel", "coupon.check", "user.redeem", "invite.generate",
      "user.preview_rule_subscription", "user.add_rule_subscription", "user.create_rule_subscription_from_entries",
      "user.update_rule_subscription", "user.remove_rule_subscription", "user.refresh_rule_subscriptions",
      "user.set_default_rule_group_enabled", "user.fork_default_rule_group", "user.fork_rule_subscription",
      "user.update_rule_entries", "cs.open", "cs.send", "cs.send_image", "client.telemetry.ingest",
      "client.telemetry.preauth", "client.crash.report", "client.diag.upload", "client.diag.upload_preauth"};
  return actions;
}

// A manifest may name only these paths, compared exactly, so it cannot direct a mutation to
// another route.
const std::set<std::string>& v3ClientPaths() {
  static const std::set<std::string> paths = {"/api/v3/client/pre-auth/query", "/api/v3/client/query",
                                              "/api/v3/client/telemetry",      "/api/v3/client/crash-report",
                                              "/api/v3/client/diag/upload",    "/api/v3/client/cs/image"};
  return paths;
}

// Numbers written with a fraction are floats to the parser, so 1.0 is refused where 1 passes.
bool isInteger(const json& value) { return value.is_number_integer() || value.is_number_unsigned(); }

// Blocked and v2 decisions carry the same keys as an accepted one, with nulls and an empty list,
// so a reader finds every key in each case. Acceptance overwrites them.
json contractDecision(const std::string& decision, const std::string& reason) {
  return {{"decision", decision},
          {"reason_code", reason},
          {"contract_version", nullptr},
          {"contract_revision", nullptr},
          {"core_abi_version", nullptr},
          {"schema_version", nullptr},
          {"authenticated_read_actions", json::array()},
          {"query_path", nullptr},
          {"fallback_path", nullptr},
          {"v2_fallback_allowed", false}};
}

json decision(const std::string& decision, const std::string& reason) {
  return {{"decision", decision}, {"reason_code", reason}};
}

// Integer comparison that also holds for values beyond the signed range.
bool greaterThan(const json& value, uint64_t now) {
  // The caller must have checked isInteger(); get would throw on a string. The parser stores
  // non-negative integers as unsigned, so the signed path is for negatives, which are never
  // greater: cast without the v >= 0 test, -1 would become the largest uint64_t.
  if (value.is_number_unsigned()) return value.get<uint64_t>() > now;
  int64_t v = value.get<int64_t>();
  return v >= 0 && static_cast<uint64_t>(v) > now;
}

// Looks only at the fields named here. An optional field may be missing but not of the wrong type,
// and an action without a branch passes with any object. The caller has already made sure that d
// is an object.
bool validDataForAction(const std::string& action, const json& d) {
  auto optionalType = [&](const char* key, auto check) { return !d.contains(key) || check(d[key]); };
  auto isText = [](const json& v) { return v.is_string(); };
  auto isObject = [](const json& v) { return v.is_object(); };
  auto isBool = [](const json& v) { return v.is_boolean(); };
  auto isNumber = [](const json& v) { return v.is_number(); };
  if (action == "user.info") return optionalType("u", isObject);
  if (action == "user.sub") {
    // Accepts 0 and up: -1 and 1.5 both fail.
    return optionalType("raw", isText) && optionalType("entitlement_generation", [](const json& v) {
             return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
           });
  }
  if (action == "system.caps") return d.contains("caps") && d["caps"].is_object();
  if (action == "session.refresh") return optionalType("refreshed", isBool) && optionalType("expires_in_s", isInteger);
  if (action == "qr.init") {
    // All three must be present as strings; an empty string still passes.
    for (const char* key : {"sid", "qr_content", "channel_secret"}) {
      if (!d.contains(key) || !d[key].is_string()) return false;
    }
    return true;
  }
  if (action == "qr.status") return d.contains("status") && d["status"].is_string();
  if (action == "device.register") {
    return optionalType("device_id", isText) && optionalType("registered_at", isNumber) &&
           optionalType("max_devices", isNumber) && optionalType("current_devices", isNumber) &&
           optionalType("unlimited", isBool) && optionalType("devices", [](const json& v) {
             // An empty list passes, while a single item that is not an object fails the whole
             // answer.
             if (!v.is_array()) return false;
             for (const json& item : v) {
               if (!item.is_object()) return false;
             }
             return true;
           });
  }
  return true;
}

}  // namespace

// "blocked" is for a contract that cannot be understood or names wrong routes, "use_v2" for a
// readable one that is of another version, switched off or outside its time window. The first
// failing check decides, so a disabled contract with bad routes still gives use_v2.
json selectProviderContract(const std::string& contractJson, int32_t mode, uint64_t now) {
  json contract = json::parse(contractJson, nullptr, false);
  if (contract.is_discarded() || !contract.is_object()) return contractDecision("blocked", "provider_v3_contract_malformed");
  if (mode != 1) return contractDecision("blocked", "provider_v3_selector_mode_unsupported");
  if (!contract.contains("schema") || contract["schema"] != "provider-v3-contract@1") {
    return contractDecision("blocked", "provider_v3_contract_schema_unsupported");
  }
  // The conditional yields a copy, which the reference keeps alive to the end of the function. A
  // missing key reads as null, which isInteger() refuses. The route fields below are read the same
  // way.
  const json& version = contract.contains("contract_version") ? contract["contract_version"] : json();
  if (!isInteger(version) || version.get<int64_t>() != 1) {
    return contractDecision("use_v2", "provider_v3_contract_version_unsupported");
  }
  if (!contract.contains("enabled") || contract["enabled"] != true) return contractDecision("use_v2", "provider_v3_disabled");
  bool notCurrent = false;
  // The window includes its start and excludes its end. With now = 100, a not_before of 100 is
  // current, but an expires_at of 100 has already run out. An absent bound sets no limit.
  if (contract.contains("not_before") && isInteger(contract["not_before"])) {
    notCurrent = notCurrent || greaterThan(contract["not_before"], now);
  }
  if (contract.contains("expires_at") && isInteger(contract["expires_at"])) {
    notCurrent = notCurrent || !greaterThan(contract["expires_at"], now);
  }
  if (notCurrent) return contractDecision("use_v2", "provider_v3_contract_not_current");
  const json& queryPath = contract.contains("query_path") ? contract["query_path"] : json();
  const json& fallbackPath = contract.contains("fallback_path") ? contract["fallback_path"] : json();
  const json& fallbackAllowed = contract.contains("v2_fallback_allowed") ? contract["v2_fallback_allowed"] : json();
  // The fallback path may be null or the one v2 route. The flag must be a real boolean, so leaving
  // it out blocks the contract, and it cannot be true without a path to fall back to.
  bool routesValid = queryPath == "/api/v3/client/query" && (fallbackPath.is_null() || fallbackPath == "/api/v2/query") &&
                     fallbackAllowed.is_boolean() && !(fallbackPath.is_null() && fallbackAllowed == true);
  if (!routesValid) return contractDecision("blocked", "provider_v3_contract_routes_invalid");

  json reads = json::array();
  // Unknown names and repeats are dropped without refusing the contract, and the contract's order
  // is kept: ["order.list", "x", "order.list"] becomes ["order.list"].
  std::set<std::string> seen;
  if (contract.contains("authenticated_read_actions") && contract["authenticated_read_actions"].is_array()) {
    for (const json& item : contract["authenticated_read_actions"]) {
      if (!item.is_string()) continue;
      std::string action = item.get<std::string>();
      bool known = false;
      for (const std::string& read : v3ReadActions()) known = known || read == action;
      // insert().second is true only the first time a name is added, so this one test also removes
      // duplicates.
      if (known && seen.insert(action).second) reads.push_back(action);
    }
  }
  json out = contractDecision("use_v3", "provider_v3_contract_accepted");
  out["contract_version"] = version;
  // Passed on as it came, without a type check; null when the contract has none.
  out["contract_revision"] = contract.contains("revision") ? contract["revision"] : json();
  out["core_abi_version"] = 2;
  out["schema_version"] = contract["schema"];
  out["authenticated_read_actions"] = reads;
  out["query_path"] = queryPath;
  out["fallback_path"] = fallbackPath;
  out["v2_fallback_allowed"] = fallbackAllowed;
  return out;
}

json selectProviderMutation(const std::string& action, const std::string& mutationsJson) {
  json mutations = json::parse(mutationsJson, nullptr, false);
  bool valid = !mutations.is_discarded() && mutations.is_array();
  // Every item must be an object, so one stray value blocks the manifest even if the wanted entry
  // is well formed. An invalid document is swapped for an empty array, which leaves the loop
  // nothing to visit.
  for (const json& item : valid ? mutations : json::array()) valid = valid && item.is_object();
  if (!valid) return decision("blocked", "provider_v3_mutation_manifest_invalid");
  // Points into mutations, which lives until the function returns. The first entry for the action
  // wins and later duplicates are ignored.
  const json* match = nullptr;
  for (const json& item : mutations) {
    if (item.contains("action") && item["action"] == action) {
      match = &item;
      break;
    }
  }
  if (!match) return decision("blocked", "provider_v3_action_unsupported");
  const json& item = *match;
  auto has = [&](const char* key, auto check) { return item.contains(key) && check(item[key]); };
  // Only the matched entry is checked for these four fields, and each is required. A missing or
  // mistyped one gives the same reason as an unreadable manifest.
  bool shaped = has("path", [](const json& v) { return v.is_string(); }) &&
                has("requires_session", [](const json& v) { return v.is_boolean(); }) &&
                has("durable", [](const json& v) { return v.is_boolean(); }) &&
                has("max_response_bytes", [](const json& v) {
                  // The limit is 16 MiB inclusive: 16777216 passes and 16777217 does not. Unsigned
                  // values are compared as such, because a huge one converted to int64_t could
                  // turn negative.
                  if (v.is_number_unsigned()) return v.get<uint64_t>() <= 16777216u;
                  return v.is_number_integer() && v.get<int64_t>() >= 0 && v.get<int64_t>() <= 16777216;
                });
  if (!shaped) return decision("blocked", "provider_v3_mutation_manifest_invalid");
  std::string path = item["path"].get<std::string>();
  // The pre-auth route cannot be combined with requires_session. The other listed paths accept
  // either value.
  if (!v3ClientPaths().count(path) || (path == "/api/v3/client/pre-auth/query" && item["requires_session"] == true)) {
    return decision("blocked", "provider_v3_mutation_route_invalid");
  }
  json out = decision("use_v3", "provider_v3_mutation_admitted");
  out["action"] = action;
  out["path"] = path;
  out["requires_session"] = item["requires_session"];
  out["durable"] = item["durable"];
  out["max_response_bytes"] = item["max_response_bytes"];
  return out;
}

// Checks run from the outside in: HTTP status, envelope, action, then the action's data. The
// reason code therefore names the outermost problem, and an unknown action is reported only once
// the envelope is sound.
json validateProviderResponse(const std::string& action, int32_t status, const std::string& body, bool fallbackAllowed) {
  if (status != 200) {
    // These three statuses lead to v2 only if the caller allows it. Any other status, such as 500,
    // is rejected regardless of the flag, and the body is not read.
    if (fallbackAllowed && (status == 404 || status == 501 || status == 503)) {
      return decision("fallback_v2", "provider_v3_route_unavailable");
    }
    return decision("reject", "provider_v3_http_status_rejected");
  }
  json answer = json::parse(body, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) return decision("reject", "provider_v3_response_not_json");
  // The envelope's own version is 2, even on the v3 routes.
  if (!answer.contains("v") || !isInteger(answer["v"]) || answer["v"].get<int64_t>() != 2) {
    return decision("reject", "provider_v3_response_version_invalid");
  }
  if (!answer.contains("c") || !isInteger(answer["c"]) || !answer.contains("m") || !answer["m"].is_string() ||
      !answer.contains("d") || !answer["d"].is_object()) {
    return decision("reject", "provider_v3_response_shape_invalid");
  }
  // The envelope is closed: one member outside this set rejects the whole answer, so a new field
  // has to be listed here before a provider sends it.
  static const std::set<std::string> kMembers = {"v", "c", "d", "m", "reason", "rid", "operation_receipt", "envelope_ext_probe"};
  for (auto it = answer.begin(); it != answer.end(); ++it) {
    if (!kMembers.count(it.key())) return decision("reject", "provider_v3_response_member_unknown");
  }
  // One lower-case letter plus up to 63 more characters, so 1 to 64 in all. An empty reason fails.
  static const std::regex kReason("^[a-z][a-z0-9_]{0,63}$");
  if (answer.contains("reason") &&
      (!answer["reason"].is_string() || !std::regex_match(answer["reason"].get<std::string>(), kReason))) {
    return decision("reject", "provider_v3_response_shape_invalid");
  }
  // Counts bytes, not characters: 64 pass and 65 do not.
  if (answer.contains("rid") && (!answer["rid"].is_string() || answer["rid"].get<std::string>().size() > 64)) {
    return decision("reject", "provider_v3_response_shape_invalid");
  }
  if (answer.contains("operation_receipt")) {
    // The receipt is optional, but once present it needs all three fields. Further members inside
    // it are not refused, unlike in the envelope.
    const json& receipt = answer["operation_receipt"];
    if (!receipt.is_object() || !receipt.contains("state") || !receipt["state"].is_string() || !receipt.contains("id") ||
        !receipt["id"].is_string() || !receipt.contains("created_at") || !isInteger(receipt["created_at"])) {
      return decision("reject", "provider_v3_response_shape_invalid");
    }
  }
  bool known = catalogueActions().count(action) > 0;
  for (const std::string& read : v3ReadActions()) known = known || read == action;
  if (!known) return decision("reject", "provider_v3_action_unsupported");
  // Only code 0 has its data checked. An answer with another code is accepted too, so "accept"
  // means a well-formed answer, not that the action succeeded; the caller still has to read c.
  bool success = answer["c"].is_number_unsigned() ? answer["c"].get<uint64_t>() == 0 : answer["c"].get<int64_t>() == 0;
  if (success && !validDataForAction(action, answer["d"])) return decision("reject", "provider_v3_response_data_invalid");
  return decision("accept", "provider_v3_response_accepted");
}

// Returns 1 for a valid signature, 0 for one that does not verify, and -1 when the request itself
// is malformed. Key and signature arrive as JSON arrays of byte values.
int32_t verifyTransportDocument(const std::string& requestJson) {
  json request = json::parse(requestJson, nullptr, false);
  if (request.is_discarded() || !request.is_object() || !request.contains("key") || !request["key"].is_array() ||
      !request.contains("payload") || !request["payload"].is_string() || !request.contains("signature") ||
      !request["signature"].is_array()) {
    return -1;
  }
  auto bytesOf = [](const json& list, std::vector<unsigned char>& out) {
    for (const json& item : list) {
      // The range check comes before the narrowing cast, which would otherwise turn 256 into 0. An
      // unsigned value too large for int64_t converts to a negative and is refused as well.
      if (!isInteger(item) || item.get<int64_t>() < 0 || item.get<int64_t>() > 255) return false;
      out.push_back(static_cast<unsigned char>(item.get<int64_t>()));
    }
    return true;
  };
  std::vector<unsigned char> key;
  std::vector<unsigned char> signature;
  if (!bytesOf(request["key"], key) || !bytesOf(request["signature"], signature)) return -1;
  // Ed25519 has fixed sizes, 32 bytes for a public key and 64 for a signature. A wrong length
  // counts as a failed verification, not as a malformed request.
  if (key.size() != 32 || signature.size() != 64) return 0;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (!pkey) return 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument stays null because Ed25519 does its own hashing; OpenSSL supports it only
  // through the one-shot EVP_DigestVerify call below.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return 0;
  // The signature covers the decoded string, not its escaped JSON form: a \n in the request is
  // verified as a single newline byte. The explicit length also keeps embedded zero bytes.
  const std::string& payload = request["payload"].get_ref<const std::string&>();
  int rc = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
  // OpenSSL can return a negative value on error, so anything but 1 becomes 0 and -1 keeps its
  // meaning of a malformed request.
  return rc == 1 ? 1 : 0;
}

}  // namespace zuv
