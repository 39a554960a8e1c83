/*
 * Turns the transport bundle into a one-key JSON file, or deletes that file when the bundle is
 * empty.
 */
#include "client/net/bundle_trust_file.h"

#include <nlohmann/json.hpp>

#include "client/foundation/platform/atomic_file.h"
#include "client/foundation/text/byte_text.h"
#include "client/net/api_transport_document.h"

namespace kq {

void writeBundleTrustFile(const std::filesystem::path& dataDir, std::string_view transportBundle) {
  const std::filesystem::path file = dataDir / kBundleTrustFileName;
  if (transportBundle.empty()) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    return;
  }
  // Decoding comes before the write, so a bundle that throws here leaves the existing file
  // untouched.
  const ApiTransportBundle bundle = ApiTransportBundle::decode(transportBundle);
  const nlohmann::ordered_json trust = {{"public_key", base64Encode(bundle.signingKey)}};
  writeFileAtomic(file, trust.dump());
}

}  // namespace kq
