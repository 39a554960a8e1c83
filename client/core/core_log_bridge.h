#pragma once
// The core log bridge: while a debug-log session is active and the core writes its own text log,
// a pass once a second copies the lines the core appended since the previous pass into appLog
// with the prefix "[CoreText] ". A pass reads at most 256 KiB; a backlog above 4 MiB is cut to its
// last 256 KiB. The incomplete last line (with any character split across passes) is carried
// over as bytes, so a multi-byte character is decoded whole. A pass gives up at its next check
// when the bridge is restarted or stopped, or the debug-log session ends or changes.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"

namespace kq {

struct CoreLogBridgeSetup {
  Clock* clock = nullptr;                         // default Clock::system()
  std::function<bool()> sessionActive;            // default DebugLogSession::active
  std::function<std::uint64_t()> sessionEpoch;    // default DebugLogSession::epoch
  std::function<void(const std::string&)> inspectLine;  // sees each line before it is logged; may throw
  std::function<void(std::string_view)> log;      // default appLog
};

class CoreLogBridge {
 public:
  static constexpr std::uint64_t kPassBytes = 262'144;
  static constexpr std::uint64_t kBacklogLimit = 4'194'304;
  static constexpr std::chrono::milliseconds kPeriod{1000};

  explicit CoreLogBridge(CoreLogBridgeSetup setup = {});
  ~CoreLogBridge();
  CoreLogBridge(const CoreLogBridge&) = delete;
  CoreLogBridge& operator=(const CoreLogBridge&) = delete;

  // The core's text log; the bridge does nothing while it is absent or empty.
  void setLogPath(std::optional<std::filesystem::path> path);
  std::optional<std::filesystem::path> logPath() const;

  // Starts the 1 s timer. With reset only lines written from now on are copied. Does nothing
  // without a log path, or when the timer runs and reset is false.
  void start(bool reset);
  // Stops the timer; passes in flight stop at their next check; one final pass copies what is
  // left while a debug-log session is active.
  void stop();
  // Forgets the position: the next pass reads the file from its start.
  void resetPosition();
  // One pass.
  QCoro::Task<void> bridgeBacklog();

  bool timerRunning() const;
  std::uint64_t readOffset() const;
  std::uint64_t passCount() const;
  bool passInFlight() const;

 private:
  struct State;
  static QCoro::Task<void> runPass(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace kq
