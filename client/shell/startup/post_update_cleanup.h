#pragma once
// After an update, sweeps once the runtime caches an older build may have left in a form this
// build no longer reads, before the settings and the secure store load. It remembers the last
// build in "post_update_cleanup_last_seen_build_v1"; a first installation is left alone.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/shell/startup/prefs_recovery.h"

namespace kq {

class PreferencesStore;
class StartupTimeline;

inline constexpr const char* kPostUpdateCleanupMarkerKey = "post_update_cleanup_last_seen_build_v1";

struct BuildInfo {
  std::string version;
  std::string buildNumber;
  std::string commit;
  static BuildInfo current();  // this build's settings
};

struct PostUpdateCleanupResult {
  std::string outcome;  // "clean", "first_launch", "swept", "swept_with_errors"
  std::string current;
  std::optional<std::string> previous;
  int removed = 0;
  std::vector<std::string> errors;
  std::vector<std::string> notApplicable;  // steps skipped: their cache does not exist in this build
  std::string summary() const;
};

class PostUpdateCleanup {
 public:
  // Caches of other services; an absent one (its service does not exist yet) is skipped as not
  // applicable, neither removed nor an error.
  struct Caches {
    std::function<QCoro::Task<void>()> clearSessionCache;
    std::function<QCoro::Task<void>()> clearSubscriptionCache;
    std::function<QCoro::Task<void>()> clearRoutingRulesCache;
  };

  PostUpdateCleanup(PreferencesStore& store, std::filesystem::path supportDir, std::filesystem::path tempDir,
                    BuildInfo build, Caches caches);

  static std::string buildId(const BuildInfo& build);
  QCoro::Task<PostUpdateCleanupResult> run();

  bool isPrefsStorePopulated() const;
  bool hasLegacyCacheFiles() const;
  int removeRuntimePrefKeys();
  int deleteRuleSubBlobCache();
  int sweepLegacyCoreConfigTempDirs();

 private:
  QCoro::Task<void> runStep(const std::string& name, std::function<QCoro::Task<int>()> action,
                            PostUpdateCleanupResult& result);

  PreferencesStore& store_;
  std::filesystem::path supportDir_;
  std::filesystem::path tempDir_;
  BuildInfo build_;
  Caches caches_;
};

QCoro::Task<void> postUpdateCleanupStep(PostUpdateCleanup& cleanup, StartupTimeline& timeline,
                                        const StartupIssueSubmitter& submitIssue);

}  // namespace kq
