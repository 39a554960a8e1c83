#pragma once
// A store process in keyring mode: the scripted machine reads its hardware id with a canonical id
// of kind "linux_machine_id", and the store has its field backups and its fallback key search, as
// in production. Helpers derive the keys the store derives, for sealing values as an older
// installation would have.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/device/identity/machine_identity_inputs.h"
#include "client/secure_storage/crypto_service.h"
#include "client/secure_storage/fallback_key_search.h"
#include "client/secure_storage/field_backups.h"
#include "client/secure_storage/key_hierarchy.h"
#include "client/secure_storage/storage_key_candidate.h"
#include "client/secure_storage/storage_keyring.h"
#include "client/secure_storage/secure_storage_test_support.h"

namespace kq::test {

inline constexpr const char* kCanonicalKind = "linux_machine_id";
inline constexpr const char* kCanonicalValue = "0123456789abcdef0123456789abcdef";

struct KeyringStoreProcess : StoreProcess {
  KeyringStoreProcess(const std::filesystem::path& file, FakeClock& clock, std::string host = "workstation",
                      std::optional<std::string> etcHost = std::nullopt)
      : StoreProcess(file, clock, ScriptedMachine::ok()),
        backups(installFieldBackups(*store, prefs, clock, status)),
        search(installLegacyKeySupport(*store, [](std::string, std::string) {})) {
    machine.canonical = CanonicalHardwareId{kCanonicalKind, kCanonicalValue};
    machine.host = std::move(host);
    machine.etcHost = std::move(etcHost);
  }
  ~KeyringStoreProcess() {
    test::waitFor(store->awaitPendingWrite());
    test::waitFor(search.awaitReseals());
  }

  FieldBackups& backups;
  FallbackKeySearch& search;
};

// PBKDF2 as the store runs it: 100,000 rounds, 32 bytes.
inline Bytes deriveLike(const std::string& password, const Bytes& salt) {
  return CryptoService::pbkdf2HmacSha256(password, salt, kMachineKeyIterations, 32);
}

// The key-encryption key of the scripted machine under the install salt.
inline Bytes keyringKek(const Bytes& salt) {
  return deriveLike(kekPassword("linux", kCanonicalKind, kCanonicalValue), kekSalt(salt));
}

// The machine key of a candidate of the scripted machine (its hardware id, a home of /home/ada).
inline Bytes candidateKey(const MachineIdentityCandidate& candidate, const Bytes& salt) {
  return deriveLike(partsLabel(candidate.partsWith("linux")).substr(2), salt);
}

inline std::string scriptedUdid() { return ScriptedMachine::ok().value; }

}  // namespace kq::test
