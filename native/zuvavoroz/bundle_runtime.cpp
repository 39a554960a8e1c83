/*
 * Holds signed envelopes in two stages: loadMany verifies and stages them by bundle id, and
 * activate moves one at a time into the active set, keyed by kind and item. The status document is
 * built from that active set, the local switch and the client identity, and is cached until one of
 * them changes. Once setSessionKey has installed a key, changes to the active set are also written
 * to a sealed file, together with the sequences of cleared switches. Methods ending in Locked
 * expect the caller to hold mutex_, which is not recursive.
 */
#include "native/zuvavoroz/bundle_runtime.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "native/zuvavoroz/durable_file.h"
#include "native/zuvavoroz/engine.h"

namespace zuv {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr size_t kLoadLimit = 5 * 1024 * 1024;
// Counts distinct bundle ids waiting for activation, not envelopes loaded; an entry leaves the
// staged set only through activate.
constexpr size_t kStagedLimit = 4096;
constexpr uintmax_t kSmallFileLimit = 64 * 1024;
constexpr uintmax_t kLkgLimit = 16 * 1024 * 1024;
// Callers find the owner's JSON record by cutting this exact prefix off the error text, so it is
// part of the interface.
constexpr const char* kOwnerPrefix = "remote_kill_switch_owner:";

std::optional<std::string> readBundleFile(const fs::path& path, uintmax_t limit) {
  std::error_code ec;
  // The size is checked before anything is read, so an oversized file costs no memory. A missing
  // file, a folder or a failed size query ends the same way, as no value.
  if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) > limit || ec) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool isKillSwitch(const json& envelope) { return envelope.value("payload_kind", "") == "kill_switch"; }

// Needs an envelope that passed checkEnvelope or was built here: operator[] on a const object is
// undefined for a missing key.
const json& payloadOf(const json& envelope) { return envelope["payload"]; }

// A value of the wrong type counts as missing, so optional payload fields can be read without a
// type error being thrown.
std::string textOr(const json& object, const char* key, const std::string& fallback = "") {
  return object.contains(key) && object[key].is_string() ? object[key].get<std::string>() : fallback;
}

// Two digits make one byte: "A5" gives 10 * 16 + 5 = 165. Odd lengths and other characters fail,
// and out may then hold the bytes decoded so far. Empty text succeeds with no bytes, so the caller
// has to check the length.
bool fromHex(const std::string& hex, std::string& out) {
  if (hex.size() % 2 != 0) return false;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    int high = digit(hex[i]);
    int low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<char>(high * 16 + low));
  }
  return true;
}

