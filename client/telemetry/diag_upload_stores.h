#pragma once
// Where queued diagnostic packs and the day's upload counts live: one sealed record per pack
// ("<pack_id>.kqdq" in the "queue" folder of the diagnostics folder, under the error-journal key)
// and a plain "quota.json" beside the queue. Both files are written whole through a temporary and a
// rename. Reading the queue also clears what it cannot use: temporaries left by a crash and
// records that stayed unreadable for more than a week. File work runs on workers.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/text/iso_time.h"
#include "client/telemetry/diag_center.h"
#include "client/telemetry/diag_pack_builder.h"
#include "client/telemetry/outbox_journal_key.h"

namespace kq {

// One pack in the upload queue.
struct QueuedDiagPack {
  DiagOccurrence occurrence;
  DiagPack pack;
  std::chrono::system_clock::time_point created;
  std::chrono::system_clock::time_point notBefore;
  int badRequests = 0;
  int resends = 0;  // not stored
  bool registered = false;
  bool inFlight = false;  // not stored

  std::string mergeKey() const;
};

std::string diagMergeKey(const DiagOccurrence& occurrence);

// The stored record of a queued pack, and back. The reader throws FormatException.
nlohmann::ordered_json diagQueueRecord(const QueuedDiagPack& queued);
QueuedDiagPack queuedDiagPackFromRecord(const nlohmann::ordered_json& record);

bool isDiagPackId(const std::string& packId);

class DiagQueueStore {
 public:
  static constexpr const char* kFolder = "queue";
  static constexpr const char* kSuffix = ".kqdq";
  static constexpr auto kUnreadableLifetime = std::chrono::hours(24 * 7);
  static constexpr auto kStaleTemporary = std::chrono::minutes(10);

  struct Environment {
    std::function<std::optional<std::filesystem::path>()> directory;  // diagDirectory
    JournalKeySource journalKey;
  };
  explicit DiagQueueStore(Environment environment);

  // None for a pack id that is not 32 lower-case hex digits or without the folder.
  std::optional<std::filesystem::path> fileFor(const std::string& packId) const;
  // The folder can be named and the key is available.
  QCoro::Task<bool> isReady();
  // Throws on failure.
  QCoro::Task<void> write(std::string packId, nlohmann::ordered_json record);
  // The records that open; never throws.
  QCoro::Task<std::vector<nlohmann::ordered_json>> readAll();
  // Errors are swallowed.
  QCoro::Task<void> remove(std::string packId);

 private:
  QCoro::Task<JournalKeyBytes> key();
  std::optional<std::filesystem::path> folder() const;

  Environment env_;
  OutboxJournalKey key_;
};

// The day's counts: {"day": "YYYY-MM-DD" (UTC), "packs", "bytes", "cellular_bytes"}.
class DiagQuotaStore {
 public:
  static constexpr const char* kFileName = "quota.json";

  explicit DiagQuotaStore(std::function<std::optional<std::filesystem::path>()> directory);

  // The cached map, else the file's; none when missing or unreadable.
  std::optional<nlohmann::ordered_json> read();
  // Caches a copy and writes it whole on a worker; errors are swallowed.
  QCoro::Task<void> write(nlohmann::ordered_json quota);

  // The stored map made safe: "day" a text, the counts non-negative integers. None for a non-map.
  static std::optional<nlohmann::ordered_json> normalized(const nlohmann::ordered_json& stored);

 private:
  std::function<std::optional<std::filesystem::path>()> directory_;
  std::optional<nlohmann::ordered_json> cached_;
};

}  // namespace kq
