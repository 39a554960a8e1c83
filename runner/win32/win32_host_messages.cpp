/*
 * Turns raw message data into plain values for the host window: power codes into method names and
 * WM_COPYDATA payloads into argument lists. Both functions answer nullopt for input they do not
 * recognise.
 */
#include "runner/win32/win32_host_messages.h"

#include "runner/embedding/standard_codec.h"
#include "runner/win32/win32_instance_platform.h"

namespace kq::win32 {

std::optional<std::string> powerBroadcastMethod(WPARAM code) {
  switch (code) {
    case 4:  // PBT_APMSUSPEND
      return "systemWillSleep";
    // A wake by the user can bring both codes, so one sleep may be followed by two wake events.
    case 7:   // PBT_APMRESUMESUSPEND
    case 18:  // PBT_APMRESUMEAUTOMATIC
      return "systemDidWake";
    default:
      return std::nullopt;
  }
}

std::optional<std::vector<std::string>> forwardedArguments(const COPYDATASTRUCT* data) {
  // The cap is 1 MiB: 1048576 bytes still pass, one more does not.
  if (!data || data->dwData != kActivationCopyData || !data->lpData || data->cbData > (1u << 20)) return std::nullopt;
  const auto* bytes = static_cast<const std::uint8_t*>(data->lpData);
  try {
    const EncodableValue value = StandardMessageCodec::decode(EncodableBytes(bytes, bytes + data->cbData));
    const auto* list = value.getIf<EncodableList>();
    if (!list) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& item : *list) {
      const auto* text = item.getIf<std::string>();
      // An item that is not a string becomes empty, so the later arguments keep their positions.
      out.push_back(text ? *text : std::string());
    }
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace kq::win32
