#pragma once
// One platform's side of the desktop system proxy, driven by the stored record's state machine
// (DesktopProxyState): the record decides when to capture, apply, restore or release, and keeps
// the preference keys; the platform reads and writes the live settings. Every operation runs on
// the UI thread, one at a time (the system-route queue serialises them).
//
// Stored form the record builds around a platform:
//   "owner":    {"platform": name(), "httpPort", "socksPort", "savedAt"}
//   "snapshot": {"platform": name(), name(): <the member captureSnapshot gave>}
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/enums/system_route_enums.h"
#include "client/system_route/system_proxy_ops.h"

namespace kq {

struct DesktopProxyCapture {
  // The platform's member of the stored snapshot, already sanitised: a setting that pointed at
  // one of our own listeners is stored in its released form, never as the user's.
  nlohmann::ordered_json snapshot;
  // The live settings pointed at our own HTTP listener when they were read (left by a crash).
  bool selfResidue = false;
};

class DesktopProxyPlatform {
 public:
  virtual ~DesktopProxyPlatform() = default;

  // The stored platform word: "linux", "windows" or "macos".
  virtual std::string name() const = 0;
  // The word in failure texts: "Linux", "Windows", "macOS".
  virtual std::string displayName() const = 0;

  // Reads the live settings for a new record. Writes nothing; fails when any read fails, before
  // anything has been changed.
  virtual QCoro::Task<DesktopProxyCapture> captureSnapshot(LocalProxyListeners listeners) = 0;

  // Points the system proxy at the listeners, using the stored snapshot member (none when no
  // record is stored: the platform fails with its missing-snapshot text), then reads it back.
  // Fails when the apply cannot be completed or verified; a failed write is rolled back first.
  // Once `cancellation` is cancelled it writes nothing more (no rollback either) and fails.
  // Remembers what it applied, for observe().
  virtual QCoro::Task<void> apply(std::optional<nlohmann::ordered_json> storedSnapshot, LocalProxyListeners listeners,
                                  ApplyCancellation cancellation) = 0;

  // Switches off a proxy that still points at one of the given ports, without a snapshot; leaves
  // a foreign proxy alone. True when something of ours was switched off.
  virtual QCoro::Task<bool> releaseOwned(LocalProxyListeners owned) = 0;

  // Gives the user's settings back from a stored "snapshot" object (its "platform" and this
  // platform's member) with the owner record's ports, writing only where the live setting is
  // still the one applied. Completes when everything is confirmed; fails otherwise, so the record
  // stays for the next attempt. FormatException for a snapshot it cannot read.
  virtual QCoro::Task<void> restore(const nlohmann::ordered_json& snapshot, LocalProxyListeners owner) = 0;

  // Compares the live settings with what apply() wrote in this session: healthy, mismatch, or
  // unknown when nothing was applied or a read failed.
  virtual QCoro::Task<SystemProxyObservation> observe() = 0;

  // Forgets what apply() remembered.
  virtual void clearApplied() = 0;
};

}  // namespace kq
