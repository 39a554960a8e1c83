#pragma once
// Repairs a damaged preferences file at start-up: when the store refuses to load with a format
// error, the first damaged candidate file is moved aside under a quarantine name and the store
// starts empty. The stored settings and sign-in are lost; the report makes the loss visible.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"
#include "client/foundation/async/init_guard.h"
#include "client/foundation/enums/shell_enums.h"

namespace kq {

class PreferencesStore;
class StartupTimeline;

struct PrefsRecoveryResult {
  PrefsRecoveryOutcome outcome = PrefsRecoveryOutcome::clean;
  std::optional<std::string> quarantinePath;
};

class PrefsRecovery {
 public:
  PrefsRecovery(PreferencesStore& store, std::filesystem::path supportDir, Clock& clock);

  // Memoized: one run per process; a failed run lets a later call run again.
  QCoro::Task<PrefsRecoveryResult> run();

  std::vector<std::filesystem::path> findCandidates() const;
  std::optional<std::filesystem::path> quarantineFirstCorrupt(const std::vector<std::filesystem::path>& candidates) const;
  static bool isCorrupt(const std::string& bytes);
  bool isCandidateName(const std::filesystem::path& path) const;
  std::filesystem::path quarantinePathFor(const std::filesystem::path& file) const;
  std::string storeName() const;

 private:
  QCoro::Task<PrefsRecoveryResult> runOnce();

  PreferencesStore& store_;
  std::filesystem::path supportDir_;
  Clock& clock_;
  InitGuard<PrefsRecoveryResult> memo_;
};

// The first start-up prerequisite: runs the recovery and reports what it did; never fails.
// `submitIssue` is the prerequisites' issue report (kind, message, error text).
using StartupIssueSubmitter =
    std::function<QCoro::Task<void>(std::string kind, std::string message, std::exception_ptr error)>;
QCoro::Task<void> prefsRecoveryStep(PrefsRecovery& recovery, StartupTimeline& timeline,
                                    const StartupIssueSubmitter& submitIssue);

}  // namespace kq
