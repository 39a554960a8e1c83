#pragma once
// What both lane artefact services share about a failed download: the wait before the next try
// and the telemetry detail of each failure code.
#include <chrono>
#include <optional>
#include <string>

namespace kq {

struct LaneDownloadRetry {
  int failures = 0;
  std::optional<std::chrono::system_clock::time_point> nextAllowed;
};

// 30 s, 120 s, 600 s, then 1800 s for good; `failures` counted before this one.
std::chrono::seconds laneDownloadWait(int failures);
// "download_fetch", "download_gzip_sha", "download_bad_gzip", "download_raw_sha" or "download_io".
std::string laneDownloadDetail(const std::string& code);

}  // namespace kq
