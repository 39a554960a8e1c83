#pragma once
// What a failed connect leaves behind: the user message made from the core's own failure class,
// the process's last connect failure and start-up snapshot, the administrator-pause message of
// the policy bundle kill switch, and the short texts the connect code logs and stores.
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/foundation/async/clock.h"

namespace kq {

// The core's failure class and start-up stage of its last start, as the runtime status reported them.
struct StartupFailureSnapshot {
  std::optional<std::string> errorClass;  // ^[a-z][a-z0-9_]{0,63}$
  std::optional<std::string> stage;       // ^[a-z][a-z0-9_]{0,63}$
  std::chrono::system_clock::time_point at;
  bool operator==(const StartupFailureSnapshot&) const = default;
};

// The last connect failure of the process, read by the connect flow record and the support chat's
// opening context. Thread-safe.
class LastConnectFailure {
 public:
  struct Record {
    std::optional<std::string> slug;
    std::optional<std::string> code;  // display code, e.g. "KQ-C101"
    std::optional<std::string> message;
    std::optional<std::string> stage;
    std::optional<std::chrono::system_clock::time_point> at;
    std::string state = "none";  // "failed" after a failure, "connected" after a successful connect
    std::optional<StartupFailureSnapshot> startupSnapshot;
  };

  explicit LastConnectFailure(Clock& clock = Clock::system());
  static LastConnectFailure& instance();
  LastConnectFailure(const LastConnectFailure&) = delete;
  LastConnectFailure& operator=(const LastConnectFailure&) = delete;

  // Classifies detail and message (each when not empty, joined with " | ") into code and slug.
  void record(std::string_view message, std::optional<std::string> detail = std::nullopt,
              std::optional<std::string> stage = std::nullopt);
  // Keeps class and stage (trimmed) only when each is an identifier.
  void recordStartupSnapshot(std::optional<std::string> errorClass, std::optional<std::string> stage);
  // After a successful connect: the failure fields are cleared, the start-up snapshot stays.
  void markConnected();

  Record current() const;

 private:
  Clock& clock_;
  mutable std::mutex mutex_;
  Record record_;
};

// The user message for a failed core start, health check or connect, made from the runtime
// status's "last_error_class", "last_error_message" and "last_startup_snapshot" and the core's last
// error (any value); `fallback` when nothing better is known. Records the start-up snapshot.
std::string classifyCoreFailure(const nlohmann::ordered_json& coreLastError, std::string_view fallback,
                                const std::optional<nlohmann::ordered_json>& runtimeStatus,
                                LastConnectFailure& failures = LastConnectFailure::instance());

// The bucket of a brisel outbound configuration error of the core, or none.
std::optional<std::string> briselErrorBucket(const std::optional<std::string>& coreLastError);

// The failure's message on one line: white-space runs made one blank, trimmed, at most 220
// characters followed by "...".
std::string errorSummary(const std::exception_ptr& error);

// What the administrator-pause message reads of the policy bundle runtime's remote kill switch.
struct BundleKillSwitch {
  bool engaged = false;
  std::optional<std::string> userMessage;  // the payload's "user_message"
  std::optional<std::string> reasonCode;   // the payload's "reason_code"
  bool needsCoreUpdate = false;            // only a newer core can release the switch
};

// None while the switch is not engaged.
std::optional<std::string> servicePausedMessage(const BundleKillSwitch& killSwitch, bool chinese = true);

}  // namespace kq
