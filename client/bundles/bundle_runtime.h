#pragma once
// The client's view of the native core's policy bundle runtime, as the status screens read it:
// the status document's summary and the refresh that reads it again. Until the bundles service
// lands, the app's runtime is the one below, which refuses every read as not available rather
// than inventing a status.
#include <cstdint>
#include <string>

namespace kq {

// The fields of the core's bundle status the screens show; the not-running status by default.
struct BundleStatus {
  bool running = false;
  std::string activeBundleId;
  bool lkgLoaded = false;           // a last-known-good bundle set is loaded
  std::int64_t lkgAgeSeconds = 0;
  bool legacyFallback = false;
  bool killSwitchEngaged = false;
  std::string lastActivationResult = "None";

  bool operator==(const BundleStatus&) const = default;
};

class BundleRuntime {
 public:
  virtual ~BundleRuntime() = default;
  // Reads the core's status, applies it and returns the applied status. Synchronous and short.
  virtual BundleStatus refreshStatus() = 0;

  // The runtime the app has for now: refreshStatus throws UnimplementedError.
  static BundleRuntime& unavailable();
};

}  // namespace kq