std::string trimmedRuntime(const std::string& text) {
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

// The hooks are called while mutex_ is held, so a hook that called back into this runtime would
// deadlock.
BundleRuntime::BundleRuntime(Hooks hooks) : hooks_(std::move(hooks)) {}

BundleRuntime& BundleRuntime::instance() {
  static BundleRuntime runtime(Hooks{
      [] { return Engine::instance().dataDir(); }, [] { return Engine::instance().running(); },
      [] {
        return static_cast<int64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
      }});
  return runtime;
}

// Runs at the start of the calls that need the trust key or the knobs. While no trust key is held,
// each run tries the file again, so a key that arrives late is picked up without a restart. The
// knobs are read only when the folder changes; editing their file in place has no effect on a live
// runtime.
void BundleRuntime::refreshFolderLocked() {
  std::string folder = hooks_.dataDir();
  if (folder == folder_ && trust_) return;
  bool moved = folder != folder_;
  folder_ = folder;
  if (folder.empty()) return;
  if (auto text = readBundleFile(fs::path(folder) / kBundleTrustFile, kSmallFileLimit)) trust_ = parseTrustDocument(*text);
  if (!moved) return;
  // Starts from the defaults, so a missing file, a malformed one or a value that is not a boolean
  // leaves that knob at its default instead of the previous folder's setting.
  Knobs knobs;
  if (auto text = readBundleFile(fs::path(folder) / kBundleKnobsFile, kSmallFileLimit)) {
    json document = json::parse(*text, nullptr, false);
    if (document.is_object()) {
      if (document.contains("offline_remote_clear") && document["offline_remote_clear"].is_boolean()) {
        knobs.offlineRemoteClear = document["offline_remote_clear"].get<bool>();
      }
      if (document.contains("legacy_fallback") && document["legacy_fallback"].is_boolean()) {
        knobs.legacyFallback = document["legacy_fallback"].get<bool>();
      }
    }
  }
  knobs_ = knobs;
  changedLocked();
}

// Call this after any change that the status shows. Otherwise status() keeps answering with its
// cached text.
void BundleRuntime::changedLocked() { ++version_; }

// Builds keys such as "flow_persona\np1". A kind without an idKey falls back to "switch_id". The
// form must stay in step with the prefix scan in buildStatusLocked and the erase in
// clearRemoteKillSwitch. The kind must be a known one, as the lookup result is used unchecked.
std::string BundleRuntime::itemKeyLocked(const json& envelope) const {
  const BundleKind* kind = findBundleKind(envelope["payload_kind"].get<std::string>());
  const char* idKey = kind->idKey ? kind->idKey : "switch_id";
  return std::string(kind->name) + "\n" + payloadOf(envelope)[idKey].get<std::string>();
}

bool BundleRuntime::matchesClientLocked(const json& payload) const {
  std::string scope = textOr(payload, "scope");
  if (scope == "global") return true;
  // A scope outside these four matches nobody. A missing scope_value reads as empty text and
  // cannot match either, because setClientIdentity leaves empty values out of identity_.
  const char* field = scope == "airport" ? "airport_id" : scope == "user" ? "auth_account_hash" : scope == "node" ? "node_id" : nullptr;
  if (!field) return false;
  auto it = identity_.find(field);
  return it != identity_.end() && it->second == textOr(payload, "scope_value");
}

const BundleRuntime::Active* BundleRuntime::heldSwitchLocked() const {
  // The local switch starts as the candidate with sequence 1, and only a strictly higher sequence
  // replaces it. A remote switch at 1 therefore loses to it and one at 2 wins. Among remote
  // switches with equal sequences, map order keeps the lowest id. The pointer returned refers into
  // active_ or localSwitch_ and is good only until they change.
  const Active* held = localSwitch_ ? &*localSwitch_ : nullptr;
  for (const auto& [key, item] : active_) {
    const json& payload = payloadOf(item.envelope);
    if (!isKillSwitch(item.envelope) || payload["engaged"] != true || !matchesClientLocked(payload)) continue;
    if (!held || bundleSequence(item.envelope["sequence"]) > bundleSequence(held->envelope["sequence"])) held = &item;
  }
  return held;
}

int32_t BundleRuntime::loadMany(const std::string& text, std::string& error) {
  if (text.size() > kLoadLimit) {
    error = "bundle_load_many: batch of " + std::to_string(text.size()) + " bytes exceeds 5 MiB";
    return -1;
  }
  json batch = json::parse(text, nullptr, false);
  if (!batch.is_array()) {
    error = "bundle_load_many: the batch is not a JSON array of envelopes";
    return -1;
  }
  std::lock_guard lock(mutex_);
  refreshFolderLocked();
  if (!trust_) {
    error = std::string("bundle_load_many: no trusted bundle key (") + kBundleTrustFile + " missing or malformed in the data folder)";
    return -5;
  }
  // One clock reading serves the whole batch, so all its envelopes are judged against the same
  // moment.
  int64_t now = hooks_.nowUnixSeconds();
  int32_t staged = 0;
  std::vector<std::string> refused;
  for (const json& envelope : batch) {
    std::string why = checkEnvelope(envelope, *trust_, now);
    if (!why.empty()) {
      refused.push_back(why);
      continue;
    }
    const std::string& id = envelope["bundle_id"].get_ref<const std::string&>();
    // At the limit an id that is already staged may still be replaced, since that does not grow
    // the map. An id that occurs twice in a batch is counted twice, and the later envelope stays.
    if (!staged_.count(id) && staged_.size() >= kStagedLimit) {
      refused.push_back(id + ": too many bundles staged");
      continue;
    }
    staged_[id] = envelope;
    ++staged;
  }
  error.clear();
  // Refusals are joined into one text and do not fail the batch: the result is still the number
  // staged, which may be 0.
  for (const std::string& why : refused) error += (error.empty() ? "bundle_load_many refused: " : "; ") + why;
  return staged;
}

int32_t BundleRuntime::activate(const std::string& bundleId, std::string& error) {
  std::lock_guard lock(mutex_);
  auto found = staged_.find(bundleId);
  if (found == staged_.end()) {
    error = "bundle_activate: " + bundleId + " is not staged";
    return -4;
  }
  // The staged copy is consumed whatever the outcome below, so activating the same id again needs
  // another loadMany.
  json envelope = std::move(found->second);
  staged_.erase(found);
  int64_t now = hooks_.nowUnixSeconds();
  int64_t sequence = bundleSequence(envelope["sequence"]);
  // The key is taken before the envelope is moved into active_, as it is read from the envelope's
  // payload.
  std::string key = itemKeyLocked(envelope);
  lastActivationAt_ = now;
  auto current = active_.find(key);
  auto cleared = isKillSwitch(envelope) ? cleared_.find(payloadOf(envelope)["switch_id"].get<std::string>()) : cleared_.end();
  // The recorded sequence itself is covered too: after a clear at 4, sequences up to 4 are ignored
  // and 5 engages again. The result is still 0, with the reason in last_activation_result.
  if (cleared != cleared_.end() && sequence <= cleared->second) {
    // A replay of a switch that a signed verdict released must not engage it again.
    lastActivationResult_ = "Ok (cleared by a signed verdict)";
  } else if (current != active_.end() && bundleSequence(current->second.envelope["sequence"]) > sequence) {
    // Only a strictly newer active sequence wins, so an equal one is replaced and its activation
    // time renewed. Here the active set and active_bundle_id stay as they were, and nothing is
    // saved.
    lastActivationResult_ = "Ok (superseded by sequence " +
                            std::to_string(bundleSequence(current->second.envelope["sequence"])) + ")";
  } else {
    active_[key] = Active{std::move(envelope), now};
    activeBundleId_ = bundleId;
    lastActivationResult_ = "Ok";
    saveLkgLocked();
  }
  changedLocked();
  error.clear();
  return 0;
}

json BundleRuntime::buildStatusLocked(bool running) const {
  const Active* held = heldSwitchLocked();
  json status = {{"running", running},
                 {"active_bundle_id", activeBundleId_},
                 {"lkg_loaded", lkgLoaded_},
                 {"lkg_age_seconds", lkgAge_},
                 {"legacy_fallback", knobs_.legacyFallback},
                 {"kill_switch_engaged", held != nullptr},
                 {"last_activation_timestamp", lastActivationAt_},
                 {"last_activation_result", lastActivationResult_}};
  if (held) {
    const json& payload = payloadOf(held->envelope);
    json policy = {{"switch_id", payload["switch_id"]},
                   {"reason_code", textOr(payload, "reason_code")},
                   {"reason_message", textOr(payload, "reason_message")}};
    if (payload.contains("user_message") && payload["user_message"].is_string()) policy["user_message"] = payload["user_message"];
    // Without an integer engaged_at in the payload, the time of activation on this device stands
    // in for it.
    policy["engaged_at"] = payload.contains("engaged_at") && payload["engaged_at"].is_number_integer() ? payload["engaged_at"] : json(held->activatedAt);
    if (payload.contains("auto_clear_at") && payload["auto_clear_at"].is_number_integer()) policy["auto_clear_at"] = payload["auto_clear_at"];
    policy["sequence"] = bundleSequence(held->envelope["sequence"]);
    policy["scope"] = payload["scope"];
    if (payload.contains("scope_value")) policy["scope_value"] = payload["scope_value"];
    status["kill_switch_policy"] = std::move(policy);
  }
  static const std::vector<std::pair<const char*, const char*>> lists{{"protocol_template", "protocol_templates"},
                                                                      {"packet_template", "packet_templates"},
                                                                      {"flow_persona", "flow_personas"},
                                                                      {"scenario_policy", "scenario_policies"}};
  for (const auto& [kind, listKey] : lists) {
    json rows = json::array();
    std::string prefix = std::string(kind) + "\n";
    // Keys are sorted, so the rows of one kind lie side by side and the scan stops at the first
    // key without the prefix. The newline in the prefix keeps a kind from matching another whose
    // name merely begins the same way. Rows come out ordered by item id.
    for (auto it = active_.lower_bound(prefix); it != active_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
      json row = payloadOf(it->second.envelope);
      if (!row.contains("schema_version")) row["schema_version"] = 1;
      row["sequence"] = bundleSequence(it->second.envelope["sequence"]);
      row["active_since_unix"] = it->second.activatedAt;
      rows.push_back(std::move(row));
    }
    status[listKey] = std::move(rows);
  }
  return status;
}

std::string BundleRuntime::status() {
  std::lock_guard lock(mutex_);
  refreshFolderLocked();
  bool running = hooks_.engineRunning();
  // The running flag is compared on its own because the engine changes it without moving version_.
  // cachedVersion_ starts at UINT64_MAX, so the first call builds the text.
  if (version_ != cachedVersion_ || running != cachedRunning_) {
    cachedStatus_ = buildStatusLocked(running).dump();
    cachedVersion_ = version_;
    cachedRunning_ = running;
  }
  return cachedStatus_;
}

json BundleRuntime::capability() {
  std::lock_guard lock(mutex_);
  refreshFolderLocked();
  json kinds = json::object();
  for (const BundleKind& kind : bundleKinds()) kinds[kind.name] = {{"min_version", kind.minVersion}, {"max_version", kind.maxVersion}};
  return {{"kernel_version", "2.18.0"},
          {"payload_kinds", std::move(kinds)},
          {"offline_remote_clear", knobs_.offlineRemoteClear},
          {"signature", "ed25519"},
          {"trusted_key", trust_.has_value()},
          {"last_known_good", true}};
}

int32_t BundleRuntime::setLocalKillSwitch(std::string& error) {
  std::lock_guard lock(mutex_);
  // Shaped like a checked remote envelope, so heldSwitchLocked and the status need no special
  // case. It is kept outside active_ and therefore is not written to the sealed file: a restart
  // forgets it.
  json envelope = {{"bundle_id", "local"},
                   {"payload_kind", "kill_switch"},
                   {"sequence", 1},
                   {"payload", {{"switch_id", "local"}, {"scope", "global"}, {"engaged", true}, {"reason_code", "local"}}}};
  localSwitch_ = Active{std::move(envelope), hooks_.nowUnixSeconds()};
  changedLocked();
  error.clear();
  return 0;
}

int32_t BundleRuntime::clearLocalKillSwitch() {
  std::lock_guard lock(mutex_);
  if (!localSwitch_) return 2;
  localSwitch_.reset();
  changedLocked();
  return 0;
}

int32_t BundleRuntime::setClientIdentity(const std::string& text, std::string& error) {
  json document = json::parse(text, nullptr, false);
  if (!document.is_object()) {
    error = "bundle_set_client_identity: not a JSON object";
    return -1;
  }
  std::map<std::string, std::string> identity;
  for (const char* field : {"auth_account_hash", "user_email", "airport_id", "node_id"}) {
    if (!document.contains(field)) continue;
    if (!document[field].is_string()) {
      error = std::string("bundle_set_client_identity: ") + field + " is not a text";
      return -1;
    }
    if (std::string value = document[field].get<std::string>(); !value.empty()) identity[field] = value;
  }
  // The new identity is complete before the lock is taken and replaces the old one whole. A bad
  // field leaves the old identity untouched, and a field left out is forgotten.
  std::lock_guard lock(mutex_);
  identity_ = std::move(identity);
  changedLocked();
  error.clear();
  return 0;
}

int32_t BundleRuntime::setSessionKey(const std::string& hex, std::string& error) {
  std::string key;
  if (!fromHex(hex, key) || key.size() < 16 || key.size() > 64) {
    error = "bundle_set_session_key: the key must be 16 to 64 bytes as hexadecimal text";
    return -1;
  }
  std::lock_guard lock(mutex_);
  refreshFolderLocked();
  sealKey_ = deriveSealKey(key);
  // With nothing active or cleared, as after a restart, the sealed set is loaded. Otherwise the
  // set in memory is the current one and is written under the new key, replacing the file.
  if (active_.empty() && cleared_.empty()) {
    loadLkgLocked();
  } else {
    saveLkgLocked();
  }
  error.clear();
  return 0;
}

int32_t BundleRuntime::clearRemoteKillSwitch(const std::string& switchId, int64_t sequence, std::string& error) {
  error.clear();
  if (trimmedRuntime(switchId).empty() || sequence < 1) {
    error = "remote clear: a switch id and a sequence of 1 or more are needed";
    return -1;
  }
  std::lock_guard lock(mutex_);
  refreshFolderLocked();
  if (!sealKey_) {
    error = "remote clear: no device key installed";
    return -3;
  }
  if (!hooks_.engineRunning() && !knobs_.offlineRemoteClear) {
    error = "remote clear: the bundle runtime is not running and this core cannot clear offline";
    return -4;
  }
  const Active* held = heldSwitchLocked();
  if (!held) return 2;
  const json& payload = payloadOf(held->envelope);
  int64_t heldSequence = bundleSequence(held->envelope["sequence"]);
  // Both id and sequence must match the switch in force. With a@9 held, a request for a@8 gets
  // code 1 and a record naming a@9, so a late verdict cannot release a newer engagement.
  if (payload["switch_id"] != switchId || heldSequence != sequence) {
    json owner = {{"switch_id", payload["switch_id"]}, {"sequence", heldSequence}, {"scope", payload["scope"]}};
    if (payload.contains("scope_value")) owner["scope_value"] = payload["scope_value"];
    error = kOwnerPrefix + owner.dump();
    return 1;
  }
  if (held == (localSwitch_ ? &*localSwitch_ : nullptr)) {
    // A local switch leaves no entry in cleared_, so it can be engaged again with its fixed
    // sequence of 1.
    localSwitch_.reset();
  } else {
    cleared_[switchId] = std::max(cleared_[switchId], sequence);
    // Read before the erase below, which destroys the envelope that held and payload point into.
    const bool wasActiveBundle = textOr(held->envelope, "bundle_id") == activeBundleId_;
    active_.erase("kill_switch\n" + switchId);
    if (wasActiveBundle) activeBundleId_ = latestActiveBundleIdLocked();
    saveLkgLocked();
  }
  changedLocked();
  return 0;
}

std::string BundleRuntime::latestActiveBundleIdLocked() const {
  const Active* latest = nullptr;
  for (const auto& [key, item] : active_) {
    // With equal activation times the later key in map order wins, as times have a resolution of
    // one second.
    if (!latest || item.activatedAt >= latest->activatedAt) latest = &item;
  }
  return latest ? textOr(latest->envelope, "bundle_id") : std::string();
}

void BundleRuntime::saveLkgLocked() {
  // Without a device key or a folder the set lives in memory only; setSessionKey writes it once a
  // key arrives.
  if (!sealKey_ || folder_.empty()) return;
  json set = {{"version", 1}, {"saved_at", hooks_.nowUnixSeconds()}, {"active_bundle_id", activeBundleId_},
              {"active", json::array()}, {"cleared", cleared_}};
  for (const auto& [key, item] : active_) set["active"].push_back({{"envelope", item.envelope}, {"activated_at", item.activatedAt}});
  try {
    replaceFileDurably((fs::path(folder_) / kBundleLkgFile).string(), seal(*sealKey_, set.dump()));
  } catch (const std::runtime_error&) {
    // The running set stays in force; only its copy for the next start is missing.
  }
}

void BundleRuntime::loadLkgLocked() {
  if (!sealKey_ || folder_.empty() || !trust_) return;
  auto sealed = readBundleFile(fs::path(folder_) / kBundleLkgFile, kLkgLimit);
  if (!sealed) return;
  auto plain = unseal(*sealKey_, *sealed);
  // A set sealed under another key, or altered on disk, ends here, and the runtime starts with
  // nothing active.
  if (!plain) return;
  json set = json::parse(*plain, nullptr, false);
  if (!set.is_object() || set.value("version", json()) != 1 || !set.contains("active") || !set["active"].is_array()) return;
  int64_t now = hooks_.nowUnixSeconds();
  // The seal proves who wrote the file; the signatures are checked again all the same, so a
  // trusted key that changed since drops what it no longer vouches for.
  for (const json& item : set["active"]) {
    if (!item.is_object() || !item.contains("envelope") || !checkEnvelope(item["envelope"], *trust_, now).empty()) continue;
    int64_t at = item.contains("activated_at") && item["activated_at"].is_number_integer() ? item["activated_at"].get<int64_t>() : now;
    active_[itemKeyLocked(item["envelope"])] = Active{item["envelope"], at};
  }
  if (set.contains("cleared") && set["cleared"].is_object()) {
    for (const auto& [id, cleared] : set["cleared"].items()) {
      if (bundleSequence(cleared) >= 0) cleared_[id] = bundleSequence(cleared);
    }
  }
  activeBundleId_ = textOr(set, "active_bundle_id");
  lkgLoaded_ = true;
  int64_t savedAt = set.contains("saved_at") && set["saved_at"].is_number_integer() ? set["saved_at"].get<int64_t>() : now;
  // Fixed at load time and not advanced later. A clock set back since the save gives 0 instead of
  // a negative age.
  lkgAge_ = std::max<int64_t>(0, now - savedAt);
  changedLocked();
}

}  // namespace zuv
