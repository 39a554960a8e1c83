/*
 * Loads the preferences store and, on a format error, moves a damaged file aside so that a second
 * load can succeed. The work sits behind a memo and goes from listing candidate files, through
 * testing their bytes for damage, to renaming or copying the first damaged one away. The start-up
 * step at the end turns the result into timeline marks and issue reports, and catches what the
 * recovery throws.
 */
#include "client/shell/startup/prefs_recovery.h"

#include <cstdio>

#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/platform/atomic_file.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/foundation/text/iso_time.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/text/text_units.h"
#include "client/shell/startup/startup_timeline.h"

#include <nlohmann/json.hpp>

namespace kq {

namespace fs = std::filesystem;

namespace {
constexpr std::size_t kPreviewBytes = 256;

// Cuts at the last ".json" and lowers the case afterwards, so "Shared_Preferences.json" gives
// "shared_preferences". The search itself minds case: a name ending in ".JSON" keeps its ending.
std::string stemOf(const fs::path& file) {
  auto name = file.filename().string();
  auto dot = name.rfind(".json");
  return toLowerAscii(dot == std::string::npos ? name : name.substr(0, dot));
}
}  // namespace

// The memo's function captures `this`, so the object must stay at its address for as long as a run
// can start or is under way.
PrefsRecovery::PrefsRecovery(PreferencesStore& store, fs::path supportDir, Clock& clock)
    : store_(store), supportDir_(std::move(supportDir)), clock_(clock), memo_([this] { return runOnce(); }) {}

QCoro::Task<PrefsRecoveryResult> PrefsRecovery::run() { co_return co_await memo_.get(); }

QCoro::Task<PrefsRecoveryResult> PrefsRecovery::runOnce() {
  try {
    // Only a format error leads to the quarantine; any other exception from the load passes to the
    // caller and no file is moved.
    store_.load();
    co_return PrefsRecoveryResult{};
  } catch (const PreferencesFormatException& e) {
    appLog("[PrefsRecovery] Preferences store failed to load: " + errorText(e));
    auto quarantined = quarantineFirstCorrupt(findCandidates());
    // With nothing moved, a second load would meet the same content, so the original format error
    // goes on to the caller.
    if (!quarantined) throw;
    // An error here leaves the run, since a handler does not guard its own body; `recovered` is
    // therefore returned only once the store has loaded.
    store_.load();
    co_return PrefsRecoveryResult{PrefsRecoveryOutcome::recovered, quarantined->string()};
  }
}

std::string PrefsRecovery::storeName() const { return store_.file().filename().string(); }

// The stem may stand anywhere in the name, so "shared_preferences_backup.json" is a candidate too.
// A quarantined file ends in its time stamp instead of ".json" and is not picked up again.
bool PrefsRecovery::isCandidateName(const fs::path& path) const {
  auto name = toLowerAscii(path.filename().string());
  return name.find(stemOf(store_.file())) != std::string::npos && name.size() >= 5 &&
         name.compare(name.size() - 5, 5, ".json") == 0;
}

// Looks into the support folder and one level below it. The symlink status is used, so a link is
// neither followed nor listed. The order is that of the directory listing, which is unspecified.
std::vector<fs::path> PrefsRecovery::findCandidates() const {
  std::vector<fs::path> candidates;
  std::error_code ec;
  fs::directory_iterator it(supportDir_, ec);
  if (ec) {
    appLog("[PrefsRecovery] Cannot list " + supportDir_.string() + ": " + ec.message());
    return candidates;
  }
  for (const auto& entry : it) {
    auto status = entry.symlink_status(ec);
    if (ec) continue;
    if (fs::is_regular_file(status)) {
      if (isCandidateName(entry.path())) candidates.push_back(entry.path());
    } else if (fs::is_directory(status)) {
      // Its own error code keeps a subfolder that cannot be opened from disturbing the outer walk;
      // it just yields no children.
      std::error_code inner;
      for (const auto& child : fs::directory_iterator(entry.path(), inner)) {
        if (fs::is_regular_file(child.symlink_status(inner)) && isCandidateName(child.path()))
          candidates.push_back(child.path());
      }
    }
  }
  if (candidates.empty()) appLog("[PrefsRecovery] No preferences file found in " + supportDir_.string());
  return candidates;
}

bool PrefsRecovery::isCorrupt(const std::string& bytes) {
  if (bytes.empty()) return true;
  // The JSON parser skips a leading byte order mark, so such a file would pass the parse below and
  // has to be caught here.
  if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) return true;
  if (!isValidUtf8(bytes)) return true;
  // With exceptions off, a syntax error gives a discarded value. An array such as "[1,2]" parses
  // but holds no keys, so it counts as damaged as well.
  auto doc = nlohmann::ordered_json::parse(bytes, nullptr, false);
  return doc.is_discarded() || !doc.is_object();
}

