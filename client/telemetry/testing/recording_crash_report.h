#pragma once
// A crash report service for tests: keeps what it is given; `hang` holds a capture until completed.
#include <optional>
#include <string>
#include <vector>

#include "client/foundation/async/shared_task.h"
#include "client/telemetry/crash_report.h"

namespace kq::test {

class RecordingCrashReport : public CrashReport {
 public:
  QCoro::Task<bool> capture(CrashCapture report) override {
    reports.push_back(std::move(report));
    if (hang) {
      auto wait = hang->future();
      co_await wait;
    }
    co_return true;
  }
  void uploadPendingReports() override { ++uploads; }

  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& report : reports) out.push_back(report.crashType);
    return out;
  }

  std::vector<CrashCapture> reports;
  int uploads = 0;
  std::optional<Completer<void>> hang;
};

}  // namespace kq::test
