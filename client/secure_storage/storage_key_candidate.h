#pragma once
// The alternative keys the store tries on a value that its write key no longer opens: the machine
// identity with one input left out or changed (host name, home folder, hardware id), and the
// candidate keys built from them for the field recovery and the device id decision. A value sealed
// before such an input changed opens under one of them and is then re-sealed.
#include <optional>
#include <string>
#include <vector>

#include "client/device/identity/machine_identity.h"
#include "client/device/identity/machine_identity_inputs.h"
#include "client/secure_storage/byte_codec.h"
#include "client/secure_storage/storage_keyring.h"

namespace kq {

struct StorageKeyCandidate {
  std::string label;     // "primary", "live", "none_live", "drop_home", "drop_hostname", "drop_both"
  std::string identity;  // "p:" + key material parts joined by ":"; skips duplicates, names what was tried
  std::optional<Bytes> key;                       // a ready key
  std::optional<std::vector<std::string>> parts;  // key material to derive the key from
  bool quick = false;     // derived even in a quick pass
  bool budgeted = true;   // its derivation counts against the caller's per-launch budget
  bool withoutUdid = false;

  StorageKeyCandidate() = default;
  StorageKeyCandidate(const StorageKeyCandidate&) = default;
  StorageKeyCandidate& operator=(const StorageKeyCandidate&) = default;
  ~StorageKeyCandidate() {
    if (key) wipe(*key);
  }

  static StorageKeyCandidate fromParts(std::string label, std::vector<std::string> parts, bool budgeted = true,
                                       bool quick = false, bool withoutUdid = false);
};

struct MachineIdentityVariant {
  std::string label;
  std::vector<std::string> parts;
  bool alternative = true;  // leaves out a machine input; deriving it costs rescue budget
};

// "p:" + parts joined by ":".
std::string partsLabel(const std::vector<std::string>& parts);

// The variants of the identity (with its hardware id, when known), never its live parts:
// "none_live" (only with a hardware id), then "drop_home", "drop_hostname", "drop_both"; a variant
// whose parts equal an earlier one is left out.
std::vector<MachineIdentityVariant> machineIdentityVariants(const MachineIdentity& identity);

// Keyring mode's variants: "live" and "none_live" first (not alternative; "none_live" only with a
// hardware id), then the machine identity candidates (each alternative), each set of parts once.
std::vector<MachineIdentityVariant> keyringMachineIdentityVariants(const MachineIdentity& identity,
                                                                   const std::vector<MachineIdentityCandidate>& candidates);

// What keyring mode adds to the candidates: the key-encryption key's id, the learned keys, and
// the machine identity inputs whose candidate lists replace the "drop_" variants.
struct KeyringCandidateSource {
  std::string kid;
  std::vector<LearnedKey> learned;
  MachineIdentityInputs inputs;
};

// "primary" (the write key, when held), "live", "none_live" (only with a hardware id) and the three
// "drop_" variants, each left out when its identity was already taken. In keyring mode "primary"
// is "c:" + kid, the learned keys ("l:" + lid) follow it, and the primary and secondary candidate
// lists of the inputs take the place of the "drop_" variants.
std::vector<StorageKeyCandidate> keyCandidates(const MachineIdentity& identity, const std::optional<Bytes>& writeKey,
                                               const KeyringCandidateSource* keyring = nullptr);

}  // namespace kq
