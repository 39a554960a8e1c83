/*
 * Finds out which combination of machine values sealed the stored preferences, and sets up the
 * keyring entry from it. adoptKeyring collects the sealed proof fields, and runAdoptionSearch
 * tries candidate keys on them and records in a plan which key opened what. StorageKeySelection
 * and learnedKeysFromAdoption read that plan to settle the write key and the older keys worth
 * keeping. The entry has to be in place before fields are re-sealed, and whatever stays closed is
 * handled last, followed by a report.
 */
#include "client/secure_storage/keyring_adoption.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <thread>

#include "client/foundation/async/clock.h"
#include "client/foundation/async/when_all.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/secure_storage/sealed_value.h"
#include "client/secure_storage/secure_storage.h"
#include "client/secure_storage/storage_key_candidate.h"
#include "client/secure_storage/storage_keys.h"

namespace kq {

using nlohmann::ordered_json;
using namespace storage_keys;

namespace {

constexpr const char* kOrderFences = "payment_plan_order_submission_fences";

// substr throws for a label shorter than two characters, so partsLabel has to return at least that
// many.
std::string joined(const std::vector<std::string>& parts) { return partsLabel(parts).substr(2); }

// Each combination once, by its joined key material.
std::vector<MachineIdentityCandidate> distinctCandidates(std::vector<MachineIdentityCandidate> list,
                                                         const std::string& platform) {
  // The first of several equal combinations stays and the order is kept, because the search tries
  // candidates in this order and pairs its ready-made key with the front one.
  std::vector<MachineIdentityCandidate> out;
  std::set<std::string> seen;
  for (auto& candidate : list)
    if (seen.insert(joined(candidate.partsWith(platform))).second) out.push_back(std::move(candidate));
  return out;
}

// The first key to open a field owns it, since opened fields are skipped from then on. The key
// goes into plan.tried even if it opens nothing, so the list shows the whole search.
void tryOnClosedFields(StorageAdoptionPlan& plan, const AdoptionKey& key, const AdoptionOpen& open) {
  plan.tried.push_back(key);
  for (const auto& field : plan.fields) {
    if (plan.opened.count(field.name)) continue;
    if (auto text = open(key.key, field)) plan.opened.emplace(field.name, AdoptionOpened(key, std::move(*text)));
  }
}

}  // namespace

// The position in this list is the field's index, and indexes below 6, up to "device_id", form the
// group that the search and the selection prefer. Inserting or moving a name therefore changes
// which fields count as low.
const std::vector<std::string>& adoptionProofFieldNames() {
  static const std::vector<std::string> names = {
      "security_client_identity_key_bundle",
      "security_client_identity_auth_operations",
      "security_client_mutation_operations",
      "security_client_identity_pending_operation",
      "security_desktop_qr_login_operation",
      "device_id",
      "user_subscriptions",
      kOrderFences,
      "chain_proxy_enabled",
      "user_id",
  };
  return names;
}

// Decides which fields the search must open before it may stop early. If a low field is present,
// only low fields and the order fences count: with "device_id" (5), the fences (7) and "user_id"
// (9) stored, "user_id" does not keep the search going. Without a low field, every field counts.
bool isRelevantProofField(const AdoptionProofField& field, const std::vector<AdoptionProofField>& fields) {
  const bool anyLow = std::any_of(fields.begin(), fields.end(), [](const AdoptionProofField& f) { return f.index < 6; });
  return !anyLow || field.index < 6 || field.name == kOrderFences;
}

bool StorageAdoptionPlan::allRelevantOpened() const {
  return std::all_of(fields.begin(), fields.end(), [&](const AdoptionProofField& f) {
    return opened.count(f.name) || !isRelevantProofField(f, fields);
  });
}

// firstKey must be the key of candidates.front(): it is tried under that candidate's name without
// a derivation and costs no budget. The rest are derived in parallel chunks until the relevant
// fields are open, the candidates run out or the budget is spent. With 8 candidates, parallelism 3
// and budget 5, the chunks are 3 and 2, and two candidates stay untried. The parameters are taken
// by value so that they live in the coroutine across its suspensions.
QCoro::Task<StorageAdoptionPlan> runAdoptionSearch(int parallelism, std::vector<MachineIdentityCandidate> candidates,
                                                   std::string platform, AdoptionDerive derive, Bytes firstKey,
                                                   AdoptionOpen open, std::vector<AdoptionProofField> fields,
                                                   int budget) {
  WipeOnExit wipeFirstKey(firstKey);
  StorageAdoptionPlan plan;
  plan.fields = std::move(fields);
  if (plan.fields.empty()) co_return plan;
  std::size_t next = 0;
  if (!candidates.empty()) {
    tryOnClosedFields(plan, AdoptionKey(candidates.front(), firstKey), open);
    next = 1;
  }
  while (!plan.allRelevantOpened() && next < candidates.size() && budget >= 1) {
    // Parallelism is raised to at least 1, because a chunk of 0 would advance neither next nor
    // budget and the loop would not end.
    const std::size_t chunk = std::min({candidates.size() - next, std::size_t(budget), std::size_t(std::max(parallelism, 1))});
    std::vector<QCoro::Task<Bytes>> derivations;
    for (std::size_t i = 0; i < chunk; ++i) derivations.push_back(derive(candidates[next + i].partsWith(platform)));
    // The whole chunk is derived before any of its keys is tried, and keys[i] is matched with
    // candidates[next + i], so the results must come back in task order.
    std::vector<Bytes> keys = co_await whenAll(std::move(derivations));
    plan.triedCount += int(chunk);
    budget -= int(chunk);
    for (std::size_t i = 0; i < chunk; ++i) {
      tryOnClosedFields(plan, AdoptionKey(candidates[next + i], keys[i]), open);
      wipe(keys[i]);
    }
    next += chunk;
  }
  co_return plan;
}

// Leaves one processor free and stays within 1 to 4: 8 processors give 4, 4 give 3, and 1 gives 1.
// hardware_concurrency returns 0 when the number is unknown.
int adoptionParallelism() {
  const unsigned processors = std::thread::hardware_concurrency();
  if (processors == 0) return 1;
  return std::clamp(int(processors) - 1, 1, 4);
}

// Takes the key of the first opened low field, and only if there is none, that of the first other
// opened field. chosen points into plan.opened, so the plan must outlive the selection and keep
// that entry.
StorageKeySelection StorageKeySelection::choose(const StorageAdoptionPlan& plan) {
  StorageKeySelection selection;
  for (const bool lowOnly : {true, false}) {
    for (const auto& field : plan.fields) {
      if (lowOnly && field.index >= 6) continue;
      const auto it = plan.opened.find(field.name);
      if (it == plan.opened.end()) continue;
      selection.chosen = &it->second;
      selection.label = it->second.by.candidate.label;
      selection.udid = it->second.by.candidate.udid ? "with" : "without";
      return selection;
    }
  }
  // "fresh" means there was no sealed field to test, "none" that fields existed but the search
  // opened none of them.
  selection.label = plan.fields.empty() ? "fresh" : "none";
  selection.udid = "with";
  return selection;
}

// Collects the distinct keys, compared by their bytes, that opened fields but are not the chosen
// key. They are ranked by the number of fields opened, with ties in field order, and cut to 8. If
// A opens one field, then B three and C one, the result is B, A, C.
std::vector<AdoptionKey> learnedKeysFromAdoption(const StorageAdoptionPlan& plan, const Bytes& chosenKey) {
  std::vector<AdoptionKey> keys;
  std::vector<int> counts;
  for (const auto& field : plan.fields) {
    const auto it = plan.opened.find(field.name);
    if (it == plan.opened.end() || constantTimeEquals(it->second.by.key, chosenKey)) continue;
    const auto known = std::find_if(keys.begin(), keys.end(),
                                    [&](const AdoptionKey& k) { return constantTimeEquals(k.key, it->second.by.key); });
    if (known != keys.end()) {
      ++counts[std::size_t(known - keys.begin())];
    } else {
      keys.push_back(it->second.by);
      counts.push_back(1);
    }
  }
  std::vector<std::size_t> order(keys.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Indexes are sorted in place of the keys, so that keys and counts stay aligned while the
  // comparison reads counts.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return counts[a] > counts[b]; });
  std::vector<AdoptionKey> out;
  for (std::size_t i = 0; i < order.size() && out.size() < 8; ++i) out.push_back(keys[order[i]]);
  return out;
}

// ---- the store's adoption ----------------------------------------------------------------------

QCoro::Task<void> SecureStorage::adoptKeyring() {
  // 1. What the report compares against.
  const auto started = clock_.monotonicNow();
  // Taken before machineKey runs, so that a derivation it starts is counted in the report; the
  // status is saved because it is overwritten further down.
  const std::int64_t kdfBefore = kdf_.started;
  const std::string outcomeBefore = keyringStatus_;
  const std::string platform = platform_.platformName();

  // 2-3. The proof fields, and the search over the machine-value combinations.
  std::vector<AdoptionProofField> fields;
  for (std::size_t i = 0; i < adoptionProofFieldNames().size(); ++i) {
    const std::string& name = adoptionProofFieldNames()[i];
    // Only values with the V3 prefix can serve as proof. The index is the place in the full name
    // list, not in fields, so a missing preference does not shift the others.
    if (auto raw = preferenceText(valueKey(name)); raw && raw->starts_with(sealed_value::kV3))
      fields.push_back({name, std::move(*raw), int(i)});
  }
  Bytes machine = co_await machineKey();
  WipeOnExit wipeMachine(machine);
  const MachineIdentityInputs inputs = collectMachineIdentityInputs();
  // machine is passed to the search as the first key, so the front candidate has to be the
  // combination that machineKey used.
  std::vector<MachineIdentityCandidate> candidates = distinctCandidates(inputs.etcHostnameCandidates(), platform);
  AdoptionDerive derive = [this](std::vector<std::string> parts) { return deriveMachineKey(std::move(parts)); };
  AdoptionOpen open = [](const Bytes& key, const AdoptionProofField& field) {
    return sealed_value::openWith(key, field.raw, valueKey(field.name), sealed_value::kV3);
  };
  StorageAdoptionPlan plan = co_await runAdoptionSearch(adoptionParallelism(), std::move(candidates), platform,
                                                        derive, machine, open, fields);

  // 4. Whether a key with the hardware id opened data; how the hardware id was read.
  const bool proven = std::any_of(plan.opened.begin(), plan.opened.end(),
                                  [](const auto& opened) { return opened.second.by.candidate.udid.has_value(); });
  const std::string parity = proven ? "proven_by_data" : "unchecked";
  const std::string via = probe_ && probe_->via == "channel" ? "channel_fallback" : probe_ ? probe_->via : "-";

  // 6-8. The source, the pin and the write key: a key without today's hardware id is derived anew
  // with it, so the keys that opened data are kept as learned keys instead.
  const StorageKeySelection selection = StorageKeySelection::choose(plan);
  MachineIdentityCandidate pin;
  std::optional<Bytes> sourceKey;
  if (selection.chosen) {
    pin = selection.chosen->by.candidate;
    // A key that already includes today's hardware id is reused as it is, which saves a
    // derivation.
    if (pin.udid == inputs.udid) sourceKey = selection.chosen->by.key;
    else pin = pin.withUdid(inputs.udid);
  } else {
    const auto [label, host] = inputs.pinnedHost();
    pin = MachineIdentityCandidate{label, inputs.udid, host, inputs.home};
  }
  Bytes writeKey;
  // Declared while the key is still empty, so that it covers both ways of filling it and any
  // exception after that.
  WipeOnExit wipeWriteKey(writeKey);
  if (sourceKey) {
    writeKey = std::move(*sourceKey);
  } else {
    writeKey = co_await deriveMachineKey(pin.partsWith(platform));
  }

  // 9-11. The entry, written unless another start wrote one meanwhile (its keys then stand).
  const std::int64_t now = nowSeconds();
  std::vector<LearnedKey> learned;
  // Compared with the write key, not the selected one: when the pin was derived anew, the selected
  // key differs from it and so is kept here, and its data stays readable.
  for (const auto& key : learnedKeysFromAdoption(plan, writeKey))
    learned.emplace_back(learnedKeyId(*kek_, key.key), key.candidate.label, key.key, now);
  KeyringEntryMembers members;
  // kek_, kid_ and saltTag_ are dereferenced unchecked, so they must be set before the adoption
  // runs.
  members.kid = *kid_;
  members.saltTag = *saltTag_;
  members.os = platform;
  members.src = probe_ ? probe_->kind.value_or("") : "";
  members.pinHost = pinTag(*kek_, "host", pin.host);
  members.pinHome = pinTag(*kek_, "home", pin.home);
  members.pinClass = classifyHostName(pin.host);
  members.pinLabel = pin.label;
  members.homeClass = homeClass(pin.home);
  members.srcLabel = selection.label;
  members.srcUdid = selection.udid;
  members.udidParity = parity;
  members.legacyUdidVia = via;
  members.createdAt = now;
  members.createdBy = kAppVersion;
  StorageKeyringEntry entry = StorageKeyringEntry::create(*kek_, members, writeKey, learned);
  // The entry was built from learned above, so the list can be moved only now. From here on the
  // keys in opened count, as they may come from another start's entry and differ from the local
  // writeKey.
  KeyringOpened opened = co_await openOrCreateKeyringEntry(std::move(entry), std::move(learned), writeKey);
  adoptKey(StorageKeyMode::wrap, "canonical", opened.writeKey);
  learned_ = std::move(opened.learned);
  entry_ = std::move(opened.entry);
  entryMissing_ = false;
  initDone_ = true;  // the seal gate opens: the re-seals below write under the write key
  // An existing entry counts as a hit even if the search chose a key. Otherwise the label tells
  // the cases apart, such as "created:fresh" for a store without sealed proof fields.
  keyringStatus_ = opened.existed     ? "hit"
                   : selection.chosen ? "adopted:" + selection.label
                                      : "created:" + selection.label;

  // 12. What a key other than the write key opens is re-sealed under it.
  std::vector<const AdoptionProofField*> closed;
  for (const auto& field : plan.fields) {
    std::optional<std::string> text;
    bool underWriteKey = false;
    if (const auto it = plan.opened.find(field.name); it != plan.opened.end()) {
      text = it->second.text;
      underWriteKey = constantTimeEquals(it->second.by.key, *writeKey_);
    } else {
      // The search may have missed this field because its budget ran out, or because the write key
      // was derived later or came from another start, so the write key and then the learned keys
      // get a try.
      text = open(*writeKey_, field);
      underWriteKey = text.has_value();
      for (std::size_t i = 0; !text && i < learned_.size(); ++i) text = open(learned_[i].key, field);
    }
    if (!text) {
      closed.push_back(&field);
      continue;
    }
    // The stored value is already sealed under the write key, so only this copy of the text is
    // wiped and nothing is rewritten.
    if (underWriteKey) {
      wipe(*text);
      continue;
    }
    // fallback_ is told of the old raw value before the re-seal starts.
    fallback_->noteResealed(valueKey(field.name), field.raw);
    co_await reseal(valueKey(field.name), std::move(*text), field.raw);
  }

  // 13. What no key opens: identity slots into quarantine, the order fences into their backup.
  std::vector<std::string> tried;
  for (const auto& key : plan.tried) tried.push_back(partsLabel(key.candidate.partsWith(platform)));
  for (const AdoptionProofField* field : closed) {
    // A closed field that is neither an identity slot nor the order fences is left as it is and
    // only named in the report.
    if (isIdentitySlot(field->name)) {
      QuarantineOptions options;
      options.tried = tried;
      co_await quarantineIdentitySlot(field->name, IdentitySlotRaw::text(field->raw), "decrypt_failed", std::move(options));
    } else if (field->name == kOrderFences) {
      const BackupWrite written = co_await backups_->backupField(field->name, ordered_json(field->raw), "decrypt_failed",
                                                                  true, tried);
      // The event is recorded only when this call wrote the backup; any other outcome stays
      // silent.
      if (written == BackupWrite::written) {
        ordered_json eventFields{{"reason", "decrypt_failed"}};
        co_await recordStorageEvent("plan_fence_lost", std::move(eventFields));
      }
    }
  }

  // 14-15. The status, and the report of what the adoption did.
  status_.noteWarning("keyring=" + keyringStatus_);
  refreshStatus();
  // A hit means that another start wrote the entry, so this run sends no report; an entry already
  // marked as reported sends none either.
  if (keyringStatus_ == "hit" || entry_->reported()) co_return;
  ordered_json openedNames = ordered_json::array(), unopenedNames = ordered_json::array();
  // Only the search counts here: a field that was opened afterwards by the write key or a learned
  // key is still listed as unopened.
  for (const auto& field : plan.fields) (plan.opened.count(field.name) ? openedNames : unopenedNames).push_back(field.name);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.monotonicNow() - started).count();
  ordered_json report{{"src", selection.label},
                      {"src_udid", selection.udid},
                      {"opened", openedNames},
                      {"unopened", unopenedNames},
                      {"derivations", kdf_.started - kdfBefore},
                      {"ms", std::int64_t(ms)},
                      {"live_class", classifyHostName(inputs.host)},
                      {"pin_class", members.pinClass},
                      {"pin_label", members.pinLabel},
                      {"kr", outcomeBefore},
                      {"udid_parity", parity},
                      {"salt", saltOutcome_}};
  // The mark is set only after the event was recorded; if recording fails, the entry stays
  // unmarked.
  if (!co_await recordStorageEvent("keyring_adopted", std::move(report))) co_return;
  // Built from the entry passed in, not from entry_, so that changes made to it in the meantime
  // are kept.
  KeyringEntryChange markReported = [](const StorageKeyringEntry& current, const std::vector<LearnedKey>&) {
    return current.with("reported", true);
  };
  co_await updateKeyringEntry(std::move(markReported));
}

}  // namespace kq
