#pragma once
// The stored desktop proxy record: what the user had before our first apply, and the listener
// ports that apply claimed, kept in the preferences store so a disconnect, or the next start after
// a crash, can give the user's settings back (or at least switch our own proxy off). The live
// settings are the platform's business (DesktopProxyPlatform); this class holds the keys and
// decides, from what is stored, whether to restore a snapshot or release by port.
//
// Keys (JSON text each):
//   "mird_core_desktop_proxy_state_v2"    {"schema": 2, "owner": {...}, "snapshot": {"platform", <platform>: {...}}}
//   "mird_core_desktop_proxy_owner_v1"    legacy owner {"platform", "httpPort", "socksPort", "savedAt"}
//   "mird_core_desktop_proxy_snapshot_v1" legacy snapshot: read and removed, never written
// A record is written once, before the first apply, and never replaced while one is stored; all
// keys go only after a recovery succeeded, so a failed one is tried again later.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"
#include "client/system_route/desktop_proxy_platform.h"

namespace kq {

class PreferencesStore;

using ProxyJournalAppend = std::function<void(const std::string& tag, const std::string& message)>;
// The error journal's entry, started and not awaited.
void appendProxyJournal(const std::string& tag, const std::string& message);

struct DesktopProxyStateConfig {
  PreferencesStore* preferences = nullptr;
  // The platform the app runs on: captures, applies, releases and restores its own snapshots.
  std::shared_ptr<DesktopProxyPlatform> platform;
  // Restores of other platforms' snapshots, by name ("windows", "macos"), where they are built.
  std::map<std::string, std::shared_ptr<DesktopProxyPlatform>> otherPlatforms;
  // Default: the error journal, not awaited.
  ProxyJournalAppend journal;
  Clock* clock = &Clock::system();
};

class DesktopProxyState {
 public:
  static constexpr const char* kStateKey = "mird_core_desktop_proxy_state_v2";
  static constexpr const char* kOwnerKey = "mird_core_desktop_proxy_owner_v1";
  static constexpr const char* kLegacySnapshotKey = "mird_core_desktop_proxy_snapshot_v1";
  static constexpr const char* kJournalTag = "desktop-proxy-recovery";

  explicit DesktopProxyState(DesktopProxyStateConfig config);

  DesktopProxyPlatform& platform() const { return *config_.platform; }

  // Writes the record when none (and no legacy owner) is stored. Fails, writing nothing, when the
  // live settings cannot be read or the record cannot be stored.
  QCoro::Task<void> capture(LocalProxyListeners listeners);
  // The running platform's member of the stored snapshot; none when there is no such object.
  // FormatException when the stored text is not JSON.
  std::optional<nlohmann::ordered_json> readStoredSnapshot() const;
  // The legacy owner record, only when no record is stored.
  void writeLegacyProxyOwner(LocalProxyListeners listeners);
  // True when a stored record was found and handled; false when there was none or only an
  // unreadable one (then released by the current ports). A failure keeps every key.
  QCoro::Task<bool> recover(LocalProxyListeners current);
  // Releases our proxy by the HTTP port of an owner record (JSON text); SOCKS is the current one.
  QCoro::Task<void> releaseFromOwnerRecord(const std::string& ownerText, LocalProxyListeners current);
  // Dispatches a stored "snapshot" object on its "platform" and restores it with the owner's ports.
  QCoro::Task<void> restoreSnapshot(const nlohmann::ordered_json& snapshot, const nlohmann::ordered_json& owner);
  // Removes the three keys.
  void clear();

  // The owner's (HTTP, SOCKS) ports; FormatException unless "platform" is the running platform's.
  LocalProxyListeners parseProxyOwner(const nlohmann::ordered_json& value) const;
  static LocalProxyListeners parseProxyOwner(const nlohmann::ordered_json& value, const DesktopProxyPlatform& platform);

  // {"platform", "httpPort", "socksPort", "savedAt"} for now.
  nlohmann::ordered_json ownerRecord(LocalProxyListeners listeners) const;

 private:
  std::optional<std::string> nonEmptyText(const char* key) const;
  DesktopProxyPlatform* platformNamed(const std::string& name) const;
  QCoro::Task<bool> recoverComposite(std::string text, LocalProxyListeners current);
  QCoro::Task<bool> recoverLegacyOwner(std::string ownerText, LocalProxyListeners current);

  DesktopProxyStateConfig config_;
};

// Local time as "2026-12-14T15:50:23.123", three more digits when the microseconds are not zero.
std::string formatProxySavedAt(std::chrono::system_clock::time_point time);

}  // namespace kq
