// libFuzzer target: the panel's answers to a legacy key registration. Any body either parses into
// a well-formed answer or fails with the app's format error; nothing else may escape.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/secure_storage/legacy_keys/legacy_key_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  try {
    const kq::LegacyKeyAnswer answer = kq::parseLegacyKeyAnswer(body);
    if (answer.kind == kq::LegacyKeyAnswer::Kind::issued && answer.serviceConfig && !answer.serviceConfig->is_object())
      __builtin_trap();
  } catch (const kq::FormatException&) {
  }
  return 0;
}
