#pragma once
// The two diagnostic trails of this process: the newest 200 error records and the newest 50
// connect records, each with the build fields of the running client. Every record is also appended
// as a sealed line (under the error-journal key) to "diag-ring.log.enc" in the diagnostics folder,
// so the trails survive restarts; past 524,288 bytes the file becomes ".1" and a fresh one starts.
// Without the folder or the key the records stay in memory only. UI thread only; the file work
// runs on workers, one write after another.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/serial_queue.h"
#include "client/foundation/classify/error_trail.h"
#include "client/telemetry/connection_telemetry.h"

namespace kq {

class DiagRingLog final : public DiagTrail {
 public:
  static constexpr const char* kFileName = "diag-ring.log.enc";
  static constexpr std::uintmax_t kRotateBytes = 524288;
  static constexpr std::size_t kConnectBound = 50;

  // The build identity ("app_version", "build", "core_version"), read for every record.
  using BuildInfoSource = std::function<std::map<std::string, std::string>()>;
  using Key = std::vector<std::uint8_t>;
  struct Storage {
    std::function<std::optional<std::filesystem::path>()> directory;  // diagDirectory
    std::function<QCoro::Task<std::optional<Key>>()> journalKey;       // none when unavailable
  };

  explicit DiagRingLog(BuildInfoSource buildInfo, Storage storage = {});

  void persist(const nlohmann::ordered_json& record) override;
  std::map<std::string, std::string> buildInfo() const override;

  // Appends a connect record (bound 50), writes it and hands a copy to the connect hook.
  void appendConnect(nlohmann::ordered_json record);
  void setConnectHook(Hook hook) { connectHook_ = std::move(hook); }

  // Reads the ring files back once, after every write scheduled before it; never throws.
  QCoro::Task<void> load();
  // The newest records, oldest first: those read back in front of those of this run.
  std::vector<nlohmann::ordered_json> recentErrors() const;
  std::vector<nlohmann::ordered_json> recentConnects() const;
  // The ring file; looked up once.
  std::optional<std::filesystem::path> file();
  // Waits for every write scheduled so far.
  QCoro::Task<void> flushed();

 private:
  QCoro::Task<std::optional<Key>> key();

  BuildInfoSource buildInfo_;
  Storage storage_;
  SerialQueue writes_;
  std::optional<std::filesystem::path> file_;
  bool fileLookedUp_ = false;
  bool loaded_ = false;
  std::optional<Key> key_;
  std::deque<nlohmann::ordered_json> connects_;
  std::vector<nlohmann::ordered_json> olderErrors_;
  std::vector<nlohmann::ordered_json> olderConnects_;
  Hook connectHook_;
};

// The record of one line of a ring file: an error or connect record ("k"), or nothing for an
// empty line, one that does not unseal under the key, or one that is not such a record.
std::optional<nlohmann::ordered_json> readRingLine(std::string_view line, std::span<const std::uint8_t> key);

// The connect outcome record with the ring's build fields, appended to its connect trail.
void recordConnectTrail(DiagRingLog& ring, const ConnectTrailEntry& entry);

// The "diag" folder in the application support folder; none when that cannot be had.
std::optional<std::filesystem::path> diagDirectory();

}  // namespace kq
