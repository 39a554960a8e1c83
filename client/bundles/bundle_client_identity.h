#pragma once
// The policy bundle runtime's client identity and its clearing at sign-out. The runtime itself
// comes with the bundles service; what it needs of the native core is the small interface below,
// so the sign-out step is the same whichever core answers.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kq {

struct BundleClientIdentity {
  std::optional<std::string> authAccountHash;
  std::optional<std::string> userEmail;
  std::optional<std::string> airportId;
  std::optional<std::string> nodeId;
  bool operator==(const BundleClientIdentity&) const = default;
};

class BundleCoreCalls {
 public:
  virtual ~BundleCoreCalls() = default;
  // All seven bundle functions of the core binding are present.
  virtual bool hasBundleFunctions() const = 0;
  // Installs a session key (guarded: a core without the function is skipped).
  virtual void setSessionKeyGuarded(const std::string& keyHex) = 0;
  virtual std::int64_t setClientIdentity(const std::string& identityJson) = 0;
};

inline constexpr std::int64_t kBundleFunctionsMissing = -2;

// Forgets the identity, tells the kill-switch listeners (not awaited), installs an empty session
// key and clears the core's identity; answers the core's result code, or -2 when the core lacks
// the bundle functions. The identity is forgotten in every case.
std::int64_t clearClientIdentity(BundleClientIdentity& identity, BundleCoreCalls& core,
                                 const std::function<void()>& notifyKillSwitchChanged);

// The periodic fetch's run state; stop() ends a running fetch loop and logs its lifetime counts.
class BundleFetchLoop {
 public:
  struct Counters {
    int attempts = 0;
    int successes = 0;
    int failures = 0;
    int staged = 0;
    int activations = 0;
  };

  bool running = false;
  int consecutiveFailures = 0;
  bool immediateFirstCycleScheduled = false;
  Counters counters;
  // Cancels the 300 s fetch timer.
  std::function<void()> cancelTimer;

  void stop();
};

}  // namespace kq
