/*
 * Turns the egress intent ledger and the selected-node record into file bytes and back, and works
 * out the changed ledger for an append, a replacement or a removal. Bytes pass through decodeJson,
 * then the checks on the outer object, then EgressIntent::fromJson for each entry. The change
 * functions copy the entries only after their checks pass, so a throw leaves the caller's vector
 * as it was. No state is kept here: the caller must carry the result of one change into the next.
 */
#include "client/system_route/egress/egress_ledger.h"

#include <algorithm>
#include <set>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/values/value_readers.h"

namespace kq {

namespace {

using Json = nlohmann::ordered_json;

// Parsed text holds 1 as unsigned, while a value set from a C++ int is signed, so both forms
// count. The text "1" and the float 1.0 give false without reaching get.
bool isSchemaOne(const Json& value) {
  return value.is_number_unsigned() ? value.get<std::uint64_t>() == 1
                                    : value.is_number_integer() && value.get<std::int64_t>() == 1;
}

// Phase and generationId are left out because a replacement may change them, within what
// canReplace allows; ledgerWithReplaced compares operationId itself.
bool sameIdentity(const EgressIntent& a, const EgressIntent& b) {
  return a.scopeId == b.scopeId && a.configFingerprint == b.configFingerprint && a.stableNodeId == b.stableNodeId &&
         a.accountScope == b.accountScope && a.airportScope == b.airportScope && a.protocolScope == b.protocolScope &&
         a.dialAddress == b.dialAddress;
}

}  // namespace

EgressLedgerEntries parseEgressLedger(const nlohmann::ordered_json& value) {
  if (!value.is_object()) throw FormatException("egress intent ledger must be an object");
  // Exactly two members with both names present leaves no room for an unknown key. Each contains
  // must come before its at, which would otherwise throw the JSON library's own exception.
  if (value.size() != 2 || !value.contains("schema_version") || !isSchemaOne(value.at("schema_version")) ||
      !value.contains("entries") || !value.at("entries").is_array())
    throw FormatException("unsupported egress intent ledger schema");
  const Json& list = value.at("entries");
  // Tested before any entry is read: 32 entries pass, 33 throw.
  if (list.size() > kMaxEgressLedgerEntries) throw FormatException("egress intent ledger is oversized");
  EgressLedgerEntries entries;
  entries.reserve(list.size());
  for (const Json& entry : list) entries.push_back(EgressIntent::fromJson(entry));
  // The set holds views into the ids inside entries, so entries must not change while it is in
  // use.
  std::set<std::string_view> seen;
  for (const auto& entry : entries)
    if (!seen.insert(entry.operationId).second) throw FormatException("duplicate egress intent operation_id");
  return entries;
}

EgressLedgerEntries parseEgressLedgerBytes(std::string_view bytes) { return parseEgressLedger(decodeJson(bytes)); }

std::string encodeEgressLedger(const EgressLedgerEntries& entries) {
  Json list = Json::array();
  for (const auto& entry : entries) list.push_back(entry.toJson());
  Json ledger = Json::object();
  // ordered_json writes keys in insertion order, so these two assignments fix the byte layout of
  // the file.
  ledger["schema_version"] = 1;
  ledger["entries"] = std::move(list);
  std::string bytes = encodeEgressJson(ledger);
  if (bytes.size() > kEgressLedgerFileLimit) throw StateError("egress intent ledger exceeds size limit");
  return bytes;
}

DurableSelectedNode parseSelectedNodeBytes(std::string_view bytes) {
  return DurableSelectedNode::fromJson(decodeJson(bytes));
}

std::string encodeSelectedNode(const DurableSelectedNode& record) { return encodeEgressJson(record.toJson()); }

EgressLedgerEntries ledgerWithAppended(const EgressLedgerEntries& entries, const EgressIntent& intent) {
  const EgressIntent next = intent.normalized();
  if (next.phase != TransactionalEgressHostPhase::pending || next.generationId || next.protocolScope != kEgressProtocolScope)
    throw StateError("new egress intent must start in pending phase");
  const bool duplicate = std::any_of(entries.begin(), entries.end(),
                                     [&](const EgressIntent& e) { return e.operationId == next.operationId; });
  // Tested before the size, so repeating a known id on a full ledger reports the duplicate.
  if (duplicate) throw StateError("duplicate egress intent operation_id");
  if (entries.size() >= kMaxEgressLedgerEntries) throw StateError("egress intent ledger is full");
  EgressLedgerEntries result = entries;
  result.push_back(next);
  return result;
}

EgressLedgerEntries ledgerWithReplaced(const EgressLedgerEntries& entries, const EgressIntent& intent,
                                       std::string_view expectedOperationId) {
  const EgressIntent next = intent.normalized();
  const auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const EgressIntent& e) { return e.operationId == expectedOperationId; });
  // The end test must stay first, since the later conditions dereference it.
  if (it == entries.end() || next.operationId != expectedOperationId || !sameIdentity(*it, next) ||
      !EgressIntent::canReplace(*it, next))
    throw StateError("egress intent replacement identity mismatch");
  EgressLedgerEntries result = entries;
  // The iterator belongs to the original vector, so its offset is used to reach the same place in
  // the copy.
  result[static_cast<std::size_t>(it - entries.begin())] = next;
  return result;
}

EgressLedgerEntries ledgerWithRemoved(const EgressLedgerEntries& entries, const EgressIntent& intent) {
  const auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const EgressIntent& e) { return e.operationId == intent.operationId; });
  // The intent is compared as passed, without normalized().
  if (it == entries.end() || !(*it == intent)) throw StateError("refusing to clear a different egress intent");
  EgressLedgerEntries result = entries;
  result.erase(result.begin() + (it - entries.begin()));
  return result;
}

std::optional<EgressIntent> findEgressIntent(const EgressLedgerEntries& entries, std::string_view operationId) {
  std::optional<EgressIntent> found;
  // The scan goes on after a match, because only a full pass can show a second entry with the same
  // id.
  for (const auto& entry : entries) {
    if (entry.operationId != operationId) continue;
    if (found) throw FormatException("duplicate egress intent operation_id");
    found = entry;
  }
  return found;
}

}  // namespace kq
