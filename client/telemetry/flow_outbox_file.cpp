/*
 * Keeps the outbox as one sealed JSON document holding at most one pending batch, the record keys
 * already delivered and the account scope both belong to. Each change loads the current state,
 * checks it and rewrites the whole document, so batch and keys move together. The rewrite goes
 * through a .tmp and a .bak companion, and load settles what an interrupted rewrite left before it
 * reads anything.
 */
#include "client/telemetry/flow_outbox_file.h"

#include <algorithm>
#include <set>

#include "client/foundation/log/sealed_line.h"
#include "client/foundation/platform/atomic_file.h"
#include "client/foundation/values/value_readers.h"
#include "client/telemetry/flow_batch.h"
#include "client/telemetry/outbox_journal_key.h"
#include "client/telemetry/outbox_side_files.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// A scope must have the form of a flow id; anything else counts as no scope.
std::optional<std::string> validScopeOf(const json& v) {
  if (v.is_string() && isValidFlowId(v.get<std::string>())) return v.get<std::string>();
  return std::nullopt;
}

// New keys are appended, so the oldest are at the front and are the ones dropped above the cap.
void keepNewest(std::vector<std::string>& keys) {
  if (keys.size() > kFlowAcknowledgedKeysCap)
    keys.erase(keys.begin(), keys.end() - static_cast<std::ptrdiff_t>(kFlowAcknowledgedKeysCap));
}

std::vector<std::string> acknowledgedKeysOf(const json& doc) {
  const bool current = doc.contains("acknowledged_record_keys") && !doc["acknowledged_record_keys"].is_null();
  // The newer list wins whenever it is present and not null, even if empty. The json() arm makes
  // the whole expression a temporary copy, which the reference keeps alive.
  const json& list = current ? doc["acknowledged_record_keys"]
                             : (doc.contains("acknowledged_flow_ids") ? doc["acknowledged_flow_ids"] : json());
  std::vector<std::string> keys;
  if (!list.is_array()) return keys;
  for (const auto& entry : list) {
    if (!entry.is_string()) continue;
    auto key = upgradeLegacyRecordKey(entry.get<std::string>());
    if (isValidFlowRecordKey(key)) keys.push_back(std::move(key));
  }
  keepNewest(keys);
  return keys;
}

// "0a:1" gives "0a"; a key without a colon comes back whole.
std::string flowIdOf(const std::string& key) { return key.substr(0, key.find(':')); }

}  // namespace

FlowOutboxFile::FlowOutboxFile(fs::path file, std::vector<std::uint8_t> key, StepHook hook)
    : file_(std::move(file)), key_(std::move(key)), hook_(std::move(hook)) {}

void FlowOutboxFile::step(Step s) const {
  if (hook_) hook_(s);
}

FlowOutboxState FlowOutboxFile::load() {
  // Must precede the existence check: a stop between the two renames in write leaves nothing under
  // the main name, though the state survives in the companions.
  recoverOutboxSideFiles(file_);
  if (!outboxFileExists(file_)) return {};
  std::error_code ec;
  const auto size = fs::file_size(file_, ec);
  if (ec) throw FileSystemException("cannot read size", file_.string());
  // Checked before reading, so an oversized file is not pulled into memory.
  if (size > kFlowOutboxFileBytes) throw FlowOutboxUnreadable("flow observability outbox exceeds hard size limit");
  auto bytes = readFileBytes(file_);
  if (!bytes) return {};
  auto text = unsealLogLine(trimBlank(*bytes), key_);
  if (!text) throw FlowOutboxUnreadable("flow observability outbox authentication failed");
  json doc = json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("v") || !doc["v"].is_number_integer() || doc["v"] != 1)
    throw FlowOutboxUnreadable("unsupported flow observability outbox state");

  FlowOutboxState state;
  const auto storedScope = doc.contains("account_scope") ? validScopeOf(doc["account_scope"]) : std::nullopt;
  const bool pendingPresent = doc.contains("pending") && !doc["pending"].is_null();
  // A batch counts only if its own scope equals the document's; otherwise it is left out and the
  // state is marked unscoped below.
  if (pendingPresent && storedScope && doc["pending"].is_object() && doc["pending"].contains("account_scope") &&
      doc["pending"]["account_scope"] == *storedScope)
    state.pending = validateFlowBatch(doc["pending"]);
  state.acknowledgedKeys = acknowledgedKeysOf(doc);
  // The stored scope holds if there was no batch or the batch was accepted. A rejected batch, or
  // keys without a scope, give the legacy marker, and a document with none of these gives no
  // scope.
  if (storedScope && (!pendingPresent || state.pending)) state.scope = storedScope;
  else if (pendingPresent || !state.acknowledgedKeys.empty()) state.scope = kFlowLegacyUnscoped;
  return state;
}

