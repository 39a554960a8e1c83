// libFuzzer target: API transport documents as the panel serves them. The input is read both as a
// payload and as a signed document whose payload is then parsed, so both layers see every input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/values/value_readers.h"
#include "client/net/api_transport_document.h"
#include "client/net/net_settings.h"

namespace {

void parsePayload(std::string_view payload) {
  try {
    const auto document = kq::ApiTransportDocument::parse(payload, kq::net_settings::kDefaultAirportId);
    if (document->entries().size() > 8 || document->origins().size() > 16) __builtin_trap();
    for (const auto& [host, addresses] : document->addressHints()) {
      if (addresses.empty() || addresses.size() > 8) __builtin_trap();
    }
  } catch (const kq::FormatException&) {
  } catch (const kq::ArgumentError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  parsePayload(input);
  try {
    if (const auto signed_ = kq::ApiSignedDocument::read(kq::decodeJson(input))) {
      (void)signed_->signatureBytes();
      parsePayload(signed_->payload);
    }
  } catch (const kq::FormatException&) {
  }
  return 0;
}
