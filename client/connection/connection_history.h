#pragma once
// The connection history as records: SettingsService keeps the entries' JSON form (settings does
// not depend on connection types); these helpers check, read and add them as TrafficLogRecords.
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/connection/traffic_log_record.h"

namespace kq {

class SettingsService;

// Makes TrafficLogRecord::fromJson the settings' check of stored entries; call before its load().
void useTrafficLogRecordCheck(SettingsService& settings);
// The held entries decoded, newest first; an entry that does not decode is left out.
std::vector<TrafficLogRecord> connectionHistoryRecords(const SettingsService& settings);
// Puts the record first, keeps the newest 80, saves and notifies.
QCoro::Task<void> addConnectionHistory(SettingsService& settings, TrafficLogRecord record);

}  // namespace kq
