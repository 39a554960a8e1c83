// The device-id operations of the device manager: the stored id, the decision when none is
// usable, the provisional id while the hardware id is waived, and the settle of a provisional id
// left over against the client identity key bundle.
#include "client/device/device_id_decision.h"

#include <algorithm>

#include "client/device/device_fingerprint.h"
#include "client/device/device_id_reconcile.h"
#include "client/device/device_manager.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/text/strings.h"
#include "client/secure_storage/identity_storage.h"
#include "client/secure_storage/secure_storage.h"

namespace kq {
namespace {

using nlohmann::ordered_json;

constexpr const char* kProvisional = "device_id_provisional";
constexpr const char* kDeviceIdTag = "storage_meta_v1_device_id_tag";

bool holds(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

bool isWaived(const SecureStorage& store) { return store.keySource() == "legacy_waived"; }

}  // namespace

// Drops control characters first and trims afterwards, so a space hidden behind one goes too: a
// 0x01 byte, a space and "ab" give "ab". The cast matters where char is signed, as the bytes of
// non-ASCII text would be negative there and be erased as control characters.
std::string cleanDeviceId(std::string text) {
  text.erase(std::remove_if(text.begin(), text.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }),
             text.end());
  return trimmed(text);
}

// Each entry key of the bundle document is itself JSON text, an array of airport and device id.
// The device ids of the given airport are collected; a missing document gives an empty list. The
// store is held by reference and must outlive the task.
QCoro::Task<std::vector<std::string>> readBundleDeviceIds(std::string airport, SecureStorage& store) {
  const std::optional<ordered_json> document = co_await readIdentitySlotDocument(store, kKeyBundleSlot);
  std::vector<std::string> ids;
  if (!document) co_return ids;
  const ordered_json entries = parseScopedStore(document, kKeyBundleSlot);
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    // Parsed without exceptions: a malformed key gives a discarded value, which is no array and is
    // skipped below.
    const ordered_json key = ordered_json::parse(it.key(), nullptr, false);
    if (!key.is_array() || key.size() != 2 || !key[0].is_string() || key[0] != airport || !key[1].is_string()) continue;
    std::string device = key[1].get<std::string>();
    if (!device.empty()) ids.push_back(std::move(device));
  }
  co_return ids;
}

QCoro::Task<void> updateDeviceIdTag(SecureStorage& store, std::string id, FlushOn flush) {
  const std::optional<std::string> tag = store.diagTagFor(id);
  // Nothing is written when no tag can be made or the stored one already matches, so calling this
  // repeatedly costs no writes.
  if (!tag || store.preferenceText(kDeviceIdTag) == tag) co_return;
  co_await store.writeMarkerQuietly(kDeviceIdTag, *tag, flush);
}

// Three answers: true or false when both tags exist, and none when no tag is stored or none can be
// made for the id. None means unknown and must not be read as a difference.
std::optional<bool> deviceIdTagMatches(const SecureStorage& store, const std::string& id) {
  const std::optional<std::string> stored = store.preferenceText(kDeviceIdTag);
  const std::optional<std::string> tag = stored ? store.diagTagFor(id) : std::nullopt;
  if (!tag) return std::nullopt;
  return *stored == *tag;
}

