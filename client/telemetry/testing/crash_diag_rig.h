/*
 * Wires the crash services together over one root folder, so that a second rig built on the same
 * root finds what the first left on disk. The dump service is handed the encryption and the report
 * service, and the key and the uploads go through callbacks that work on plain files.
 */
#pragma once
// The crash reports, native dumps and running marker of one process over a root folder, as the
// crash rows' child and the fresh process after it build them: the dump key in <root>/dump.key,
// every accepted upload one line of <root>/uploads.jsonl.
#include <filesystem>
#include <fstream>

#include "client/foundation/platform/atomic_file.h"
#include "client/telemetry/crash_dump_enc.h"
#include "client/telemetry/crash_report.h"
#include "client/telemetry/native_dumps.h"
#include "client/telemetry/running_marker.h"

namespace kq::test {

// The callbacks capture this, so a rig must stay at the address where it was built.
class CrashDiagRig {
 public:
  CrashDiagRig(std::filesystem::path root, Clock& clock)
      : root_(std::move(root)),
        enc({[this](std::string) -> QCoro::Task<std::optional<CrashDumpEnc::Bytes>> {
               const auto bytes = readFileBytes(root_ / "dump.key");
               // A key file that cannot be read is reported as no key, not as an error.
               if (!bytes) co_return std::nullopt;
               co_return CrashDumpEnc::Bytes(bytes->begin(), bytes->end());
             },
             [this](std::string, CrashDumpEnc::Bytes key) -> QCoro::Task<void> {
               writeFileAtomic(root_ / "dump.key", std::string(key.begin(), key.end()));
               co_return;
             }}),
        reports(environment(), clock),
        dumps([this] { return dumpDir(); }, enc, reports, clock),
        marker({[this] { return std::optional(root_ / "diag"); },
                [] { return nlohmann::ordered_json{{"boot_ms", 1'000'000'000}}; }, 77}) {}

  // Creates the folder on each call, so the path it returns exists even on a fresh root.
  std::filesystem::path dumpDir() const {
    std::filesystem::create_directories(root_ / "dravi_crash");
    return root_ / "dravi_crash";
  }
  std::filesystem::path uploads() const { return root_ / "uploads.jsonl"; }

 private:
  CrashReportEnvironment environment() {
    CrashReportEnvironment env;
    env.folder = root_ / "crash_logs";
    env.platform = "linux";
    env.deviceId = [] { return std::string("dev"); };
    env.uploadParams = [](const nlohmann::ordered_json& report, const std::string&, const std::string&) { return report; };
    env.reportCrash = [this](nlohmann::ordered_json params) -> QCoro::Task<nlohmann::ordered_json> {
      // The temporary stream is flushed and closed before the reply is returned, so a kill after
      // an accepted upload does not lose its line.
      std::ofstream(uploads(), std::ios::app) << params.dump() << '\n' << std::flush;
      co_return nlohmann::ordered_json::object();
    };
    return env;
  }

  // Declared ahead of the services because members are initialized in declaration order and
  // environment() already reads root_ while reports is being built.
  std::filesystem::path root_;

 public:
  CrashDumpEnc enc;
  CrashReportService reports;
  NativeDumps dumps;
  RunningMarker marker;
};

}  // namespace kq::test
