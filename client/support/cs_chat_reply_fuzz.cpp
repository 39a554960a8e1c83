// What the panel and the disk hand the chat: history pages, cache files and the image upload's
// answer envelope. Each is read in full or refused with the app's own exceptions, never a crash;
// a message read back from what it writes is the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "client/foundation/async/clock.h"
#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/support/cs_image_transport.h"
#include "client/support/cs_message.h"

namespace {

void checkRoundTrip(const kq::CsMessage& message) {
  const kq::CsMessage back = kq::CsMessage::fromJson(message.toJson());
  if (back.seq != message.seq || back.role != message.role || back.content_type != message.content_type ||
      back.text != message.text || back.created_at != message.created_at)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    switch (data[0] % 3) {
      case 0: {  // a "cs.history" answer
        const auto value = nlohmann::ordered_json::parse(text, nullptr, false);
        if (value.is_discarded()) return 0;
        for (const kq::CsMessage& message : kq::CsHistoryPage::fromJson(value).messages) checkRoundTrip(message);
        break;
      }
      case 1: {  // a cache file: a list of messages
        const auto value = nlohmann::ordered_json::parse(text, nullptr, false);
        if (value.is_discarded() || !value.is_array()) return 0;
        for (const auto& item : value) checkRoundTrip(kq::CsMessage::fromJson(item));
        break;
      }
      default: {  // the upload's answer envelope
        const kq::Bytes key(32, 0x5a);
        const auto reply = kq::CsImageTransport::openReply(text, key, kq::Clock::system());
        if (!reply.is_object()) std::abort();
        break;
      }
    }
  } catch (const kq::FormatException&) {
  } catch (const kq::EncryptedHttpException&) {
  }
  return 0;
}