// A usable stored id wins. Otherwise a waived store hands out a provisional id, and any other case
// decides a new one. Outside the waiver the id is then settled, so the id returned can differ from
// the one read.
QCoro::Task<std::string> DeviceManager::getDeviceId() {
  const StorageReadResult read = co_await store_.readWithState("device_id");
  const bool waived = isWaived(store_);
  std::string id = cleanDeviceId(read.value.value_or(""));
  std::optional<std::string> decided;
  if (!id.empty()) {
    // A non-empty id implies that a value was read, so the dereference holds.
    if (id != *read.value) {
      appLog("[DeviceManager] Cleaned deviceId");
      co_await store_.write("device_id", id);
    }
  } else if (waived && read.state != StoredValueState::value) {
    co_return co_await provisionalDeviceId();
  } else {
    // A stored text that cleans to nothing is no id: decided anew now, never handed out.
    std::function<QCoro::Task<std::string>()> decide = [this, read] { return decideDeviceId(read); };
    auto decision = decision_.run(std::move(decide));
    id = co_await std::move(decision);
    // Remembered because decideDeviceId has already brought the tag of a newly decided id up to
    // date.
    decided = id;
  }
  // While waived there is no settling, as the provisional id may still be in use.
  if (!waived) {
    auto settle = reconcile_->reconcileDeviceIdOnce(id);
    id = co_await std::move(settle);
  }
  // An empty optional differs from any id, so a stored id has its tag checked on each call, and a
  // decided one only if settling changed it.
  if (decided != id) spawnDetached(updateDeviceIdTag(store_, id), "device id tag");
  deviceId_ = id;
  co_return id;
}

// Prefers an id the bundle already knows over a new one. A derived id among the candidates is
// kept, else a sole candidate replaces it. Several candidates without the derived id are
// ambiguous: with {x, y} and a derived z the answer is z.
QCoro::Task<std::string> DeviceManager::decideDeviceId(StorageReadResult read) {
  // A caller that read the store before an earlier decision wrote it finds that decision here.
  if (std::string stored = cleanDeviceId((co_await store_.read("device_id")).value_or("")); !stored.empty())
    co_return stored;
  const std::vector<std::string> ids = co_await bundleIds();
  const std::vector<std::string> candidates = co_await candidatesFrom(ids);
  auto [derived, random] = co_await deriveDeviceId();
  std::string id = derived;
  std::string kind = random ? "device_id_random" : "device_id_regenerated";
  if (holds(candidates, derived)) {
    kind = "device_id_recovered_from_bundle";
  } else if (candidates.size() == 1) {
    id = candidates.front();
    kind = "device_id_recovered_from_bundle";
  }
  id = cleanDeviceId(std::move(id));
  // Compared before updateDeviceIdTag below overwrites the old tag; afterwards the two would
  // match.
  const std::optional<bool> same = deviceIdTagMatches(store_, id);
  // Reported before the id is written: a crash in between decides the same way again and finds
  // the report queued, while after the write the stored id is never reported.
  if (read.state == StoredValueState::unreadable || same || !ids.empty()) {
    // Only a plain regenerated id is renamed by its tag; random and recovered ids keep their kind.
    // A first run with no unreadable value, no tag and no bundle ids reports nothing.
    if (kind == "device_id_regenerated") kind = same.value_or(false) ? "device_id_regenerated_same" : "device_id_changed";
    ordered_json fields{{"state", read.state == StoredValueState::unreadable ? "unreadable" : "absent"},
                        {"bundle_devices", ids.size()},
                        {"tag", !same ? "none" : *same ? "same" : "differs"}};
    co_await store_.recordStorageEvent(kind, std::move(fields));
  }
  // The id goes before its tag. If the process stops in between, the next getDeviceId finds the id
  // stored and renews the tag.
  co_await store_.write("device_id", id);
  co_await updateDeviceIdTag(store_, id);
  appLog("[DeviceManager] Device id decided: " + kind);
  co_return id;
}

// Only an absent value gets the second read; an unreadable one is passed on with its state.
QCoro::Task<StorageReadResult> DeviceManager::readProvisional() {
  StorageReadResult read = co_await store_.readWithState(kProvisional);
  if (read.state == StoredValueState::absent) {
    // The plain read also finds a value the store can still bring back from its backup.
    if (std::optional<std::string> value = co_await store_.read(kProvisional))
      read = StorageReadResult{StoredValueState::value, std::move(value)};
  }
  co_return read;
}

