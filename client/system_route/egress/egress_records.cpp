/*
 * Reads and writes two JSON records, the egress intent and the selected node, and derives the
 * stable node id used in them. Reading is strict: version and phase fix the exact key set, and
 * only then are the single fields checked and copied. An intent moves through pending, armed,
 * committed and applied; armedWith, committed and applied return changed copies, while canReplace
 * judges whether one intent may follow another. A selected-node record can be taken from an intent
 * or computed from a node and an identity.
 */
#include "client/system_route/egress/egress_records.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <initializer_list>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/values/value_readers.h"
#include "client/nodes/model/server_node.h"
#include "client/system_route/egress/egress_scopes.h"

namespace kq {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kScopeIdPrefix = "sha256:";
constexpr std::string_view kFingerprintPrefix = "hmac-sha256:";

bool isLowerHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Both the prefix and the bare digest are checked, so a scope id has exactly 71 characters: 7 for
// "sha256:" and 64 hex digits. A text shorter than the prefix fails the first comparison, so the
// second substr never starts past the end.
bool isPrefixedDigest(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix && text.size() > prefix.size() &&
         isEgressDigest(text.substr(prefix.size()));
}

bool isOperationIdChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == ':' || c == '-';
}

bool isOperationId(std::string_view text) {
  // The length is limited to 1 to 128; the empty test is needed because all_of is true for an
  // empty range.
  return !text.empty() && text.size() <= 128 && std::all_of(text.begin(), text.end(), isOperationIdChar);
}

// An address literal in the platform's own text form: "10.0.0.1" or "fd00::1", never a host name,
// never a spelling the parser would rewrite ("::FFFF:1.2.3.4", "fd00:0::1").
bool isCanonicalAddressLiteral(const std::string& text) {
  // Sized for the longest IPv6 text, so it also holds any IPv4 text.
  std::array<char, INET6_ADDRSTRLEN> back{};
  in_addr v4{};
  // Parsing and printing back must reproduce the input: "fd00:0::1" parses but prints as "fd00::1"
  // and is refused. Comparing the full string also refuses text with an embedded zero byte, which
  // inet_pton would read only up to that byte.
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1)
    return inet_ntop(AF_INET, &v4, back.data(), back.size()) != nullptr && text == back.data();
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1)
    return inet_ntop(AF_INET6, &v6, back.data(), back.size()) != nullptr && text == back.data();
  return false;
}

// True for signed and unsigned integers alike, false for floats and booleans; callers have to
// split the two integer kinds themselves.
bool isInteger(const Json& value) { return value.is_number_integer(); }

bool integerEquals(const Json& value, std::int64_t expected) {
  if (!isInteger(value)) return false;
  // Unsigned values are compared as uint64, so a number above the int64 range is not wrapped into
  // a match. A negative expected value can never equal one.
  if (value.is_number_unsigned()) return expected >= 0 && value.get<std::uint64_t>() == static_cast<std::uint64_t>(expected);
  return value.get<std::int64_t>() == expected;
}

std::optional<std::int64_t> generationFrom(const Json& value) {
  if (!isInteger(value)) return std::nullopt;
  // The range is checked before the cast, so the conversion to int64 cannot change the value.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v < 1 || v > static_cast<std::uint64_t>(kMaxEgressGeneration)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  const auto v = value.get<std::int64_t>();
  if (v < 1 || v > kMaxEgressGeneration) return std::nullopt;
  return v;
}

// Relies on the listed keys being distinct: with equal counts and each key found, nothing extra
// can be present.
bool hasExactlyKeys(const Json& object, const std::vector<std::string_view>& keys) {
  if (object.size() != keys.size()) return false;
  return std::all_of(keys.begin(), keys.end(), [&](std::string_view key) { return object.contains(key); });
}

const std::vector<std::string_view>& intentKeys(int schemaVersion) {
  static const std::vector<std::string_view> v1{"schema_version", "phase", "operation_id", "stable_node_id", "account_scope",
                                                "airport_scope", "scope_id", "config_fingerprint", "protocol_scope"};
  // Version 2 is version 1 plus dial_address, ten keys against nine. generation_id is left out
  // because it depends on the phase, and the reader adds it.
  static const std::vector<std::string_view> v2 = [] {
    auto keys = v1;
    keys.push_back("dial_address");
    return keys;
  }();
  return schemaVersion == 1 ? v1 : v2;
}

const std::string& nonEmptyIntentText(const Json& object, std::string_view key) {
  // at() throws the JSON library's own exception for a missing key, so the key set must be checked
  // first for callers to see a FormatException. The returned reference points into the object and
  // lives no longer than it does.
  const Json& value = object.at(key);
  if (!value.is_string() || value.get_ref<const std::string&>().empty())
    throw FormatException("egress intent " + std::string(key) + " must be a non-empty string");
  return value.get_ref<const std::string&>();
}

