#pragma once
// The connection history as records: SettingsService keeps the entries' JSON form (settings does
// not depend on connection types); these helpers check, read and add them as TrafficLogRecords.
#include <cstddef>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/connection/traffic_log_record.h"

namespace kq {

class SettingsService;

// Makes TrafficLogRecord::fromJson the settings' check of stored entries; call before its load().
void useTrafficLogRecordCheck(SettingsService& settings);
// A decoded entry with its position in the settings' list, which deletions address.
struct HeldHistoryRecord {
  std::size_t index = 0;
  TrafficLogRecord record;
};

// The held entries decoded, newest first; an entry that does not decode is left out, so the
// positions of those after it are not their place in this list.
std::vector<HeldHistoryRecord> connectionHistoryRecords(const SettingsService& settings);
// Puts the record first, keeps the newest 80, saves and notifies.
QCoro::Task<void> addConnectionHistory(SettingsService& settings, TrafficLogRecord record);

}  // namespace kq
