#pragma once
// The single-instance guard of the runner, the same on every platform: the lock attempts, the
// retries and the decision what a duplicate start does. The platform supplies the lock, the
// activation of the running copy and the way messages are shown.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kq {

enum class InstanceMutexState { acquired, exists, denied, failed };

struct InstanceAttempt {
  InstanceMutexState state = InstanceMutexState::failed;
  std::uint32_t lastError = 0;  // GetLastError on Windows, errno on Linux
};

struct ActivationReport {
  bool windowFound = false;
  bool privileged = false;
  bool visibleAndRestored = false;
  bool foreground = false;
  bool operator==(const ActivationReport&) const = default;
};

enum class DuplicateStartOutcome { activated, privilegedMessage, busyMessage };

inline constexpr char kInstanceProductWord[] = "bramo";
inline constexpr int kInstanceRetryLimit = 30;
inline constexpr std::chrono::milliseconds kInstanceRetryDelay{100};

DuplicateStartOutcome decideDuplicateStart(InstanceMutexState lastState, const ActivationReport& report);
std::string privilegedInstanceMessage(const std::string& productName);
std::string busyInstanceMessage();

class InstancePlatform {
 public:
  virtual ~InstancePlatform() = default;
  virtual InstanceAttempt tryAcquire() = 0;
  // Asks the running copy to show itself; `arguments` are this start's (forwarded, e.g. a link).
  virtual ActivationReport activateExisting(const std::vector<std::string>& arguments) = 0;
  virtual void sleepFor(std::chrono::milliseconds delay) = 0;
  virtual void debugLine(const std::string& text) = 0;  // "[Kindelvar] ..." diagnostics
  virtual void showMessage(const std::string& caption, const std::string& text) = 0;
};

enum class GuardOutcome { guarded, unguarded, exitDuplicate };

struct GuardResult {
  GuardOutcome outcome = GuardOutcome::unguarded;
  InstanceAttempt last;
  int attempts = 0;
};

// At most 31 attempts: the first, an immediate second, then 29 each after 100 ms. A failed
// attempt starts unguarded; exists/denied after the last attempt leads to the duplicate-start
// decision (the process then exits 0).
GuardResult runInstanceGuard(InstancePlatform& platform, const std::vector<std::string>& arguments);

}  // namespace kq