QCoro::Task<std::string> DeviceManager::provisionalDeviceId() {
  const StorageReadResult read = co_await readProvisional();
  std::string id = cleanDeviceId(read.value.value_or(""));
  // An id stored earlier is reused, so the provisional id stays the same between calls, even when
  // it was random.
  if (id.empty()) {
    const std::vector<std::string> ids = co_await bundleIds();
    const std::vector<std::string> candidates = co_await candidatesFrom(ids);
    auto [derived, random] = co_await deriveDeviceId();
    // Exactly one candidate is taken; none or several leave the derived id.
    id = cleanDeviceId(candidates.size() == 1 ? candidates.front() : derived);
    // Stored under its own key, so device_id stays unset and the two can be compared when
    // settling.
    co_await store_.write(kProvisional, id);
    // The random field describes the derivation, even when a bundle candidate was chosen instead.
    ordered_json fields{{"bundle_devices", ids.size()}, {"random", random}};
    co_await store_.recordStorageEvent("device_id_provisional", std::move(fields));
  }
  deviceId_ = id;
  co_return id;
}

// Chooses which id survives once the provisional one is to go. The given id stays if the bundle is
// empty or lists it; else a provisional id listed in the bundle wins, then a sole bundle id, and
// failing both the given id stays.
QCoro::Task<std::string> DeviceManager::settleWithBundle(std::string id, IdentitySlotStates slots) {
  std::vector<std::string> ids;
  if (slots.bundle == IdentitySlotState::readable && idLinks().airportId)
    ids = co_await readBundleDeviceIds(idLinks().airportId(), store_);
  std::optional<std::string> provisional;
  // The provisional id is read only when the bundle contradicts the given id; otherwise it could
  // not change the choice.
  if (!ids.empty() && !holds(ids, id)) {
    if (slots.provisional == IdentitySlotState::readable) {
      std::string text = cleanDeviceId((co_await store_.read(kProvisional)).value_or(""));
      if (!text.empty()) provisional = std::move(text);
    } else if (slots.provisional == IdentitySlotState::pending && ids.size() > 1) {
      // With several bundle ids the pending provisional value could decide between them, so
      // nothing is written or removed yet. A sole bundle id needs no such wait.
      co_return noteDeviceIdSettlePending(std::move(id), store_.status());
    }
  }
  std::string choice = id;
  std::string kept = "original";
  // For a given x and bundle {p, q}, a provisional q gives q and no provisional gives x; for
  // bundle {p} and no provisional the choice is p.
  if (!ids.empty() && !holds(ids, id)) {
    if (provisional && holds(ids, *provisional)) {
      choice = *provisional;
      kept = "provisional";
    } else if (ids.size() == 1) {
      choice = ids.front();
      kept = "bundle";
    }
  }
  // Written before the provisional id is removed: if the process stops in between, the next settle
  // finds the new id in the bundle and keeps it.
  if (choice != id) co_await store_.write("device_id", choice);
  co_await store_.remove(kProvisional);
  ordered_json fields{{"kept", kept}, {"bundle_devices", ids.size()}};
  // Names the slots that could not be opened, so the event shows that the choice was made without
  // them.
  std::vector<std::string> unopened;
  if (slots.provisional == IdentitySlotState::unopenable) unopened.emplace_back("provisional");
  if (slots.bundle == IdentitySlotState::unopenable) unopened.emplace_back("bundle");
  if (!unopened.empty()) fields["unopened"] = unopened.size() == 2 ? "provisional+bundle" : unopened.front();
  co_await store_.recordStorageEvent("device_id_provisional_settled", std::move(fields));
  appLog("[DeviceManager] Provisional device id settled: " + kept);
  co_return choice;
}

QCoro::Task<std::vector<std::string>> DeviceManager::bundleIds() {
  // Without this link the list is empty, so the decision rests on the derived id.
  if (!idLinks().bundleIdsForAirport) co_return std::vector<std::string>{};
  co_return co_await idLinks().bundleIdsForAirport();
}

QCoro::Task<std::vector<std::string>> DeviceManager::candidatesFrom(std::vector<std::string> ids) {
  // Without a resolver each bundle id stays a candidate.
  if (!idLinks().resolveCandidates) co_return ids;
  co_return co_await idLinks().resolveCandidates(std::move(ids));
}

}  // namespace kq
