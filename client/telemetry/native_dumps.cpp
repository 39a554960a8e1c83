/*
 * Seals native crash dumps, uploads the sealed ones and clears out old ones. A run first encrypts
 * the settled .txt files and only then lists the .enc files, so the listing sees the results of
 * that step. Each sealed dump is decrypted, turned into a report and handed to the report service.
 * It is deleted once accepted or when it cannot be decrypted, and otherwise kept for another run.
 * Standard exceptions during a run are logged and do not reach the caller.
 */
#include "client/telemetry/native_dumps.h"

#include <algorithm>
#include <vector>

#include "client/foundation/async/clock.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/log/app_log.h"
#include "client/telemetry/crash_dump_enc.h"
#include "client/telemetry/crash_report.h"

namespace kq {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// The prefixes select the files, and this one also decides the crash type in the report.
constexpr std::string_view kPanicPrefix = "mird-panic-";
constexpr std::string_view kSignalPrefix = "signal-crash-";

// The paths are collected first, so callers can encrypt or delete files without changing a
// directory that is being iterated. An entry whose type cannot be read is skipped, but a directory
// that cannot be opened throws.
std::vector<fs::path> dumpsEndingIn(const fs::path& dir, std::string_view ending) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::error_code ec;
    if (entry.is_regular_file(ec) && NativeDumps::isDumpName(entry.path().filename().string(), ending))
      out.push_back(entry.path());
  }
  return out;
}

// File times use a clock with its own epoch and precision, so they are converted before being
// compared with system time.
std::chrono::system_clock::time_point modified(const fs::path& file) {
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      std::chrono::file_clock::to_sys(fs::last_write_time(file)));
}

}  // namespace

NativeDumps::NativeDumps(std::function<fs::path()> dumpDir, CrashDumpEnc& enc, CrashReportService& reports, Clock& clock)
    : dumpDir_(std::move(dumpDir)), enc_(enc), reports_(reports), clock_(clock) {}

bool NativeDumps::isDumpName(std::string_view name, std::string_view ending) {
  return (name.starts_with(kPanicPrefix) || name.starts_with(kSignalPrefix)) && name.ends_with(ending);
}

bool NativeDumps::isDumpName(std::string_view name) { return isDumpName(name, ".txt") || isDumpName(name, ".enc"); }

QCoro::Task<void> NativeDumps::sealSettled(const fs::path& dir) {
  // The cut-off is taken once, so time spent encrypting does not make later files eligible.
  const auto settled = clock_.now() - kSettleTime;
  for (const auto& file : dumpsEndingIn(dir, ".txt")) {
    // A dump still being written is left for the next run.
    if (modified(file) > settled) continue;
    co_await enc_.encryptFile(file);
  }
}

json NativeDumps::dumpReport(const fs::path& file, const std::string& text) const {
  const std::string name = file.filename().string();
  const std::string type = name.starts_with(kPanicPrefix) ? "native_mird_panic" : "native_signal";
  // The id is the file name without its ending: signal-crash-7.enc gives signal-crash-7. A
  // repeated upload of the same file therefore carries the same id.
  json report{{"crash_id", file.stem().string()},
              {"crash_type", type},
              {"stack_trace", CrashReport::redactedStack(text)},
              {"error_message", "Mird core " + type + " captured by libdravicore"}};
  // The identity fields replace equal keys set above, while timestamp and extra are set afterwards
  // and win over them.
  report.update(reports_.identityFields());
  report["timestamp"] = std::chrono::duration_cast<std::chrono::seconds>(modified(file).time_since_epoch()).count();
  report["extra"] = json{{"source", "zedarizazoze"}, {"dump_file", name}};
  return report;
}

QCoro::Task<void> NativeDumps::uploadOne(const fs::path& file) {
  std::string failure;
  try {
    const auto text = co_await enc_.decryptFile(file);
    if (!text) {
      appLog("[CrashReport] Dropping undecryptable dump: " + file.string());
      std::error_code ec;
      // The error code keeps a failed removal from throwing; the file is then met again in the
      // next run.
      fs::remove(file, ec);
      co_return;
    }
    if (co_await reports_.uploadReport(dumpReport(file, *text))) {
      crashStep("dump_upload_accepted");
      // This form throws if the deletion fails. The catch below logs it, and the dump stays and
      // can be sent again.
      fs::remove(file);
      appLog("[CrashReport] Mird crash uploaded and deleted: " + file.string());
    } else {
      appLog("[CrashReport] Mird crash upload failed, retaining: " + file.string());
    }
  } catch (const std::exception& e) {
    failure = errorText(e);
  }
  // The failure ends here, so one bad dump does not stop the loop over the others.
  if (!failure.empty()) appLog("[CrashReport] Failed to process Mird crash " + file.string() + ": " + failure);
}

QCoro::Task<void> NativeDumps::uploadNativeDumps() {
  std::string failure;
  try {
    const fs::path dir = dumpDir_();
    std::error_code ec;
    // A directory that does not exist is no failure, and the run ends without a log line.
    if (!fs::is_directory(dir, ec)) co_return;
    co_await sealSettled(dir);
    auto sealed = dumpsEndingIn(dir, ".enc");
    if (sealed.empty()) {
      appLog("[CrashReport] No pending Mird crash dumps");
      co_return;
    }
    // Directory order is unspecified; sorting makes it repeatable, with the mird-panic- files
    // ahead of the signal-crash- ones.
    std::sort(sealed.begin(), sealed.end());
    appLog("[CrashReport] Found " + std::to_string(sealed.size()) + " encrypted Mird crash dump(s)");
    for (const auto& file : sealed) co_await uploadOne(file);
  } catch (const std::exception& e) {
    failure = errorText(e);
  }
  if (!failure.empty()) appLog("[CrashReport] Failed to process pending Mird crashes: " + failure);
}

void NativeDumps::cleanupOld() {
  fs::path dir;
  // Finding the directory can itself throw. Returning then keeps the cleanup from running on an
  // empty path.
  try {
    dir = dumpDir_();
  } catch (const std::exception& e) {
    appLog("[CrashReport] Cleanup of Mird dumps failed: " + errorText(e));
    return;
  }
  // The name test takes dumps with either ending and leftover temporaries of both prefixes, so
  // other files in the directory are not selected.
  CrashReport::cleanupOld(dir, clock_.now() - CrashReportService::kMaxAge,
                          [](const std::string& name) {
                            return isDumpName(name) || isStrayTemporary(name, kPanicPrefix) ||
                                   isStrayTemporary(name, kSignalPrefix);
                          },
                          "Mird dump");
}

}  // namespace kq
