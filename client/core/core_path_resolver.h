#pragma once
// The core's folders. CorePathResolver mirrors the shipped data directory (geo data and rule
// snapshots) into a writable folder of the application-support folder, so the core can write its
// log beside them: every copy goes through a temporary file that is checked by size and SHA-256
// before it is renamed over the target, and a target that already matches is left alone.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <qcoro/qcorotask.h>

namespace kq {

struct DataMirrorResult {
  std::filesystem::path target;
  int copied = 0;
  int skipped = 0;  // content-matched
};

class CorePathResolver {
 public:
  using Log = std::function<void(std::string_view)>;
  // appSupportDir may throw; the mirror then fails with that error. log defaults to appLog.
  explicit CorePathResolver(std::function<std::filesystem::path()> appSupportDir, Log log = {});

  // The mirror folder (the core's data directory). Raises when the shipped folder is missing or
  // any file fails; files copied before the failure stay. Records shippedGeositeSha256 for "rs.bin".
  QCoro::Task<std::filesystem::path> mirrorDataDir(std::filesystem::path shipped);
  // The same on the calling thread, without the summary line (the pending form runs it on a worker).
  DataMirrorResult mirrorDataDirBlocking(const std::filesystem::path& shipped) const;

  // Lower-case SHA-256 of the copy. A copy that fails verification never replaces the target.
  static QCoro::Task<std::string> copyVerified(std::filesystem::path source, std::filesystem::path target);
  static std::string copyVerifiedBlocking(const std::filesystem::path& source, const std::filesystem::path& target);

  // Whether a file of the shipped folder belongs in the mirror (never the core library itself).
  static bool isMirrored(const std::string& name);

 private:
  std::function<std::filesystem::path()> appSupportDir_;
  Log log_;
};

// The shipped data directory: <exe>/data/plomtar_assets/assets/bin, else <exe>/data/dravi-rt, else
// <cwd>/assets/bin when the chosen one does not exist; the current directory itself when any of
// this raises.
std::filesystem::path chooseShippedDataDir(const std::filesystem::path& executableDir,
                                           const std::function<std::filesystem::path()>& currentDir);

// The core's crash dump folder <application support>/dravi_crash, created when missing. `held` is
// the crash report service's copy: resolved once, then returned as it is.
std::filesystem::path coreCrashDir(std::optional<std::filesystem::path>& held,
                                   const std::function<std::filesystem::path()>& appSupportDir);

namespace detail {
// Test seam: called with the temporary copy before it is verified.
void setMirrorCopyHookForTesting(std::function<void(const std::filesystem::path& temp)> hook);
}  // namespace detail

}  // namespace kq
