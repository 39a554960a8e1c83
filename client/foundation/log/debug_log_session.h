#pragma once
// The state of the encrypted debug-log session, process-wide. The telemetry subsystem starts and
// ends sessions (its secure logger holds the session itself); the logger only reads this state.
// Thread-safe: appLog reads it from worker threads too.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "client/foundation/enums/telemetry_enums.h"

namespace kq {

struct DebugLogSessionState {
  std::optional<std::array<std::uint8_t, 32>> key;  // absent: no session
  std::optional<std::filesystem::path> logFile;
  std::optional<DebugLogSessionType> type;
  std::optional<std::chrono::system_clock::time_point> expiresAt;
};

class DebugLogSession {
 public:
  // Stores a session; its key seals every appLog line until end().
  static void begin(const std::array<std::uint8_t, 32>& key, std::optional<std::filesystem::path> logFile,
                    DebugLogSessionType type, std::chrono::system_clock::time_point expiresAt);
  // Zeroes the key bytes and clears key, file, type and expiry; appLog is silent again.
  static void end();
  // One atomic test: the cost of appLog while no session is active.
  static bool active() noexcept;
  // Counts the sessions begun in this process; work started under one session can tell it ended.
  static std::uint64_t epoch() noexcept;
  static DebugLogSessionState snapshot();
};

}  // namespace kq
