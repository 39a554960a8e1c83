// Stored connection-history entries and the TUN reconnect request an elevated restart leaves
// behind are read back from files anyone with the user's rights can edit: the readers must answer
// or refuse, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/connection/traffic_log_record.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/shell/root_shell/pending_tun_reconnect.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto document = nlohmann::ordered_json::parse(text, nullptr, false);
  if (document.is_discarded()) return 0;

  // The settings' load: a list of entries, each checked alone.
  const auto& entries = document.is_array() ? document : nlohmann::ordered_json::array({document});
  for (const auto& entry : entries) {
    try {
      const auto record = kq::TrafficLogRecord::fromJson(entry);
      // What was read writes back to a form that reads the same.
      const auto again = kq::TrafficLogRecord::fromJson(record.toJson());
      if (again.node != record.node || again.uploadMb != record.uploadMb || again.downloadMb != record.downloadMb ||
          again.durationSeconds != record.durationSeconds || again.port != record.port ||
          again.accessLog != record.accessLog)
        __builtin_trap();
      (void)record.toJson().dump();
    } catch (const kq::FormatException&) {
    }
  }

  (void)kq::readPendingTunReconnect(document);
  return 0;
}
