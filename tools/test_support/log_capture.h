#pragma once
// Collects the appLog lines written while it lives: a debug-log session into a temporary file, the
// printed lines kept in memory.
#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "client/foundation/log/app_log.h"
#include "client/foundation/log/debug_log_session.h"
#include "tools/test_support/temp_dir.h"

namespace kq::test {

class LogCapture {
 public:
  LogCapture() {
    setDebugPrint([this](std::string_view line) { lines_.emplace_back(line); });
    DebugLogSession::begin(std::array<std::uint8_t, 32>{}, dir_.file("debug.log.enc"),
                           DebugLogSessionType::localDiagnostic, std::chrono::system_clock::now() + std::chrono::hours(1));
  }
  ~LogCapture() {
    DebugLogSession::end();
    setDebugPrint({});
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<std::string>& lines() const { return lines_; }

  // Lines that contain the text.
  std::size_t count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : lines_)
      if (line.find(text) != std::string::npos) ++n;
    return n;
  }

 private:
  TempDir dir_;
  std::vector<std::string> lines_;
};

}  // namespace kq::test
