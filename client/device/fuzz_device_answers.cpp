// The device actions' answer readers over arbitrary JSON: a value or FormatException, nothing else.
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/device/device_answers.h"
#include "client/foundation/errors/platform_exceptions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto json = nlohmann::ordered_json::parse(std::string(reinterpret_cast<const char*>(data), size), nullptr, false);
  if (json.is_discarded()) return 0;
  try {
    kq::readDeviceList(json);
  } catch (const kq::FormatException&) {
  }
  try {
    kq::checkRegistrationAnswer(json);
  } catch (const kq::FormatException&) {
  }
  try {
    kq::readHeartbeatAnswer(json);
  } catch (const kq::FormatException&) {
  }
  return 0;
}
