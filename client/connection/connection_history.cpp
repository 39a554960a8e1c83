/*
 * Bridges the settings' JSON entries and TrafficLogRecord: both the load check and the reading
 * rely on fromJson throwing for an entry it cannot decode.
 */
#include "client/connection/connection_history.h"

#include "client/settings/settings_service.h"

namespace kq {

void useTrafficLogRecordCheck(SettingsService& settings) {
  // Only the exception matters here, so the decoded record is dropped.
  settings.setHistoryRecordCheck([](const nlohmann::ordered_json& entry) { (void)TrafficLogRecord::fromJson(entry); });
}

std::vector<HeldHistoryRecord> connectionHistoryRecords(const SettingsService& settings) {
  std::vector<HeldHistoryRecord> records;
  const auto& held = settings.connectionHistory();
  for (std::size_t i = 0; i < held.size(); ++i) {
    try {
      // `i` counts skipped entries too: if entry 1 fails, the records carry positions 0 and 2.
      records.push_back({i, TrafficLogRecord::fromJson(held[i])});
    } catch (const std::exception&) {
      // Entries were checked on load; one added since in another shape is simply not shown.
    }
  }
  return records;
}

QCoro::Task<void> addConnectionHistory(SettingsService& settings, TrafficLogRecord record) {
  nlohmann::ordered_json json = record.toJson();
  co_await settings.addConnectionHistory(std::move(json));
}

}  // namespace kq
