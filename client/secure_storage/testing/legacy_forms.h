#pragma once
// Stored forms that only older versions wrote, made here the way they made them, and a store
// process with the fallback key search and the migration installed, its journal lines collected.
#include <memory>
#include <string>
#include <vector>

#include "client/secure_storage/crypto_service.h"
#include "client/secure_storage/fallback_key_search.h"
#include "client/secure_storage/sealed_value.h"
#include "client/secure_storage/secure_storage_test_support.h"

namespace kq::test {

// "ENC:" + base64(iv 16 | plaintext XOR HMAC(K, iv | block counter) | HMAC(K, iv | ciphertext)).
inline std::string sealLegacyV1(const Bytes& key, const std::string& plain) {
  Bytes payload = CryptoService::randomBytes(16);
  const Bytes iv = payload;
  Bytes block;
  for (std::size_t j = 0; j < plain.size(); ++j) {
    if (j % 32 == 0) {
      Bytes input = iv;
      const auto i = std::uint32_t(j / 32);
      for (int shift : {24, 16, 8, 0}) input.push_back(std::uint8_t(i >> shift));
      block = CryptoService::hmacSha256(key, input);
    }
    payload.push_back(std::uint8_t(plain[j]) ^ block[j % 32]);
  }
  const Bytes mac = CryptoService::hmacSha256(key, payload);
  payload.insert(payload.end(), mac.begin(), mac.end());
  return std::string(sealed_value::kV1) + base64Encode(payload);
}

// The v2 form: the v3 payload under the v2 key, behind the older prefix.
inline std::string sealLegacyV2(const Bytes& key, const std::string& plain, const std::string& preferenceKey) {
  return std::string(sealed_value::kV2) + sealed_value::seal(key, plain, preferenceKey).substr(sealed_value::kV3.size());
}

struct LegacyStoreProcess : StoreProcess {
  LegacyStoreProcess(const std::filesystem::path& file, FakeClock& clock, const HardwareIdOutcome& smbios)
      : StoreProcess(file, clock, smbios),
        search(installLegacyKeySupport(*store, [lines = journal](std::string tag, std::string message) {
          lines->push_back(tag + " " + message);
        })) {}
  ~LegacyStoreProcess() { test::waitFor(search.awaitReseals()); }

  std::shared_ptr<std::vector<std::string>> journal = std::make_shared<std::vector<std::string>>();
  FallbackKeySearch& search;
};

}  // namespace kq::test
