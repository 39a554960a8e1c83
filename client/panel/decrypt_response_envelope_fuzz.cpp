// libFuzzer target: answer envelopes from the panel, opened with a fixed key at a fixed time. Any
// input must end in the opened text or an EncryptedHttpException.
#include <cstddef>
#include <cstdint>

#include "client/panel/encrypted_http_client.h"

namespace {

// A clock that stands still at 2026-01-01T00:00:00Z and never fires.
class StillClock : public kq::Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));
  }
  std::chrono::steady_clock::time_point monotonicNow() const override { return {}; }
  kq::TimerHandle singleShot(std::chrono::milliseconds, std::function<void()>) override { return {}; }
  kq::TimerHandle periodic(std::chrono::milliseconds, std::function<void()>) override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const kq::Bytes key(32, 0x5a);
  static StillClock clock;
  const auto envelope = nlohmann::ordered_json::parse(data, data + size, nullptr, false);
  if (envelope.is_discarded()) return 0;
  try {
    (void)kq::EncryptedHttpClient::decryptResponseEnvelope(envelope, key, clock);
  } catch (const kq::EncryptedHttpException&) {
  }
  return 0;
}
