/*
 * Builds the ordered, duplicate-free lists of machine inputs and keys that a stored value might
 * have been sealed with. Each entry gets a textual identity made from its joined parts or its key
 * id, and the first entry with a given identity wins, so the order of the add calls sets both the
 * priority and the surviving label. Only the write key and the learned keys arrive as finished
 * keys; the other candidates carry the parts.
 */
#include "client/secure_storage/storage_key_candidate.h"

#include <set>

namespace kq {
namespace {

struct DroppedInputs {
  const char* label;
  KeyMaterialOptions options;
};

// Order matters where two variants yield the same parts: the earlier label is kept and the later
// one dropped.
constexpr DroppedInputs kDropVariants[] = {
    {"drop_home", {.dropHome = true}},
    {"drop_hostname", {.dropHost = true}},
    {"drop_both", {.dropHome = true, .dropHost = true}},
};

std::string joinedCandidates(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ':';
    out += parts[i];
  }
  return out;
}

}  // namespace

// The "p:" prefix keeps identities made from parts apart from the "c:" and "l:" ones that
// keyCandidates gives to keyring keys.
std::string partsLabel(const std::vector<std::string>& parts) { return "p:" + joinedCandidates(parts); }

StorageKeyCandidate StorageKeyCandidate::fromParts(std::string label, std::vector<std::string> parts, bool budgeted,
                                                   bool quick, bool withoutUdid) {
  StorageKeyCandidate c;
  c.label = std::move(label);
  // Must be computed before parts is moved from on the next line.
  c.identity = partsLabel(parts);
  c.parts = std::move(parts);
  c.budgeted = budgeted;
  c.quick = quick;
  c.withoutUdid = withoutUdid;
  return c;
}

std::vector<MachineIdentityVariant> machineIdentityVariants(const MachineIdentity& identity) {
  std::vector<MachineIdentityVariant> variants;
  // Seeded with the live parts, so the result holds only variants that differ from the live
  // identity and may be empty.
  std::set<std::string> seen{joinedCandidates(keyMaterialParts(identity))};
  const auto add = [&](std::string label, std::vector<std::string> parts, bool alternative) {
    if (!seen.insert(joinedCandidates(parts)).second) return;
    variants.push_back({std::move(label), std::move(parts), alternative});
  };
  if (identity.udid) add("none_live", keyMaterialParts(identity, {.dropUdid = true}), false);
  for (const auto& drop : kDropVariants) add(drop.label, keyMaterialParts(identity, drop.options), true);
  return variants;
}

std::vector<MachineIdentityVariant> keyringMachineIdentityVariants(const MachineIdentity& identity,
                                                                   const std::vector<MachineIdentityCandidate>& candidates) {
  std::vector<MachineIdentityVariant> variants;
  // Starts empty, unlike in machineIdentityVariants, so the live parts are themselves the first
  // entry.
  std::set<std::string> seen;
  const auto add = [&](std::string label, std::vector<std::string> parts, bool alternative) {
    if (!seen.insert(joinedCandidates(parts)).second) return;
    variants.push_back({std::move(label), std::move(parts), alternative});
  };
  add("live", keyMaterialParts(identity), false);
  if (identity.udid) add("none_live", keyMaterialParts(identity, {.dropUdid = true}), false);
  for (const auto& candidate : candidates) add(candidate.label, candidate.partsWith(identity.platform), true);
  return variants;
}

// A null keyring selects the drop variants; otherwise the learned keys and the keyring's recorded
// machines are used and the drop variants are left out.
std::vector<StorageKeyCandidate> keyCandidates(const MachineIdentity& identity, const std::optional<Bytes>& writeKey,
                                               const KeyringCandidateSource* keyring) {
  std::vector<StorageKeyCandidate> candidates;
  std::set<std::string> taken;
  const auto add = [&](StorageKeyCandidate c) {
    // The set copies the identity before the candidate is moved into the list.
    if (taken.insert(c.identity).second) candidates.push_back(std::move(c));
  };
  const bool noUdid = !identity.udid;
  const auto live = keyMaterialParts(identity);
  if (writeKey) {
    StorageKeyCandidate primary;
    primary.label = "primary";
    // Without a keyring the write key shares its identity with the live parts, so the "live"
    // candidate below is dropped as a duplicate. With one, the identity is "c:" plus the kid, and
    // "live" stays as a separate candidate.
    primary.identity = keyring ? "c:" + keyring->kid : partsLabel(live);
    primary.key = *writeKey;
    add(std::move(primary));
  }
  if (keyring) {
    for (const auto& learned : keyring->learned) {
      StorageKeyCandidate c;
      c.label = learned.label;
      c.identity = "l:" + learned.lid;
      c.key = learned.key;
      add(std::move(c));
    }
  }
  add(StorageKeyCandidate::fromParts("live", live, false, true, noUdid));
  if (identity.udid) add(StorageKeyCandidate::fromParts("none_live", keyMaterialParts(identity, {.dropUdid = true}), false, true, true));
  if (keyring) {
    // The etc-hostname machines go in ahead of the secondary ones, so they keep their label when
    // both give the same parts.
    std::vector<MachineIdentityCandidate> machines = keyring->inputs.etcHostnameCandidates();
    for (auto& c : keyring->inputs.secondaryCandidates()) machines.push_back(std::move(c));
    for (const auto& c : machines)
      add(StorageKeyCandidate::fromParts(c.label, c.partsWith(identity.platform), true, false, !c.udid));
    return candidates;
  }
  // These variants leave the udid alone, so withoutUdid simply follows whether the identity has
  // one.
  for (const auto& drop : kDropVariants)
    add(StorageKeyCandidate::fromParts(drop.label, keyMaterialParts(identity, drop.options), true, false, noUdid));
  return candidates;
}

}  // namespace kq