fs::path PrefsRecovery::quarantinePathFor(const fs::path& file) const {
  std::string stamp = formatIsoUtc(clock_.now());
  // Windows allows no colon in a file name: 2026-01-01T00:00:00.000Z becomes
  // 2026-01-01T00-00-00-000Z.
  for (char& c : stamp)
    if (c == ':' || c == '.') c = '-';
  return fs::path(file.string() + ".corrupt-" + stamp);
}

// Moves at most one file. A candidate that is healthy, unreadable or impossible to move is passed
// over for the next, and no value means that nothing was moved.
std::optional<fs::path> PrefsRecovery::quarantineFirstCorrupt(const std::vector<fs::path>& candidates) const {
  for (const auto& path : candidates) {
    std::string bytes;
    try {
      // A read that gives no value is treated as an empty file, hence as damaged.
      bytes = readFileBytes(path).value_or("");
    } catch (const std::exception& e) {
      appLog("[PrefsRecovery] Cannot read " + path.string() + ": " + errorText(e));
      continue;
    }
    if (!isCorrupt(bytes)) continue;
    const std::size_t n = std::min(bytes.size(), kPreviewBytes);
    std::string hex, ascii;
    for (std::size_t i = 0; i < n; ++i) {
      // Room for the longest form: a space, two digits and the terminator. The cast to unsigned
      // char below keeps a byte such as 0xff from being sign-extended and printed with more
      // digits.
      char buf[4];
      std::snprintf(buf, sizeof buf, i ? " %02x" : "%02x", static_cast<unsigned char>(bytes[i]));
      hex += buf;
      unsigned char c = static_cast<unsigned char>(bytes[i]);
      ascii += (c >= 32 && c <= 126) ? static_cast<char>(c) : '.';
    }
    appLog("[PrefsRecovery] Forensic preview of " + path.string() + ": totalBytes=" + std::to_string(bytes.size()) +
           " previewBytes=" + std::to_string(n) + " hex=\"" + hex + "\" ascii=\"" + ascii + "\"");
    const auto target = quarantinePathFor(path);
    std::error_code renameError;
    fs::rename(path, target, renameError);
    if (!renameError) {
      appLog("[PrefsRecovery] Quarantined " + path.string() + " → " + target.string());
      return target;
    }
    std::error_code copyError;
    // Both halves must succeed. A failed copy leaves the original untouched, and a copy whose
    // original cannot be removed is no quarantine, because the store would read the damaged file
    // again.
    if (fs::copy_file(path, target, copyError) && fs::remove(path, copyError)) {
      appLog("[PrefsRecovery] Copied " + path.string() + " → " + target.string() + " and deleted original");
      return target;
    }
    appLog("[PrefsRecovery] Quarantine failed for " + path.string() + " (rename: " + renameError.message() +
           ", copy+delete: " + copyError.message() + ")");
  }
  return std::nullopt;
}

QCoro::Task<void> prefsRecoveryStep(PrefsRecovery& recovery, StartupTimeline& timeline,
                                    const StartupIssueSubmitter& submitIssue) {
  timeline.mark("prefs.recovery.start");
  // The exception is carried out of the handler because co_await is not allowed inside one, and
  // the failure report has to be awaited. An error thrown while reporting a recovery ends up here
  // as well.
  std::exception_ptr failure;
  try {
    auto result = co_await recovery.run();
    if (result.outcome == PrefsRecoveryOutcome::recovered) {
      const std::string path = result.quarantinePath.value_or("");
      timeline.mark("prefs.recovery.recovered | quarantined=" + path);
      co_await submitIssue("startup_prefs_corruption_recovered",
                           recovery.storeName() + " was corrupt; quarantined and reset. User loses prior settings. Quarantined to " + path,
                           nullptr);
      appLog("[Main] Preferences store was corrupt; quarantined to " + path + "; recovered with an empty state");
    } else {
      timeline.mark("prefs.recovery.clean");
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await submitIssue("startup_prefs_recovery_failure", recovery.storeName() + " corruption recovery failed", failure);
    appLog("[Main] Prefs recovery error: " + errorText(failure));
  }
}

}  // namespace kq
