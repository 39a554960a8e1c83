// libFuzzer target: a stored pending key operation slot as another version or a damaged file may
// leave it. The document is located like the journal reads it, its entry read member by member and
// validated; every failure must be one of the journal's own errors.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/secure_storage/identity_storage.h"
#include "client/secure_storage/pending_key_operation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const nlohmann::ordered_json document = nlohmann::ordered_json::parse(text, nullptr, false);
  if (!document.is_object()) return 0;
  try {
    const auto entry = kq::findScopedEntry(document, kq::kPendingKeyOperationSlot, "AIRPORT_00000000000A",
                                           "0123456789abcdef0123456789abcdef");
    if (!entry) return 0;
    const kq::PendingKeyOperationFields fields = kq::readPendingKeyOperationFields(*entry);
    fields.operation.validate();
    if (!fields.operation.matchesEntry(*entry)) __builtin_trap();
  } catch (const kq::FormatException&) {
  } catch (const kq::StateError&) {
  } catch (const kq::ArgumentError&) {
  }
  return 0;
}
