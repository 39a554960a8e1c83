/*
 * Computes the keys for two stored value formats and opens values with them. The v1 path builds
 * its key on a worker and wipes it after each value, while the v2 path runs one derivation that
 * the callers of legacyV2Key share. The opening itself is left to sealed_value.
 */
#include "client/secure_storage/legacy_value_keys.h"

#include "client/foundation/async/worker.h"
#include "client/foundation/log/app_log.h"
#include "client/secure_storage/crypto_service.h"
#include "client/secure_storage/sealed_value.h"
#include "client/secure_storage/secure_storage.h"

namespace kq {

Bytes deriveLegacyV1Key(const MachineIdentity& identity) {
  std::string material(kLegacyV1KeyLabel);
  // Absent or empty values are left out along with their colon: host "a", platform "linux", no OS
  // version and home "/h" append ":a:linux:/h". The order is part of the key, so moving a field
  // would leave stored values unopenable.
  for (const auto& value : {identity.hostName, std::optional<std::string>(identity.platform), identity.osVersion,
                            identity.home}) {
    if (value && !value->empty()) material += ":" + *value;
  }
  WipeOnExit wipeMaterial(material);
  Bytes key = CryptoService::sha256(material);
  for (int i = 0; i < 10000; ++i) {
    const std::string round = std::to_string(i) + ":" + std::string(kLegacyV1KeyLabel);
    Bytes next = CryptoService::hmacSha256(key, round);
    wipe(key);
    key = std::move(next);
  }
  return key;
}

LegacyValueKeys::LegacyValueKeys(SecureStorage& store) : store_(store) {}

LegacyValueKeys::~LegacyValueKeys() {
  if (v2Key_) wipe(*v2Key_);
}

QCoro::Task<Bytes> LegacyValueKeys::legacyV1Key() {
  // The identity is read before the work is handed over and held by value, so the worker does not
  // touch the store.
  auto work = [identity = store_.machineIdentityInputs(false)] { return deriveLegacyV1Key(identity); };
  auto run = runOnWorker(std::move(work), "kq-kdf-v1");
  Bytes key = co_await std::move(run);
  co_return key;
}

QCoro::Task<std::optional<Bytes>> LegacyValueKeys::legacyV2Key() {
  if (!v2_) v2_ = SharedTask<std::optional<Bytes>>(deriveV2());
  const auto task = *v2_;
  auto waiting = task.get();
  std::optional<Bytes> key = co_await std::move(waiting);
  co_return key;
}

QCoro::Task<std::optional<Bytes>> LegacyValueKeys::deriveV2() {
  if (!store_.hasInstallSalt()) co_return std::nullopt;
  try {
    auto parts = keyMaterialParts(store_.machineIdentityInputs(true), {.withOsVersion = true});
    Bytes key = co_await store_.deriveMachineKey(std::move(parts));
    // This second copy lets heldV2Key answer without awaiting and gives the destructor something
    // to wipe.
    v2Key_ = key;
    co_return key;
  } catch (const std::exception& e) {
    appLog(std::string("[SecureStorage] Legacy v2 master key derivation failed: ") + e.what());
  }
  co_return std::nullopt;
}

// The text is taken by value, since the coroutine waits for the key before reading it.
QCoro::Task<std::optional<std::string>> LegacyValueKeys::openV1(std::string text) {
  Bytes key = co_await legacyV1Key();
  WipeOnExit wipeKey(key);
  co_return sealed_value::openLegacyV1(key, text);
}

std::optional<std::string> LegacyValueKeys::openV2(const Bytes& key, std::string_view text,
                                                   std::string_view preferenceKey) {
  return sealed_value::openWith(key, text, preferenceKey, sealed_value::kV2);
}

}  // namespace kq
