// Envelopes, batches and trust files reach the bundle runtime from the panel and the data folder.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "native/zuvavoroz/bundle_envelope_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  zuv::parseTrustDocument(text);
  zuv::decodeBase64(text);
  nlohmann::ordered_json batch = nlohmann::ordered_json::parse(text, nullptr, false);
  if (batch.is_discarded()) return 0;
  zuv::canonicalJson(batch);
  const zuv::TrustKey key{};
  if (batch.is_array()) {
    for (const auto& envelope : batch) zuv::checkEnvelope(envelope, key, 1'800'000'000);
  } else {
    zuv::checkEnvelope(batch, key, 1'800'000'000);
  }
  return 0;
}
