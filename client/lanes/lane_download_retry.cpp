/*
 * Maps the number of earlier failures to a wait of up to 1800 s, and a failure code to its
 * telemetry word.
 */
#include "client/lanes/lane_download_retry.h"

namespace kq {

using namespace std::chrono_literals;

std::chrono::seconds laneDownloadWait(int failures) {
  switch (failures) {
    case 0: return 30s;
    case 1: return 120s;
    case 2: return 600s;
    default: return 1800s;
  }
}

std::string laneDownloadDetail(const std::string& code) {
  if (code == "fetch") return "download_fetch";
  if (code == "gzipShaMismatch") return "download_gzip_sha";
  if (code == "badGzip") return "download_bad_gzip";
  if (code == "rawMismatch") return "download_raw_sha";
  // Codes not matched above share this word.
  return "download_io";
}

}  // namespace kq