void FlowOutboxFile::putPending(const json& batch) {
  auto state = load();
  const auto scope = batch["account_scope"].get<std::string>();
  // Another account may take over only an outbox with neither a batch nor delivered keys.
  if (state.scope && *state.scope != scope && (state.pending || !state.acknowledgedKeys.empty()))
    throw StateError("flow observability account scope changed");
  if (state.pending) {
    // Storing the same batch again changes nothing. The comparison is on the serialised text, so
    // field order counts too.
    if (state.pending->dump() != batch.dump()) throw StateError("a different flow observability batch is pending");
    return;
  }
  write(batch, state.acknowledgedKeys, scope);
}

void FlowOutboxFile::replacePending(const std::string& expectedPayloadId, const json& batch) {
  auto state = load();
  // Swaps the batch only while the expected one is still pending under the same scope; delivered
  // keys are kept.
  if (!state.pending || (*state.pending)["payload_id"] != expectedPayloadId || !state.scope ||
      *state.scope != batch["account_scope"])
    throw StateError("flow pending batch changed during redaction");
  write(batch, state.acknowledgedKeys, state.scope);
}

void FlowOutboxFile::acknowledge(const std::string& payloadId) {
  auto state = load();
  // Repeating an acknowledgement after the batch has gone is a no-op.
  if (!state.pending) return;
  if ((*state.pending)["payload_id"] != payloadId) throw StateError("flow acknowledgement does not match pending batch");
  auto keys = state.acknowledgedKeys;
  std::set<std::string> known(keys.begin(), keys.end());
  for (const auto& key : (*state.pending)["record_keys"]) {
    const auto k = key.get<std::string>();
    // With a:1 known and a batch of a:1 and b:1, only b:1 is appended.
    if (known.insert(k).second) keys.push_back(k);
  }
  keepNewest(keys);
  write(std::nullopt, keys, state.scope);
}

void FlowOutboxFile::reset() {
  removeOutboxFileIfExists(file_);
  removeOutboxFileIfExists(outboxCompanion(file_, ".tmp"));
  removeOutboxFileIfExists(outboxCompanion(file_, ".bak"));
}

void FlowOutboxFile::write(const std::optional<json>& pending, const std::vector<std::string>& keys,
                           const std::optional<std::string>& scope) {
  json ids = json::array();
  for (const auto& k : keys) ids.push_back(flowIdOf(k));
  // A scope not in flow id form, as the legacy marker may be, is stored as null, and load works it
  // out again.
  const std::optional<std::string> valid = scope && isValidFlowId(*scope) ? scope : std::nullopt;
  const json doc = {{"v", 1},
                    {"pending", pending ? *pending : json()},
                    {"acknowledged_flow_ids", std::move(ids)},
                    {"acknowledged_record_keys", keys},
                    {"account_scope", valid ? json(*valid) : json()}};
  const auto text = doc.dump();
  // Refused before the disk is touched, so the previous state stays.
  if (text.size() > kFlowOutboxDocumentBytes) throw StateError("flow observability outbox exceeds size limit");

  const auto tmp = outboxCompanion(file_, ".tmp");
  const auto bak = outboxCompanion(file_, ".bak");
  std::error_code ec;
  fs::create_directories(file_.parent_path(), ec);
  if (ec) throw FileSystemException("cannot create folder", file_.parent_path().string());
  removeOutboxFileIfExists(tmp);
  // The new document must be complete on disk before the old one is moved aside.
  writeOutboxFileDurably(tmp, sealLogLine(text, key_) + "\n");
  step(Step::tmpWritten);
  removeOutboxFileIfExists(bak);
  if (outboxFileExists(file_)) {
    renameOutboxFile(file_, bak);
    step(Step::fileMovedToBak);
  }
  try {
    renameOutboxFile(tmp, file_);
  } catch (...) {
    // If the move fails, the old file returns to its name, but only when that name is free; the
    // caller still gets the error.
    if (!outboxFileExists(file_) && outboxFileExists(bak)) renameOutboxFile(bak, file_);
    throw;
  }
  step(Step::tmpMovedToFile);
  // Last, so the old state exists until the new one is in place.
  removeOutboxFileIfExists(bak);
}

}  // namespace kq