std::string intentDigest(const Json& object, std::string_view key, std::string_view prefix) {
  const std::string& text = nonEmptyIntentText(object, key);
  // An empty prefix asks for the bare 64 digits; otherwise the prefix is required and stays part
  // of the returned text.
  const bool ok = prefix.empty() ? isEgressDigest(text) : isPrefixedDigest(text, prefix);
  if (!ok) throw FormatException("egress intent " + std::string(key) + " must be a SHA-256 value");
  return text;
}

}  // namespace

bool isEgressDigest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), isLowerHexDigit);
}

std::string encodeEgressJson(const nlohmann::ordered_json& value) {
  // Compact output with non-ASCII characters left as they are; strict makes invalid UTF-8 throw
  // instead of being replaced or skipped.
  return value.dump(-1, ' ', false, Json::error_handler_t::strict);
}

// ---- EgressIntent ----

Json EgressIntent::toJson() const {
  Json json = Json::object();
  // Version 2 is written even for an intent that was read as version 1, so reading and writing a
  // record upgrades it.
  json["schema_version"] = 2;
  json["phase"] = std::string(enumWire(phase));
  json["operation_id"] = operationId;
  json["stable_node_id"] = stableNodeId;
  json["account_scope"] = accountScope;
  json["airport_scope"] = airportScope;
  json["scope_id"] = scopeId;
  json["config_fingerprint"] = configFingerprint;
  json["protocol_scope"] = protocolScope;
  // Version 2 requires the key, so an absent address is written as an empty text, which the reader
  // turns back into no address.
  json["dial_address"] = dialAddress.value_or("");
  // Written when a value is set, whatever the phase. The reader demands the key exactly in the
  // phases that carry a generation, so phase and generationId must agree for the record to be
  // readable again.
  if (generationId) json["generation_id"] = *generationId;
  return json;
}

EgressIntent EgressIntent::fromJson(const nlohmann::ordered_json& value) {
  if (!value.is_object()) throw FormatException("egress intent must be an object");
  const auto version = value.find("schema_version");
  if (version == value.end() || !(integerEquals(*version, 1) || integerEquals(*version, 2)))
    throw FormatException("unsupported egress intent schema");
  const int schemaVersion = integerEquals(*version, 1) ? 1 : 2;

  // The phase has to be known before the keys are compared, because it decides whether
  // generation_id belongs to them.
  const auto phaseValue = value.find("phase");
  std::optional<TransactionalEgressHostPhase> phase;
  if (phaseValue != value.end() && phaseValue->is_string()) phase = enumFromWire<TransactionalEgressHostPhase>(phaseValue->get_ref<const std::string&>());
  if (!phase) throw FormatException("unknown egress intent phase");

  // Takes a copy, since the list is shared by all calls and a key may be appended for this one.
  auto keys = intentKeys(schemaVersion);
  if (carriesGenerationId(*phase)) keys.push_back("generation_id");
  // From here on every key is known to be present, which the at() calls below depend on.
  if (!hasExactlyKeys(value, keys)) throw FormatException("unsupported egress intent schema");

  EgressIntent intent;
  intent.phase = *phase;
  intent.operationId = nonEmptyIntentText(value, "operation_id");
  intent.stableNodeId = intentDigest(value, "stable_node_id", {});
  intent.accountScope = intentDigest(value, "account_scope", {});
  intent.airportScope = intentDigest(value, "airport_scope", {});
  intent.scopeId = intentDigest(value, "scope_id", kScopeIdPrefix);
  intent.configFingerprint = intentDigest(value, "config_fingerprint", kFingerprintPrefix);
  intent.protocolScope = nonEmptyIntentText(value, "protocol_scope");
  if (intent.protocolScope != kEgressProtocolScope) throw FormatException("unsupported egress protocol scope");
  if (!isOperationId(intent.operationId)) throw FormatException("invalid egress intent operation_id");
  // A version 1 record has no such key, and an empty text in version 2 means the same: dialAddress
  // stays unset.
  if (schemaVersion == 2) {
    const Json& dial = value.at("dial_address");
    if (!dial.is_string()) throw FormatException("invalid egress intent dial_address");
    const std::string& text = dial.get_ref<const std::string&>();
    if (!text.empty()) {
      if (!isCanonicalAddressLiteral(text)) throw FormatException("invalid egress intent dial_address");
      intent.dialAddress = text;
    }
  }
  if (carriesGenerationId(*phase)) {
    intent.generationId = generationFrom(value.at("generation_id"));
    if (!intent.generationId) throw FormatException("invalid egress intent generation_id");
  }
  return intent;
}

bool EgressIntent::canReplace(const EgressIntent& old, const EgressIntent& next) {
  using P = TransactionalEgressHostPhase;
  // Rewriting the same phase is allowed only with an unchanged generation; two pending intents
  // without one count as equal.
  if (old.phase == next.phase) return old.generationId == next.generationId;
  if (old.phase == P::pending && next.phase == P::armed) return next.generationId.has_value();
  // Later steps go forward one phase at a time and keep the generation. Armed 7 to committed 7 is
  // allowed; armed 7 to committed 8, armed to applied and any step back are not.
  const bool forwardByOne = (old.phase == P::armed && next.phase == P::committed) ||
                            (old.phase == P::committed && next.phase == P::applied);
  return forwardByOne && old.generationId && old.generationId == next.generationId;
}

