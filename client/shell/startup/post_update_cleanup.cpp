/*
 * Sweeps cached data once after the app's build changes. run() compares a build id with the marker
 * kept in the preferences: the same id ends the work, a missing marker with no trace of earlier
 * use is recorded as a first launch, and the rest leads to a sweep. The sweep passes its steps
 * through runStep, which gathers counts and errors in one result, and the marker is written at the
 * end. postUpdateCleanupStep wraps this for start-up, with timeline marks and issue reports.
 */
#include "client/shell/startup/post_update_cleanup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "client/foundation/build_commit.h"
#include "client/foundation/build_config.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/shell/startup/startup_timeline.h"

#ifndef KQ_APP_VERSION
#define KQ_APP_VERSION ""
#endif
#ifndef KQ_APP_BUILD_NUMBER
#define KQ_APP_BUILD_NUMBER ""
#endif
#ifndef KQ_APP_COMMIT
#define KQ_APP_COMMIT ""
#endif

namespace kq {

namespace fs = std::filesystem;

namespace {

// Finding one of these keys is enough to show that the app has been used before, so a store
// without a marker is swept rather than taken for a first launch.
constexpr std::array<const char*, 24> kPopulatedKeys{
    "settings_route_mode", "settings_tunnel_mode", "settings_last_used_node", "settings_favorite_nodes",
    "cached_subscription_url", "nodes_last_update", "remote_config_cache", "api_domain_nodes", "api_domain_sticky",
    "middleware_nodes", "user_subscriptions", "api_token", "api_auth_data", "panel_cookie", "v2_session_token",
    "device_id", "airport_config", "secure_install_salt_v2", "secure_auth_api_token", "secure_auth_v2_session_token",
    "secure_device_id", "secure_runtime_airport_id", "secure_user_subscriptions", "secure_airport_config"};

// Keys the sweep deletes. Several keys of the list above, such as the settings, "api_token",
// "user_subscriptions" and "device_id", are absent here and so survive an update.
constexpr std::array<const char*, 17> kRuntimeKeys{
    "cached_subscription_url", "cached_subscription_airport_id", "nodes_last_update", "update_last_skip_time",
    "remote_config_cache", "remote_config_version", "remote_config_last_fetch", "remote_config_active_domain",
    "api_domain_nodes", "api_domain_sticky", "middleware_nodes", "mird_core_pending_tun_reconnect_v1",
    "secure_airport_config", "secure_airport_config_timestamp", "secure_middleware_nodes", "secure_api_domain_nodes",
    "secure_api_domain_sticky"};

int deleteDirectoryIfExists(const fs::path& dir) {
  std::error_code ec;
  // symlink_status does not follow links, so a link to a directory gives 0 and is left in place;
  // so does a missing path.
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return 0;
  fs::remove_all(dir);  // never follows links inside: a link is removed, not its target
  // A directory counts as one removal however much it held.
  return 1;
}

QCoro::Task<int> clearCache(std::function<QCoro::Task<void>()> clear) {
  co_await clear();
  co_return 1;
}

// No step for a cache whose service does not exist yet: there is nothing to sweep.
std::function<QCoro::Task<int>()> cacheStep(const std::function<QCoro::Task<void>()>& clear) {
  // The empty function travels on to runStep, which records the step as not applicable.
  if (!clear) return {};
  // The lambda owns its copy of the callback, and each call copies it again into clearCache's
  // frame, where it stays alive across the await.
  return [clear] { return clearCache(clear); };
}

}  // namespace

BuildInfo BuildInfo::current() {
  return {std::string(build::kAppVersion), std::string(build::kBuildNumber), std::string(build::buildCommit())};
}

std::string PostUpdateCleanupResult::summary() const {
  std::string text = "current=" + current;
  if (previous) text += " previous=" + *previous;
  text += " removed=" + std::to_string(removed);
  if (!errors.empty()) text += " errors=" + std::to_string(errors.size());
  return text;
}

PostUpdateCleanup::PostUpdateCleanup(PreferencesStore& store, fs::path supportDir, fs::path tempDir, BuildInfo build,
                                     Caches caches)
    : store_(store), supportDir_(std::move(supportDir)), tempDir_(std::move(tempDir)), build_(std::move(build)),
      caches_(std::move(caches)) {}

std::string PostUpdateCleanup::buildId(const BuildInfo& build) {
  // Version "1.2.0", build "45" and commit "abc" give "1.2.0+45@abc"; with the three empty the id
  // is "unknown+0". The commit tells apart two builds that share version and number.
  std::string id = (build.version.empty() ? "unknown" : build.version) + "+" +
                   (build.buildNumber.empty() ? "0" : build.buildNumber);
  if (!build.commit.empty() && build.commit != "unknown") id += "@" + build.commit;
  return id;
}

bool PostUpdateCleanup::isPrefsStorePopulated() const {
  for (const char* key : kPopulatedKeys)
    if (store_.contains(key)) return true;
  // These keys have a variable ending, so they are matched by prefix; rfind with position 0 tests
  // only the start of the key.
  for (const auto& key : store_.keys())
    if (key.rfind("rule_sub_metadata_v1__", 0) == 0) return true;
  return false;
}

// Catches earlier use that left files but no known preference key. Links are not followed, so a
// link under one of these names does not count.
bool PostUpdateCleanup::hasLegacyCacheFiles() const {
  std::error_code ec;
  for (const char* name : {"routing_rules.bin", "routing_rules.json", "subscription.txt"})
    if (fs::is_regular_file(fs::symlink_status(supportDir_ / name, ec))) return true;
  return fs::is_directory(fs::symlink_status(supportDir_ / "rule_sub_blobs", ec));
}

// Counts a key only when it was present and the store confirmed its removal.
int PostUpdateCleanup::removeRuntimePrefKeys() {
  int removed = 0;
  for (const char* key : kRuntimeKeys)
    if (store_.contains(key) && store_.remove(key)) ++removed;
  return removed;
}

// A deletion error ends here as a count of 0, so this step does not add to the result's errors.
int PostUpdateCleanup::deleteRuleSubBlobCache() {
  try {
    return deleteDirectoryIfExists(supportDir_ / "rule_sub_blobs");
  } catch (const std::exception&) {
    return 0;
  }
}

int PostUpdateCleanup::sweepLegacyCoreConfigTempDirs() {
  // The shared temp folder belongs to every user: only our own folders go, and links are never followed.
  int removed = 0;
  // The guard surrounds the whole loop, so an exception ends the sweep and the folders removed up
  // to then are still counted.
  try {
    for (const auto& entry : fs::directory_iterator(tempDir_)) {
      const auto name = entry.path().filename().string();
      if (name.rfind("dravi_cfg_", 0) != 0) continue;
      struct stat st {};
      // lstat looks at the entry itself, so a link fails the directory test. The owner must match
      // the effective user, because the name prefix alone does not show whose folder it is.
      if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
      removed += deleteDirectoryIfExists(entry.path());
    }
  } catch (const std::exception&) {
    // A root that cannot be listed is abandoned silently.
  }
  return removed;
}

QCoro::Task<void> PostUpdateCleanup::runStep(const std::string& name, std::function<QCoro::Task<int>()> action,
                                             PostUpdateCleanupResult& result) {
  if (!action) {
    result.notApplicable.push_back(name);
    appLog("[PostUpdateCleanup] " + name + " not applicable: no such cache in this build");
    co_return;
  }
  // An exception is recorded under the step's name and not passed on, so the steps behind it still
  // run; the removal count then stays as it was.
  try {
    result.removed += co_await action();
  } catch (const std::exception& e) {
    result.errors.push_back(name + ": " + errorText(e));
    appLog("[PostUpdateCleanup] " + name + " failed: " + errorText(e));
  }
}

QCoro::Task<PostUpdateCleanupResult> PostUpdateCleanup::run() {
  // Loaded first, because the marker and the key checks below read from the store.
  store_.load();
  PostUpdateCleanupResult result;
  result.current = buildId(build_);
  const auto marker = store_.getString(kPostUpdateCleanupMarkerKey);
  // An absent marker never equals the id, so a store without one always goes on to the checks
  // below.
  if (marker == result.current) {
    result.outcome = "clean";
    result.previous = marker;
    co_return result;
  }
  auto writeMarker = [&] {
    // A marker that cannot be stored makes run() fail, since the next start would otherwise repeat
    // the work with no sign of why.
    if (!store_.setString(kPostUpdateCleanupMarkerKey, result.current))
      throw FileSystemException("Could not write the build marker", store_.file().string());
  };
  // Only when the marker, the known keys and the old files are all missing is this a new
  // installation with nothing to sweep. An older installation without a marker fails one of these
  // tests and is swept as "pre-marker".
  if (!marker && !isPrefsStorePopulated() && !hasLegacyCacheFiles()) {
    writeMarker();
    appLog("[PostUpdateCleanup] first launch; recorded " + result.current);
    result.outcome = "first_launch";
    co_return result;
  }
  result.previous = marker.value_or("pre-marker");
  appLog("[PostUpdateCleanup] sweeping runtime caches after update: " + *result.previous + " -> " + result.current);
  // Named before they are awaited: g++ 12 mishandles lambdas made inside co_await.
  const std::vector<std::pair<std::string, std::function<QCoro::Task<int>()>>> steps{
      {"memory cache", cacheStep(caches_.clearSessionCache)},
      {"subscription cache", cacheStep(caches_.clearSubscriptionCache)},
      {"routing rules cache", cacheStep(caches_.clearRoutingRulesCache)},
      {store_.file().filename().string() + " runtime keys",
       [this]() -> QCoro::Task<int> { co_return removeRuntimePrefKeys(); }},
      {"rule subscription blob cache", [this]() -> QCoro::Task<int> { co_return deleteRuleSubBlobCache(); }},
      {"legacy dravi config temp dirs", [this]() -> QCoro::Task<int> { co_return sweepLegacyCoreConfigTempDirs(); }},
  };
  // The steps run strictly one after another. The vector outlives the loop, so the names and
  // functions referred to here stay valid across the awaits.
  for (const auto& [name, action] : steps) co_await runStep(name, action, result);
  // Written after the steps, so a run that is cut short sweeps again at the next start. It is also
  // written when steps failed, which means the same build does not try them again.
  writeMarker();
  appLog("[PostUpdateCleanup] sweep complete: removed=" + std::to_string(result.removed) +
         " errors=" + std::to_string(result.errors.size()));
  result.outcome = result.errors.empty() ? "swept" : "swept_with_errors";
  co_return result;
}

QCoro::Task<void> postUpdateCleanupStep(PostUpdateCleanup& cleanup, StartupTimeline& timeline,
                                        const StartupIssueSubmitter& submitIssue) {
  timeline.mark("post_update_cleanup.start");
  std::exception_ptr failure;
  try {
    auto result = co_await cleanup.run();
    // The outcome becomes part of the mark's name, for example "post_update_cleanup.first_launch",
    // with the summary as its detail.
    timeline.mark("post_update_cleanup." + result.outcome, result.summary());
    if (!result.errors.empty()) {
      // Two failed steps are joined as "memory cache: ... | subscription cache: ...", so a single
      // report covers them. The exception pointer holds a plain std::string, not a type derived
      // from std::exception.
      std::string joined;
      for (const auto& e : result.errors) joined += (joined.empty() ? "" : " | ") + e;
      co_await submitIssue("startup_post_update_cleanup_partial_failure",
                           "Post-update cleanup completed with " + std::to_string(result.errors.size()) + " error(s)",
                           std::make_exception_ptr(joined));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Reached when run() itself fails, for example over the marker, and also when sending the
  // partial report throws. The report has to be awaited outside the handler, as co_await is not
  // allowed within one.
  if (failure) {
    co_await submitIssue("startup_post_update_cleanup_failure", "Post-update cleanup failed", failure);
    appLog("[Main] Post-update cleanup error: " + errorText(failure));
  }
}

}  // namespace kq
