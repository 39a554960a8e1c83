#pragma once
// The directory of one lane artefact service: artefact files named by the SHA-256 of their
// uncompressed bytes, the reference files "ref.json" and "ref.scope", and the temporaries of writes
// in progress ("<target>.tmp-<hex>"). Downloads are verified and written on a worker; the small
// reads run on the UI thread. Each service serialises its own calls, so one store sees one
// operation at a time.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"
#include "client/foundation/enums/lane_enums.h"

namespace kq {

struct LaneArtifactLayout {
  std::string_view directoryName;
  std::string_view prefix;
  std::string_view suffix;
  std::int64_t maxRawBytes = 0;
};

inline constexpr LaneArtifactLayout kLaneRuleSetLayout{"lane-rules", "lane-dl-", ".lrb", 4194304};
// 16 + 5120 × 32: the largest set a lip1 descriptor admits.
inline constexpr LaneArtifactLayout kLaneIpSetLayout{"lane-ip-rules", "lane-ip-", ".lip", 163856};

inline constexpr std::string_view kLaneRefJson = "ref.json";
inline constexpr std::string_view kLaneRefScope = "ref.scope";
inline constexpr std::size_t kLaneRefScopeMaxBytes = 256;

// What a service hands its fetcher.
struct LaneDownloadRequest {
  std::string path;
  std::string gzSha256;
  std::string rawSha256;
  std::int64_t maxDownloadBytes = 0;
  std::optional<std::int64_t> expectedRawBytes;
};

// The body of the download; a failure is thrown.
using LaneArtifactFetcher = std::function<QCoro::Task<std::string>(LaneDownloadRequest request)>;

// The verified raw bytes, or gzipShaMismatch, badGzip or rawMismatch.
using LaneVerification = std::variant<std::string, LaneRuleSetInstallResult>;

struct LaneSweepResult {
  std::set<std::string> deleted;
  std::set<std::string> failed;
};

struct LaneStoredRecord {
  std::optional<std::string> scopeDigest;
  std::optional<std::string> refText;
};

class LaneArtifactStore {
 public:
  using DirectoryProvider = std::function<std::filesystem::path()>;
  static constexpr int kKeepCount = 4;

  LaneArtifactStore(LaneArtifactLayout layout, std::int64_t byteBudget, std::string tag,
                    DirectoryProvider directoryProvider, Clock& clock);
  LaneArtifactStore(const LaneArtifactStore&) = delete;
  LaneArtifactStore& operator=(const LaneArtifactStore&) = delete;

  // The application support directory joined with the layout's directory name.
  static DirectoryProvider appSupportProvider(LaneArtifactLayout layout);

  const LaneArtifactLayout& layout() const { return layout_; }
  const std::string& tag() const { return tag_; }

  // Created with its missing parents on first use. Throws FileSystemException.
  std::filesystem::path directory();

  std::optional<std::string> fileNameFor(std::string_view rawSha256) const;
  std::optional<std::string> shaFromFileName(std::string_view name) const;
  bool isOwnTempFile(std::string_view name) const;

  // None when missing, larger than `maxBytes`, not UTF-8 or unreadable (that one logged).
  QCoro::Task<std::optional<std::string>> readNamedFile(std::string name, std::size_t maxBytes);
  // "ref.scope" trimmed; empty reads as none.
  QCoro::Task<std::optional<std::string>> readScope();
  // A service's stored record, "ref.scope" and "ref.json" read as above, except that a file that
  // is there and cannot be read throws FileSystemException: a service that took it for missing
  // would run without its record and write over it.
  QCoro::Task<LaneStoredRecord> readRecord(std::size_t refMaxBytes);
  // Writes "ref.scope", or removes it for no scope. Throws FileSystemException.
  QCoro::Task<void> writeScopeRef(std::optional<std::string> scopeDigest);

  // ArgumentError "rawSha256" for a digest that cannot name a file.
  std::filesystem::path artifactPath(const std::string& rawSha256);

  // Reuses a present file that checks out (stamped), else fetches, verifies and writes the raw
  // bytes under their name; an existing target is never replaced. A fetch failure propagates.
  QCoro::Task<LaneRuleSetInstallResult> ensureArtifact(LaneDownloadRequest request, LaneArtifactFetcher fetcher);
  // The artefact file checks out; stamped with the clock's time then.
  QCoro::Task<bool> hasIntactArtifact(std::string rawSha256, std::optional<std::int64_t> rawBytes);
  // Replaces `name` through a temporary. Throws FileSystemException.
  QCoro::Task<void> writeNamedFile(std::string name, std::string bytes);
  // False only for a file-system error.
  QCoro::Task<bool> deleteNamedFile(std::string name);

  // Deletes own temporaries, then artefacts outside `keep`, oldest first, until at most four are
  // left within the byte budget (all of them when forced). Regular files only; links are never
  // followed.
  QCoro::Task<LaneSweepResult> sweep(std::set<std::string> keep, bool force);

  // Blocking; for workers.
  static bool checkFile(const std::filesystem::path& path, const std::string& rawSha256,
                        std::optional<std::int64_t> expectedRawBytes, std::int64_t maxRawBytes);
  static LaneVerification verifyDownload(std::string_view bytes, const std::string& gzSha256,
                                         const std::string& rawSha256, std::optional<std::int64_t> expectedRawBytes,
                                         std::int64_t maxRawBytes);

 private:
  void stamp(const std::filesystem::path& path) const;

  LaneArtifactLayout layout_;
  std::int64_t byteBudget_;
  std::string tag_;
  DirectoryProvider directoryProvider_;
  Clock& clock_;
  std::optional<std::filesystem::path> directory_;
};

}  // namespace kq
