#pragma once
// The keyring tests' fixture: a preferences file in a temporary folder with an install salt of its
// own, store processes in keyring mode over it, the keys an older installation sealed values under,
// and readers of what the store left in the file.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/secure_storage/sealed_value.h"
#include "client/secure_storage/testing/keyring_store.h"

namespace kq::test {

inline constexpr const char* kBundle = "security_client_identity_key_bundle";
inline constexpr const char* kAuthOperations = "security_client_identity_auth_operations";
inline constexpr const char* kMutations = "security_client_mutation_operations";
inline constexpr const char* kPendingOperation = "security_client_identity_pending_operation";
inline constexpr const char* kNewHost = "newhost";

class KeyringFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    salt = CryptoService::randomBytes(32);
    test::seedPreferences(file, {{"secure_install_salt_v2", base64Encode(salt)}});
  }

  std::unique_ptr<KeyringStoreProcess> start(const std::string& host = kNewHost) {
    auto p = std::make_unique<KeyringStoreProcess>(file, clock, host);
    test::waitFor(p->store->ensureInitialized());
    test::waitFor(p->store->awaitPendingWrite());
    return p;
  }
  // A candidate of the scripted machine under the live host, by label; "random" for a key none has.
  Bytes keyOf(const std::string& label, const std::string& host = kNewHost) {
    if (label == "random") return CryptoService::randomBytes(32);
    const MachineIdentityInputs inputs{test::scriptedUdid(), host, "/home/ada", std::nullopt};
    for (const auto& c : inputs.etcHostnameCandidates())
      if (c.label == label) return test::candidateKey(c, salt);
    ADD_FAILURE() << "no candidate " << label;
    return {};
  }
  void sealUnder(const std::string& field, const std::string& value, const Bytes& key) {
    const std::string preferenceKey = "secure_" + field;
    test::seedPreferences(file, {{preferenceKey, sealed_value::seal(key, value, preferenceKey)}});
  }
  std::optional<std::string> stored(const std::string& key) const { return test::storedText(file, key); }
  StorageKeyringPair storedPair() const {
    return StorageKeyringPair::fromTexts(stored("storage_keyring_v1"), stored("storage_keyring_v1_b"));
  }
  // The storage events this store queued (the outbox also keeps those of earlier starts).
  static std::map<std::string, nlohmann::ordered_json> events(const SecureStorage& store) {
    std::map<std::string, nlohmann::ordered_json> out;
    for (const auto& e : store.readDiagOutbox())
      if (e["launch_id"] == store.launchId()) out[e["reason"].get<std::string>()] = e["fields"];
    return out;
  }
  static std::vector<std::string> kids(const StorageKeyringPair::Copy& copy) {
    std::vector<std::string> out;
    for (const auto& e : copy.entries) out.push_back(e["kid"].get<std::string>());
    return out;
  }
  // A keyring entry of the current key-encryption key as another installation would have made it.
  StorageKeyringEntry entryFor(const Bytes& kek, const Bytes& writeKey, std::int64_t createdAt = 1) const {
    KeyringEntryMembers m;
    m.kid = kekId(kek);
    m.saltTag = saltTag(salt);
    m.os = "linux";
    m.src = test::kCanonicalKind;
    m.createdAt = createdAt;
    return StorageKeyringEntry::create(kek, m, writeKey, {});
  }

  test::TempDir dir;
  std::filesystem::path file = dir.file("shared_preferences.json");
  test::FakeClock clock;
  Bytes salt;
};

}  // namespace kq::test
