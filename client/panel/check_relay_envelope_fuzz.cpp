// libFuzzer target: decrypted relay answers. The first byte picks the relay operation; any input
// must pass or end in a FormatException.
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/panel/encrypted_http_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const operations[] = {"client.telemetry.preauth", "client.diag.upload",
                                           "client.diag.upload_preauth", "client.unknown"};
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    kq::EncryptedHttpClient::checkRelayEnvelope(operations[data[0] % 4], text);
  } catch (const kq::FormatException&) {
  }
  return 0;
}
