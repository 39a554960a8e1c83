// Bytes as a bootstrap answer body: strict JSON, then the document checks for the test airport.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/foundation/errors/panel_exceptions.h"
#include "client/panel/bootstrap_document.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto document = nlohmann::ordered_json::parse(text, nullptr, false);
  if (document.is_discarded()) return 0;
  try {
    const auto config = kq::parseBootstrapDocument(document, "AIRPORT_00000000000A");
    if (!config.is_object()) __builtin_trap();
  } catch (const kq::ClientBootstrapException&) {
  }
  return 0;
}
