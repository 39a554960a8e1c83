#pragma once
// The core's policy bundle runtime: envelopes from the panel are checked against the deployment's
// trusted key and staged, then activated one by one; the active set yields the status document
// (kill switch in force for this client, phase-C rows) and is kept, sealed under the client's
// device key, as the last-known-good set that a restarted core loads again. Thread-safe.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "native/zuvavoroz/bundle_envelope_check.h"
#include "native/zuvavoroz/bundle_seal.h"

namespace zuv {

// Files the runtime reads from and writes to the core's data folder.
inline constexpr const char* kBundleTrustFile = "bundle_trust.json";
inline constexpr const char* kBundleKnobsFile = "bundle_runtime_knobs.json";
inline constexpr const char* kBundleLkgFile = "bundle_lkg.sealed";

class BundleRuntime {
 public:
  struct Hooks {
    std::function<std::string()> dataDir;   // empty before the core is set up
    std::function<bool()> engineRunning;    // the status's "running"
    std::function<int64_t()> nowUnixSeconds;
  };
  explicit BundleRuntime(Hooks hooks);
  static BundleRuntime& instance();

  // The number of envelopes staged; those that fail their checks are left out. -1 for a batch
  // that is not a JSON array (or larger than 5 MiB), -5 without a trusted key.
  int32_t loadMany(const std::string& text, std::string& error);
  // 0 when the staged bundle is active; -4 when no such bundle is staged.
  int32_t activate(const std::string& bundleId, std::string& error);
  // The status document as text.
  std::string status();
  // The "bundle_runtime" capability object.
  nlohmann::ordered_json capability();
  // A switch engaged on this device alone, and its release (2 when none was engaged).
  int32_t setLocalKillSwitch(std::string& error);
  int32_t clearLocalKillSwitch();
  // An object of texts ("auth_account_hash", "user_email", "airport_id", "node_id"); the empty
  // object forgets the identity. -1 for anything else.
  int32_t setClientIdentity(const std::string& text, std::string& error);
  // The device key as hexadecimal text (16 to 64 bytes); loads the sealed set when none is active.
  int32_t setSessionKey(const std::string& hex, std::string& error);
  // 0 the held switch was cleared; 2 no switch is held; 1 another switch holds the state (its
  // record in the error after "remote_kill_switch_owner:"); -1 bad arguments; -3 no device key;
  // -4 the runtime is not running and this core cannot clear offline.
  int32_t clearRemoteKillSwitch(const std::string& switchId, int64_t sequence, std::string& error);

 private:
  struct Active {
    nlohmann::ordered_json envelope;
    int64_t activatedAt = 0;
  };
  struct Knobs {
    bool offlineRemoteClear = true;
    bool legacyFallback = false;
  };

  void refreshFolderLocked();
  bool matchesClientLocked(const nlohmann::ordered_json& payload) const;
  // The engaged switch in force for this client: the highest sequence, then the lowest id.
  const Active* heldSwitchLocked() const;
  std::string itemKeyLocked(const nlohmann::ordered_json& envelope) const;
  // A cleared switch stops being the active bundle: the one activated last among the rest takes
  // its place (none when nothing is left).
  std::string latestActiveBundleIdLocked() const;
  void changedLocked();
  void saveLkgLocked();
  void loadLkgLocked();
  nlohmann::ordered_json buildStatusLocked(bool running) const;

  Hooks hooks_;
  std::mutex mutex_;
  std::string folder_;  // the data folder the trust key and knobs were read from
  std::optional<TrustKey> trust_;
  Knobs knobs_;
  std::map<std::string, nlohmann::ordered_json> staged_;  // by bundle id
  std::map<std::string, Active> active_;                  // by kind and item (see itemKeyLocked)
  std::map<std::string, int64_t> cleared_;                // switch id -> the sequence a signed verdict cleared
  std::optional<Active> localSwitch_;
  std::map<std::string, std::string> identity_;
  std::optional<SealKey> sealKey_;
  std::string activeBundleId_;
  int64_t lastActivationAt_ = 0;
  std::string lastActivationResult_ = "None";
  bool lkgLoaded_ = false;
  int64_t lkgAge_ = 0;
  uint64_t version_ = 0;  // moves with every change the status shows
  uint64_t cachedVersion_ = UINT64_MAX;
  bool cachedRunning_ = false;
  std::string cachedStatus_;
};

}  // namespace zuv
