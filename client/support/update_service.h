#pragma once
// Update checks as the root shell asks for them. The real update service replaces the default
// below, which finds no update.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace kq {

// One download choice of a newer build, in the panel's order.
struct UpdateDownloadUrl {
  std::string name;
  std::string url;
};

struct UpdateCheckResult {
  bool hasUpdate = false;
  bool forceUpdate = false;
  std::string latestVersion;
  std::string releaseNotes;
  // Only the links that passed the download-link check.
  std::vector<UpdateDownloadUrl> downloadUrls;
};

class UpdateService {
 public:
  virtual ~UpdateService() = default;
  virtual QCoro::Task<std::optional<UpdateCheckResult>> checkForUpdate() = 0;
  // When the user last chose "skip", if ever.
  virtual std::optional<std::chrono::system_clock::time_point> lastSkipAt() const = 0;
  virtual void recordSkip(std::chrono::system_clock::time_point at) = 0;
};

class NoUpdateService : public UpdateService {
 public:
  QCoro::Task<std::optional<UpdateCheckResult>> checkForUpdate() override { co_return std::nullopt; }
  std::optional<std::chrono::system_clock::time_point> lastSkipAt() const override { return std::nullopt; }
  void recordSkip(std::chrono::system_clock::time_point) override {}
};

}  // namespace kq
