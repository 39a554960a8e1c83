// libFuzzer target: the panel's answers to a key registration or refresh. A rejection is read for
// its code and detail; an accepted answer's members are checked and unwrapped with a fixed key
// pair, so only wrapped keys of that pair get past the unwrap.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/secure_storage/identity_key_bundle.h"
#include "client/secure_storage/key_operation_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const kq::RsaKeyPair pair = kq::CryptoService::generateRsaKeyPair();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const nlohmann::ordered_json answer = nlohmann::ordered_json::parse(text, nullptr, false);
  if (answer.is_discarded()) return 0;
  for (const auto kind : {kq::ClientIdentityOperationKind::register_, kq::ClientIdentityOperationKind::refresh}) {
    const kq::KeyOperationRejectedError rejected = kq::rejectionOf(kind, answer);
    if (rejected.detail() && rejected.code() != 1003) __builtin_trap();
    try {
      const kq::AcceptedKeyAnswer accepted =
          kq::acceptKeyAnswer(kind, answer.is_object() && answer.contains("data") ? answer["data"] : answer,
                              pair.privateKey, 1, 1, std::nullopt);
      if (accepted.key.size() != 32 || accepted.record.keyId.empty()) __builtin_trap();
    } catch (const kq::FormatException&) {
    } catch (const kq::StateError&) {
    }
  }
  try {
    (void)kq::readKeyBundle(answer);
  } catch (const kq::StateError& e) {
    if (e.message() != "invalid client key bundle") __builtin_trap();
  }
  return 0;
}
