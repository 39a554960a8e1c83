#pragma once
// The Linux side of the desktop system proxy: every desktop backend found (GNOME, KDE) gets the
// proxy of the local listeners, keeps its own snapshot, and is given back only while the live
// setting is still ours. Stored snapshot member:
//   {"gnome": {item: text}, "kde": {key: text}, "applied": {"gnome": {...}, "kde": {...}}}
// with a backend not in use left out.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/foundation/async/clock.h"
#include "client/system_route/desktop_proxy_backend.h"
#include "client/system_route/desktop_proxy_platform.h"
#include "client/system_route/gio_proxy_settings.h"

namespace kq {

inline constexpr const char* kNoDesktopProxyBackend =
    "No desktop proxy backend (gsettings or kwriteconfig) available";

struct LinuxDesktopProxyConfig {
  LinuxProxyCommand command;
  // XDG_CURRENT_DESKTOP as the app sees it; KDE is used only when it names KDE.
  std::string currentDesktop;
  // The default bypass entries in their Windows form (converted for the desktops here).
  std::vector<std::string> defaultBypass;
  Clock* clock = &Clock::system();
  // Found backends; when empty, they are looked for once (GNOME, then KDE).
  std::vector<std::shared_ptr<DesktopProxyBackend>> backends;
  // GNOME's settings in this process, when GIO reaches the store the commands use: GNOME is then
  // found and used without a gsettings child.
  std::shared_ptr<const GioProxySettings> gnomeSettings;
};

class LinuxDesktopProxy : public DesktopProxyPlatform {
 public:
  static constexpr int kVerifyAttempts = 3;
  static constexpr std::chrono::milliseconds kVerifyInterval{120};

  explicit LinuxDesktopProxy(LinuxDesktopProxyConfig config);

  std::string name() const override { return "linux"; }
  std::string displayName() const override { return "Linux"; }
  QCoro::Task<DesktopProxyCapture> captureSnapshot(LocalProxyListeners listeners) override;
  QCoro::Task<void> apply(std::optional<nlohmann::ordered_json> storedSnapshot, LocalProxyListeners listeners,
                          ApplyCancellation cancellation) override;
  QCoro::Task<bool> releaseOwned(LocalProxyListeners owned) override;
  QCoro::Task<void> restore(const nlohmann::ordered_json& snapshot, LocalProxyListeners owner) override;
  QCoro::Task<SystemProxyObservation> observe() override;
  void clearApplied() override { applied_.clear(); }

  // The backends in use (looked for on first use).
  QCoro::Task<std::vector<std::shared_ptr<DesktopProxyBackend>>> backends();
  // The default bypass as the desktops write it.
  const std::vector<std::string>& ownedBypass() const { return ownedBypass_; }

 private:
  struct Applied {
    std::shared_ptr<DesktopProxyBackend> backend;
    ProxyItemValues values;
  };

  QCoro::Task<void> applyBackend(Applied applied, ApplyCancellation cancellation);
  QCoro::Task<void> verifyApplied();
  QCoro::Task<bool> releaseBackend(std::shared_ptr<DesktopProxyBackend> backend, LocalProxyListeners owned);
  // The backend of a stored desktop: one in use, else (KDE) found by its tool alone, whatever the
  // desktop of this session; none when its tool is not there.
  QCoro::Task<std::shared_ptr<DesktopProxyBackend>> storedBackend(std::string name);
  QCoro::Task<void> restoreBackend(std::shared_ptr<DesktopProxyBackend> backend, ProxyItemValues snapshot,
                                   ProxyItemValues applied, LocalProxyListeners owner);
  // Writes one planned item after reading the settings again: when they are no longer `expected`
  // (someone changed them since the plan), nothing is written and the restore fails.
  static QCoro::Task<void> writeUnchanged(std::shared_ptr<DesktopProxyBackend> backend, ProxyItemValues expected,
                                          std::string item, std::string value);
  static bool interruptedApply(const DesktopProxyBackend& backend, const ProxyItemValues& live,
                               const ProxyItemValues& snapshot, const ProxyItemValues& applied);

  LinuxDesktopProxyConfig config_;
  std::vector<std::string> ownedBypass_;
  std::optional<std::vector<std::shared_ptr<DesktopProxyBackend>>> found_;
  std::vector<Applied> applied_;
};

// The verify failure text for a list of mismatch descriptions.
std::string linuxVerifyMismatchText(const std::vector<std::string>& descriptions);

}  // namespace kq