EgressIntent EgressIntent::armedWith(std::int64_t generation) const {
  EgressIntent next = *this;
  // Only a pending intent changes phase here; a later one keeps its phase and just takes the new
  // number. If an armed intent of generation 7 is given 8, canReplace refuses the result as its
  // successor.
  if (next.phase == TransactionalEgressHostPhase::pending) next.phase = TransactionalEgressHostPhase::armed;
  next.generationId = generation;
  next.protocolScope = std::string(kEgressProtocolScope);
  return next;
}

EgressIntent EgressIntent::committed() const {
  EgressIntent next = *this;
  // The phase is set whatever it was before and the generation is kept; whether the step is
  // allowed is for canReplace to tell.
  next.phase = TransactionalEgressHostPhase::committed;
  next.protocolScope = std::string(kEgressProtocolScope);
  return next;
}

EgressIntent EgressIntent::applied() const {
  EgressIntent next = *this;
  next.phase = TransactionalEgressHostPhase::applied;
  next.protocolScope = std::string(kEgressProtocolScope);
  return next;
}

// ---- DurableSelectedNode ----

Json DurableSelectedNode::toJson() const {
  Json json = Json::object();
  json["schema_version"] = 1;
  json["stable_node_id"] = stableNodeId;
  json["account_scope"] = accountScope;
  json["airport_scope"] = airportScope;
  json["scope_id"] = scopeId;
  return json;
}

DurableSelectedNode DurableSelectedNode::fromJson(const nlohmann::ordered_json& value) {
  if (!value.is_object()) throw FormatException("selected-node record must be an object");
  static const std::vector<std::string_view> keys{"schema_version", "stable_node_id", "account_scope", "airport_scope",
                                                  "scope_id"};
  // The key comparison stands first so that at() finds schema_version; a missing key and a wrong
  // version give the same text.
  if (!hasExactlyKeys(value, keys) || !integerEquals(value.at("schema_version"), 1))
    throw FormatException("unsupported selected-node schema");
  // The type test must precede get_ref, which throws on a non-string. The prefix works as in
  // intentDigest, and the failing key is named in the message.
  const auto field = [&](std::string_view key, std::string_view prefix) {
    const Json& v = value.at(key);
    const bool ok = v.is_string() && (prefix.empty() ? isEgressDigest(v.get_ref<const std::string&>())
                                                     : isPrefixedDigest(v.get_ref<const std::string&>(), prefix));
    if (!ok) throw FormatException("invalid selected-node " + std::string(key));
    return v.get<std::string>();
  };
  DurableSelectedNode record;
  record.stableNodeId = field("stable_node_id", {});
  record.accountScope = field("account_scope", {});
  record.airportScope = field("airport_scope", {});
  record.scopeId = field("scope_id", kScopeIdPrefix);
  return record;
}

DurableSelectedNode DurableSelectedNode::fromIntent(const EgressIntent& intent) {
  // Filled by position with four strings, so the order has to follow the struct's declaration; a
  // swapped pair would still compile.
  return DurableSelectedNode{intent.stableNodeId, intent.accountScope, intent.airportScope, intent.scopeId};
}

DurableSelectedNode DurableSelectedNode::fromNode(const ServerNode& node, const EgressIdentity& identity) {
  // The scopes are copied from the identity, while the node id is computed with the identity's
  // device id and so is tied to it.
  return DurableSelectedNode{egressStableNodeId(node, identity.deviceId), identity.accountScope, identity.airportScope,
                             identity.scopeId};
}

// ---- stable node id ----

std::optional<std::string> egressPanelNodeId(const ServerNode& node) {
  // The order is a preference: the first key that yields a text wins, so a node with both
  // "node_id" and "id" uses "node_id".
  for (const char* key : {"hubrin_id", "node_id", "id"})
    if (auto id = nonEmptyTrimmedString(valueAt(node.settings(), key))) return id;
  return std::nullopt;
}

std::string egressStableNodeId(const ServerNode& node, std::string_view deviceId) {
  using namespace std::string_literals;
  std::string identity;
  if (auto panelId = egressPanelNodeId(node)) {
    // The s suffix makes a std::string, so '\0' is appended as a real byte and parts cannot run
    // together: "ab" and "c" differ from "a" and "bc". The label differs from the one below, which
    // keeps the two kinds of input apart. With a panel id, the node's address and name play no
    // part.
    identity = "tessoran-egress-panel-node-v1"s + '\0' + *panelId;
  } else {
    // Without a panel id the node is known by its protocol, server, port and name, so renaming it
    // or moving it to another port changes the input of the digest. Changing the labels, the order
    // or the separators would do the same for every node.
    identity = "tessoran-egress-node-v1"s + '\0' + node.protocol() + '\0' + node.server() + '\0' +
               std::to_string(node.port()) + '\0' + node.name();
  }
  return egressScopeDigest(deviceId, "tessoran-egress-stable-node-id-v1", identity);
}

}  // namespace kq
