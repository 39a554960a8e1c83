#pragma once
// The native core's dumps of the runs before this one: sealed once written, then opened in memory,
// redacted, uploaded as crash reports and deleted once the panel has taken them.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

namespace kq {

class Clock;
class CrashDumpEnc;
class CrashReportService;

class NativeDumps {
 public:
  static constexpr auto kSettleTime = std::chrono::seconds(5);

  // `dumpDir` resolves (and creates) the core's crash folder.
  NativeDumps(std::function<std::filesystem::path()> dumpDir, CrashDumpEnc& enc, CrashReportService& reports, Clock& clock);

  // Seals the plain dumps that are done being written, uploads every sealed one. Never throws.
  QCoro::Task<void> uploadNativeDumps();
  // Deletes dumps last modified more than 7 days before now.
  void cleanupOld();

  // "mird-panic-" or "signal-crash-", then anything, then ".txt" (plain) or ".enc" (sealed).
  static bool isDumpName(std::string_view name, std::string_view ending);
  static bool isDumpName(std::string_view name);

 private:
  QCoro::Task<void> sealSettled(const std::filesystem::path& dir);
  QCoro::Task<void> uploadOne(const std::filesystem::path& file);
  nlohmann::ordered_json dumpReport(const std::filesystem::path& file, const std::string& text) const;

  std::function<std::filesystem::path()> dumpDir_;
  CrashDumpEnc& enc_;
  CrashReportService& reports_;
  Clock& clock_;
};

}  // namespace kq
