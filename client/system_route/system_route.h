#pragma once
// Puts back a desktop proxy configuration saved in backup entries of the secure store, once per
// run at start-up. Nothing of ours writes these entries any more; an older build left them. A
// marker "1" with its payload entries means a restore is pending: the settings are written first,
// then the marker is deleted, then the payload, so a crash in between repeats the whole restore.
// Windows: three Internet Settings values through reg.exe. Linux: GNOME through gsettings, KDE
// through kwriteconfig and dbus-send, inside the desktop user's session when one is resolved.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"
#include "client/foundation/platform/child_process.h"
#include "client/system_route/linux_proxy_command.h"
#include "client/system_route/system_command.h"

namespace kq {

// (not "linux": GNU modes predefine that word as a macro)
enum class SystemRoutePlatform { windows, linuxDesktop, macos };

constexpr SystemRoutePlatform currentSystemRoutePlatform() {
#if defined(_WIN32)
  return SystemRoutePlatform::windows;
#elif defined(__APPLE__)
  return SystemRoutePlatform::macos;
#else
  return SystemRoutePlatform::linuxDesktop;
#endif
}

// The secure-store entries of the backups: read (none when absent) and delete.
struct SystemRouteBackupStore {
  std::function<QCoro::Task<std::optional<std::string>>(std::string key)> read;
  std::function<QCoro::Task<void>(std::string key)> remove;
};

// A saved ProxyEnable text as a REG_DWORD: decimal, or "0x"/"0X" and hexadecimal digits; none when
// it does not parse or lies outside 0..4294967295.
std::optional<std::uint32_t> parseProxyEnableBackup(std::string_view text);

// Who the desktop-settings commands run as: only a process running as root on behalf of a user
// (SUDO_UID, else PKEXEC_UID) targets that user's session; sudo when SUDO_UID named it, runuser
// otherwise. None: the current user. Fails with StateError when the variable names no usable user.
struct DesktopUserProbe {
  unsigned effectiveUid = 0;
  std::optional<std::string> sudoUid;
  std::optional<std::string> pkexecUid;
  std::function<std::optional<std::string>(unsigned uid)> userName;  // the account's name, none if unknown
};
std::optional<DesktopSessionTarget> desktopUserFor(const DesktopUserProbe& probe);
// The probe of this process (geteuid, the environment, the passwd database).
std::optional<DesktopSessionTarget> resolveDesktopUser();

class SystemRoute {
 public:
  static constexpr const char* kWindowsKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  static constexpr const char* kWindowsMarker = "windows_proxy_backup_marker";
  static constexpr const char* kGnomeMarker = "linux_gnome_proxy_backup_marker";
  static constexpr const char* kKdeMarker = "linux_kde_proxy_backup_marker";
  static constexpr const char* kJournalTag = "proxy-restore";
  static constexpr std::chrono::milliseconds kCommandBudget = std::chrono::seconds(10);
  static constexpr std::chrono::milliseconds kNetworksetupDeadline = std::chrono::seconds(5);

  struct Setup {
    SystemRoutePlatform platform = currentSystemRoutePlatform();
    // Runs one program to its end; default: the bounded child runner (kCommandBudget), with
    // `environment` laid over the application's and a bare program name looked up on its PATH.
    ProxyProcessRunner processRunner;
    ProcessEnvironment environment;
    SystemRouteBackupStore store;  // default: the process-wide secure store
    // A route bound to a desktop user; none: the sweep resolves one with `resolveDesktopUser`.
    std::optional<DesktopSessionTarget> desktopUser;
    std::function<std::optional<DesktopSessionTarget>()> resolveDesktopUser;  // default ::kq::resolveDesktopUser
    std::function<void(const std::string& tag, const std::string& text)> journal;  // default: the error journal
    std::string networksetupPath = "/usr/sbin/networksetup";
    Clock* clock = nullptr;  // default the system clock
  };

  explicit SystemRoute(Setup setup);
  static SystemRoute& instance();

  // True when a backup was restored, false when none was found; fails when a restore failed.
  QCoro::Task<bool> sweepStaleProxy();
  // The entry is the text "1"; a read error counts as no marker.
  QCoro::Task<bool> hasBackupMarker(std::string key);

  QCoro::Task<void> restoreWindowsBackup();
  QCoro::Task<void> writeRegistryString(std::string name, std::string value);
  QCoro::Task<void> writeRegistryDword(std::uint32_t number);  // ProxyEnable
  // Succeeds when the value is gone afterwards, also when it never existed.
  QCoro::Task<void> deleteRegistryValue(std::string name);
  // Fails with SystemCommandFailure ("<description> exit=N, stderr=..., stdout=...") on a non-zero exit.
  QCoro::Task<ProxyCommandResult> runReg(std::vector<std::string> arguments, std::string description);

  QCoro::Task<void> restoreGnomeBackup();
  QCoro::Task<void> restoreKdeBackup(std::string tool);
  QCoro::Task<void> notifyKdeProxyChange();  // never fails
  QCoro::Task<void> resetKdeProxyType(std::string tool);  // errors ignored
  QCoro::Task<void> resetGnomeProxyMode();                // errors ignored
  QCoro::Task<void> runChecked(std::string program, std::vector<std::string> arguments, std::string description);
  ProxyCommand desktopUserCommand(std::string program, std::vector<std::string> arguments) const;

  // networksetup with LC_ALL=C, 5 s hard deadline (then SIGTERM, SIGKILL one second later); any
  // exit code is a result. For the macOS branch; nothing calls it on the other platforms.
  QCoro::Task<SystemCommandResult> runNetworksetup(std::vector<std::string> arguments);

  const std::optional<DesktopSessionTarget>& desktopUser() const { return desktopUser_; }

 private:
  struct LinuxItem {
    std::string entry;  // the payload entry's suffix
    std::function<QCoro::Task<void>(std::string value)> set;
    std::function<QCoro::Task<void>()> whenEmpty;  // none: an empty value leaves the setting alone
  };
  QCoro::Task<bool> sweepLinux();
  std::vector<LinuxItem> gnomeItems();
  std::vector<LinuxItem> kdeItems(const std::string& tool);
  QCoro::Task<void> restoreLinuxBackup(std::string desktop, std::vector<LinuxItem> items, std::string marker,
                                       std::function<QCoro::Task<void>()> fallback, std::string prefix);
  QCoro::Task<ProxyCommandResult> runProcess(std::string program, std::vector<std::string> arguments) const;
  LinuxProxyCommand linuxCommand() const;
  QCoro::Task<ProxyCommandResult> runLinux(std::string program, std::vector<std::string> arguments) const;
  QCoro::Task<std::string> readEntry(std::string key);  // absent: empty
  void journal(const std::string& text) const;

  Setup setup_;
  Clock* clock_;
  std::optional<DesktopSessionTarget> desktopUser_;
};

}  // namespace kq
