/*
 * Puts the desktop's proxy settings back from a backup kept in a key-value store, and finds the
 * desktop user when the process runs as root. The sweep looks for a marker entry, writes the saved
 * values through command-line tools, removes the marker and then the saved values. That order is
 * the core rule: while the marker stands, its values are still there, so an interrupted restore
 * can be repeated. Commands go through an injected runner or a bounded child process, on Linux by
 * way of the desktop user. Pending tasks hold a pointer to the SystemRoute, which has to outlive
 * them.
 */
#include "client/system_route/system_route.h"

#include <charconv>
#include <cstdlib>

#include <QtCore/QStandardPaths>
#include <QtCore/QString>
#include <QtCore/QStringList>
#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

#include "client/foundation/async/detached.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/text/strings.h"
#include "client/secure_storage/error_journal.h"
#include "client/secure_storage/secure_storage.h"
#include "client/system_route/desktop_proxy_backend.h"

namespace kq {

namespace {

constexpr std::chrono::milliseconds kRouteKillGrace = std::chrono::seconds(1);

// The order matters: restoreWindowsBackup reads these by index as enable, server and override.
constexpr const char* kWindowsPayload[] = {"windows_proxy_backup_enable", "windows_proxy_backup_server",
                                           "windows_proxy_backup_override"};

// Accepts the text only when all of it is a number: "12x", a leading space or plus sign and a
// value too large for T all give nullopt.
template <typename T>
std::optional<T> parseNumber(std::string_view text, int base) {
  T value{};
  if (text.empty()) return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A bare program name is looked up on the PATH the child gets, so an environment given for the
// commands also decides which program runs.
std::string onChildPath(const std::string& program, const ProcessEnvironment& overrides) {
  // A name with a slash is already a path and is not searched for.
  if (program.find('/') != std::string::npos) return program;
  const ProcessEnvironment env = childProcessEnvironment(overrides);
  const auto path = env.find("PATH");
  if (path == env.end()) return program;
  // Empty PATH entries are skipped, although a POSIX shell would read them as the current
  // directory.
  const QStringList dirs = QString::fromStdString(path->second).split(u':', Qt::SkipEmptyParts);
  const QString found = QStandardPaths::findExecutable(QString::fromStdString(program), dirs);
  // If nothing is found the bare name is returned, which leaves the lookup and its error to the
  // process start.
  return found.isEmpty() ? program : found.toStdString();
}

// The command and the environment are taken by value and live in the coroutine across the await;
// the clock is a reference and must outlive it. The exit code is passed on unjudged, as callers
// differ in what they count as failure.
QCoro::Task<ProxyCommandResult> runRouteBounded(ProxyCommand command, ProcessEnvironment environment, Clock& clock) {
  ChildProcessOptions options;
  options.environment = environment;
  const std::string program = onChildPath(command.program, environment);
  const ChildProcessResult result = co_await runChildToCompletion(program, std::move(command.arguments),
                                                                  SystemRoute::kCommandBudget, clock, options, kRouteKillGrace);
  co_return ProxyCommandResult{result.exitCode, result.standardOutput, result.standardError};
}

// Builds texts such as "delete Windows registry value ProxyServer exit=1, stderr=..."; a stream
// that is empty after trimming is left out. The exception also carries the arguments, the exit
// code and both streams separately.
SystemCommandFailure regFailure(std::vector<std::string> arguments, const std::string& description,
                                const ProxyCommandResult& result) {
  std::string standardOutput = trimmed(decodeCommandOutput(result.standardOutput));
  std::string standardError = trimmed(decodeCommandOutput(result.standardError));
  std::string message = description + " exit=" + std::to_string(result.exitCode);
  if (!standardError.empty()) message += ", stderr=" + standardError;
  if (!standardOutput.empty()) message += ", stdout=" + standardOutput;
  return SystemCommandFailure("reg", std::move(arguments), std::move(message), result.exitCode, std::move(standardOutput),
                              std::move(standardError));
}

// Puts the separator only after text that is already there: "a" and "b" with a space give "a b",
// while empty parts at the front leave no separator.
std::string joinedWith(const std::vector<std::string>& parts, const std::string& with) {
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : with) + part;
  return out;
}

}  // namespace

// Reads decimal or 0x-prefixed hexadecimal in either case: "1", "0x1" and "0X00000001" all give 1.
// A bare "0x" gives nullopt because no digits are left. Parsing in 64 bits lets the range check
// reject 4294967296, one more than a DWORD holds.
std::optional<std::uint32_t> parseProxyEnableBackup(std::string_view text) {
  const std::string lower = toLowerAscii(text);
  const bool hex = lower.rfind("0x", 0) == 0;
  const auto value = parseNumber<std::uint64_t>(hex ? std::string_view(lower).substr(2) : std::string_view(lower), hex ? 16 : 10);
  if (!value || *value > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

// Finds whom to run desktop commands as when the process is root. With SUDO_UID=1000 and a known
// user name, the target is that name, 1000 and "sudo"; with only PKEXEC_UID=1000 it is "runuser".
// No id, or id 0, means no switch, while an id that is malformed or unknown throws instead of
// quietly staying root.
std::optional<DesktopSessionTarget> desktopUserFor(const DesktopUserProbe& probe) {
  if (probe.effectiveUid != 0) return std::nullopt;  // the app runs as the desktop user itself
  // An empty SUDO_UID counts as unset and lets PKEXEC_UID decide. A malformed one does not: it
  // throws below without trying the other.
  const bool bySudo = probe.sudoUid && !probe.sudoUid->empty();
  const std::optional<std::string>& named = bySudo ? probe.sudoUid : probe.pkexecUid;
  if (!named || named->empty()) return std::nullopt;
  const std::string variable = bySudo ? "SUDO_UID" : "PKEXEC_UID";
  const auto uid = parseNumber<unsigned>(*named, 10);
  if (!uid) throw StateError(variable + " is not a user id: " + *named);
  if (*uid == 0) return std::nullopt;
  const std::optional<std::string> name = probe.userName ? probe.userName(*uid) : std::nullopt;
  if (!name || name->empty()) throw StateError(variable + " names no known user: " + *named);
  return DesktopSessionTarget{*name, *uid, bySudo ? "sudo" : "runuser"};
}

std::optional<DesktopSessionTarget> resolveDesktopUser() {
#ifdef _WIN32
  return std::nullopt;  // no desktop session of another user to switch to
#else
  auto variable = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  DesktopUserProbe probe;
  probe.effectiveUid = ::geteuid();
  probe.sudoUid = variable("SUDO_UID");
  probe.pkexecUid = variable("PKEXEC_UID");
  probe.userName = [](unsigned uid) -> std::optional<std::string> {
    passwd entry{};
    passwd* found = nullptr;
    // The strings of the passwd entry point into this buffer, so the name is copied out before it
    // goes. An entry too big for it makes the call fail, which desktopUserFor then treats like an
    // unknown user.
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
    return std::string(found->pw_name);
  };
  return desktopUserFor(probe);
#endif
}

// The other members are initialised from setup_, not from the moved-from parameter, so setup_ has
// to be declared before clock_ and desktopUser_. The defaults below reach for the global storage
// and journal only when they are called, so an instance with its own callbacks leaves them alone.
SystemRoute::SystemRoute(Setup setup)
    : setup_(std::move(setup)), clock_(setup_.clock ? setup_.clock : &Clock::system()), desktopUser_(setup_.desktopUser) {
  if (!setup_.store.read) {
    setup_.store.read = [](std::string key) { return SecureStorage::instance().read(std::move(key)); };
  }
  if (!setup_.store.remove) {
    setup_.store.remove = [](std::string key) { return SecureStorage::instance().remove(std::move(key)); };
  }
  if (!setup_.journal) {
    setup_.journal = [](const std::string& tag, const std::string& text) {
      // Not awaited: a restore does not wait for its journal entry, nor does it see a failure to
      // write one.
      spawnDetached(ErrorJournal::instance().append(tag, text), "system route journal");
    };
  }
  if (!setup_.resolveDesktopUser) setup_.resolveDesktopUser = &::kq::resolveDesktopUser;
}

SystemRoute& SystemRoute::instance() {
  static SystemRoute* route = new SystemRoute(Setup{});  // process-wide, never destroyed
  return *route;
}

void SystemRoute::journal(const std::string& text) const { setup_.journal(kJournalTag, text); }

// Makes a missing entry and an empty one the same; the restores treat both as a setting without a
// saved value.
QCoro::Task<std::string> SystemRoute::readEntry(std::string key) {
  const std::optional<std::string> value = co_await setup_.store.read(std::move(key));
  co_return value.value_or(std::string());
}

// An injected runner replaces the child process altogether, so the configured environment and the
// time budget apply only without one.
QCoro::Task<ProxyCommandResult> SystemRoute::runProcess(std::string program, std::vector<std::string> arguments) const {
  ProxyCommand command{std::move(program), std::move(arguments)};
  if (setup_.processRunner) co_return co_await setup_.processRunner(std::move(command));
  co_return co_await runRouteBounded(std::move(command), setup_.environment, *clock_);
}

// Built anew for each use, because sweepLinux can change desktopUser_ and later commands must run
// as the new user.
LinuxProxyCommand SystemRoute::linuxCommand() const {
  return LinuxProxyCommand(desktopUser_, [this](ProxyCommand c) { return runProcess(std::move(c.program), std::move(c.arguments)); });
}

QCoro::Task<ProxyCommandResult> SystemRoute::runLinux(std::string program, std::vector<std::string> arguments) const {
  // A local of the coroutine, so it stays alive until the awaited run has finished.
  const LinuxProxyCommand command = linuxCommand();
  co_return co_await command.run(std::move(program), std::move(arguments));
}

ProxyCommand SystemRoute::desktopUserCommand(std::string program, std::vector<std::string> arguments) const {
  return LinuxProxyCommand::forTarget(desktopUser_, std::move(program), std::move(arguments));
}

// --- the sweep ---

QCoro::Task<bool> SystemRoute::sweepStaleProxy() {
  bool restored = false;
  std::exception_ptr failure;
  try {
    if (setup_.platform == SystemRoutePlatform::windows) {
      if (co_await hasBackupMarker(kWindowsMarker)) {
        appLog("[SystemRoute] Startup sweep restoring Windows proxy backup");
        co_await restoreWindowsBackup();
        restored = true;
      }
    } else if (setup_.platform == SystemRoutePlatform::linuxDesktop) {
      restored = co_await sweepLinux();
    }
    // Also logged when a marker could not be read, or when a KDE backup had to wait for its tool:
    // restored stays false in these cases too.
    if (!restored) appLog("[SystemRoute] Startup stale-proxy sweep found no backups");
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    appLog("[SystemRoute] Startup stale-proxy sweep failed: " + errorText(failure));
    std::rethrow_exception(failure);
  }
  co_return restored;
}

QCoro::Task<bool> SystemRoute::sweepLinux() {
  // A user given in the setup is final; otherwise each sweep resolves it again.
  if (!setup_.desktopUser) {
    try {
      desktopUser_ = setup_.resolveDesktopUser();
    } catch (...) {
      appLog("[SystemRoute] Startup sweep could not resolve the desktop user; restoring as the current user: " +
             errorText(std::current_exception()));
      // Drops the result of an earlier sweep too, so that the commands really run as the current
      // user.
      desktopUser_.reset();
    }
  }
  bool restored = false;
  // A failed GNOME restore throws out of the sweep before the KDE marker is looked at; that backup
  // stays for another sweep.
  if (co_await hasBackupMarker(kGnomeMarker)) {
    appLog("[SystemRoute] Startup sweep restoring GNOME proxy backup");
    co_await restoreGnomeBackup();
    restored = true;
  }
  if (co_await hasBackupMarker(kKdeMarker)) {
    const std::optional<std::string> tool = co_await findKdeConfigTool(linuxCommand());
    if (!tool) {
      appLog("[SystemRoute] Startup sweep found KDE backup marker but kwriteconfig is unavailable; leaving marker for "
             "later restore");
    } else {
      appLog("[SystemRoute] Startup sweep restoring KDE proxy backup");
      co_await restoreKdeBackup(*tool);
      // Comes after the restore, so that what is read again is the restored configuration. It
      // swallows its own errors and so cannot turn a finished restore into a failure.
      co_await notifyKdeProxyChange();
      restored = true;
    }
  }
  co_return restored;
}

// Only the exact value "1" counts as a marker. A store that cannot be read counts as no marker, so
// the sweep leaves the settings alone instead of failing.
QCoro::Task<bool> SystemRoute::hasBackupMarker(std::string key) {
  try {
    const std::optional<std::string> value = co_await setup_.store.read(key);
    co_return value == "1";
  } catch (...) {
    appLog("[SystemRoute] Failed to read backup marker " + key + ": " + errorText(std::current_exception()));
  }
  co_return false;
}

// --- Windows ---

QCoro::Task<void> SystemRoute::restoreWindowsBackup() {
  // Separates two kinds of failure: before the marker's removal the settings may be incomplete,
  // from then on they are all restored.
  bool markerDeletionStarted = false;
  std::exception_ptr failure;
  try {
    // Read again because the entry may have changed since the sweep looked. Returning here skips
    // the payload cleanup too, and a failed read goes to the error path below.
    if ((co_await setup_.store.read(kWindowsMarker)) != "1") {
      appLog("[SystemRoute] Windows proxy backup marker disappeared during recovery; leaving system proxy untouched");
      co_return;
    }
    // All three values are read before the first write, so a store failure cannot leave a mix of
    // restored and current settings.
    const std::string enable = co_await readEntry(kWindowsPayload[0]);
    const std::string server = co_await readEntry(kWindowsPayload[1]);
    const std::string override = co_await readEntry(kWindowsPayload[2]);
    // A setting without a saved value is deleted instead of written empty. A saved "0x1" is
    // written as 1; text that is no DWORD throws before anything has been restored.
    if (!enable.empty()) {
      const std::optional<std::uint32_t> number = parseProxyEnableBackup(enable);
      if (!number) throw StateError("Windows ProxyEnable backup is not a valid REG_DWORD");
      co_await writeRegistryDword(*number);
    } else {
      co_await deleteRegistryValue("ProxyEnable");
    }
    if (!server.empty()) {
      co_await writeRegistryString("ProxyServer", server);
    } else {
      co_await deleteRegistryValue("ProxyServer");
    }
    if (!override.empty()) {
      co_await writeRegistryString("ProxyOverride", override);
    } else {
      co_await deleteRegistryValue("ProxyOverride");
    }
    // Set before the removal, not after it: if the removal fails, the settings are already right
    // and must not be overwritten with ProxyEnable=0. A marker that survives only makes a later
    // sweep restore the same values again.
    markerDeletionStarted = true;
    co_await setup_.store.remove(kWindowsMarker);
  } catch (...) {
    failure = std::current_exception();
  }
  // Handled outside the catch block because C++ does not allow co_await inside a handler.
  if (failure) {
    const std::string text = "Windows proxy restore failed: " + errorText(failure);
    appLog("[SystemRoute] " + text);
    journal(text);
    if (!markerDeletionStarted) {
      // The settings may be half written: at least no proxy is left pointing anywhere.
      try {
        co_await writeRegistryDword(0);
      } catch (...) {
        const std::string also = "Windows proxy last-resort ProxyEnable=0 also failed: " + errorText(std::current_exception());
        appLog("[SystemRoute] " + also);
        journal(also);
      }
    }
    // Leaves before the payload cleanup, so the saved values remain for another attempt.
    std::rethrow_exception(failure);
  }
  // Runs only once the marker is gone. The other way round, an interruption could leave a marker
  // without values, and the next sweep would delete the settings. A key that cannot be removed is
  // logged and the rest are still tried.
  for (const char* key : kWindowsPayload) {
    try {
      co_await setup_.store.remove(key);
    } catch (...) {
      const std::string text = std::string("Windows proxy backup payload cleanup failed for ") + key +
                               " after successful restore: " + errorText(std::current_exception());
      appLog("[SystemRoute] " + text);
      journal(text);
    }
  }
  appLog("[SystemRoute] Restored Windows proxy state from backup");
}

// Passes the runner a copy of the arguments, since a failure needs them afterwards.
QCoro::Task<ProxyCommandResult> SystemRoute::runReg(std::vector<std::string> arguments, std::string description) {
  ProxyCommandResult result = co_await runProcess("reg", arguments);
  if (result.exitCode != 0) throw regFailure(std::move(arguments), description, result);
  co_return result;
}

QCoro::Task<void> SystemRoute::writeRegistryString(std::string name, std::string value) {
  // Named locals: g++ 12 mishandles braced lists of literals inside a co_await.
  std::vector<std::string> arguments{"add", kWindowsKey, "/v", name, "/t", "REG_SZ", "/d", std::move(value), "/f"};
  co_await runReg(std::move(arguments), "write Windows registry string " + name);
}

QCoro::Task<void> SystemRoute::writeRegistryDword(std::uint32_t number) {
  std::vector<std::string> arguments{"add", kWindowsKey, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", std::to_string(number), "/f"};
  co_await runReg(std::move(arguments), "write Windows registry DWORD ProxyEnable");
}

// Succeeds when the value is gone, whoever removed it. If the delete fails, a query of the value
// tells whether it still exists, and if not, a query of the key tells whether reg can see the key
// at all. Delete 1, value 1, key 0 is success; delete 1, value 0 is a failure, and so is 1, 1, 1.
QCoro::Task<void> SystemRoute::deleteRegistryValue(std::string name) {
  std::vector<std::string> arguments{"delete", kWindowsKey, "/v", name, "/f"};
  const ProxyCommandResult deleted = co_await runProcess("reg", arguments);
  if (deleted.exitCode == 0) co_return;
  // The delete fails for a value that does not exist: that is success while the key is there.
  std::vector<std::string> queryValue{"query", kWindowsKey, "/v", name};
  const ProxyCommandResult value = co_await runProcess("reg", std::move(queryValue));
  if (value.exitCode != 0) {
    std::vector<std::string> queryKey{"query", kWindowsKey};
    const ProxyCommandResult key = co_await runProcess("reg", std::move(queryKey));
    if (key.exitCode == 0) co_return;
  }
  // Reports the delete's own result, not that of the queries, which only served to judge it.
  throw regFailure(std::move(arguments), "delete Windows registry value " + name, deleted);
}

// --- Linux ---

// The item lists are built outside the coroutines: g++ 12 destroys braced aggregate temporaries
// inside a coroutine twice.
std::vector<SystemRoute::LinuxItem> SystemRoute::gnomeItems() {
  std::vector<LinuxItem> items;
  for (const GnomeProxyItem& g : kGnomeProxyItems) {
    const std::string schema = g.schema;
    const std::string key = g.key;
    LinuxItem item;
    item.entry = g.item;
    // Captures copies, because the function runs later, when the loop's locals are gone. whenEmpty
    // stays unset for GNOME, so a key without a saved value is left as it is.
    item.set = [this, schema, key](std::string value) {
      return runChecked("gsettings", {"set", schema, key, std::move(value)}, "set " + schema + " " + key);
    };
    items.push_back(std::move(item));
  }
  return items;
}

std::vector<SystemRoute::LinuxItem> SystemRoute::kdeItems(const std::string& tool) {
  std::vector<LinuxItem> items;
  for (const char* k : kKdeProxyKeys) {
    const std::string key = k;
    LinuxItem item;
    item.entry = key;
    item.set = [this, tool, key](std::string value) {
      return runChecked(tool, {"--file", "kioslaverc", "--group", "Proxy Settings", "--key", key, std::move(value)},
                        "set KDE " + key);
    };
    // Unlike GNOME, KDE has its key deleted from the file when there is no saved value.
    item.whenEmpty = [this, tool, key] {
      return runChecked(tool, {"--file", "kioslaverc", "--group", "Proxy Settings", "--key", key, "--delete"},
                        "delete KDE " + key);
    };
    items.push_back(std::move(item));
  }
  return items;
}

QCoro::Task<void> SystemRoute::restoreGnomeBackup() {
  std::vector<LinuxItem> items = gnomeItems();
  std::function<QCoro::Task<void>()> fallback = [this] { return resetGnomeProxyMode(); };
  co_await restoreLinuxBackup("GNOME", std::move(items), kGnomeMarker, std::move(fallback), "linux_gnome_proxy_backup_");
}

QCoro::Task<void> SystemRoute::restoreKdeBackup(std::string tool) {
  std::vector<LinuxItem> items = kdeItems(tool);
  std::function<QCoro::Task<void>()> fallback = [this, tool] { return resetKdeProxyType(tool); };
  co_await restoreLinuxBackup("KDE", std::move(items), kKdeMarker, std::move(fallback), "linux_kde_proxy_backup_");
}

// Shared by both desktops, with the same order as on Windows: settings, marker, saved values. Here
// each value is read just before it is written, so a failure midway leaves the earlier items
// restored and the later ones untouched. The parameters are taken by value because the coroutine
// needs them after it has suspended.
QCoro::Task<void> SystemRoute::restoreLinuxBackup(std::string desktop, std::vector<LinuxItem> items, std::string marker,
                                                  std::function<QCoro::Task<void>()> fallback, std::string prefix) {
  bool markerDeletionStarted = false;
  std::exception_ptr failure;
  try {
    if ((co_await setup_.store.read(marker)) != "1") {
      appLog("[SystemRoute] " + desktop +
             " proxy backup marker disappeared during startup recovery; leaving system proxy untouched");
      co_return;
    }
    for (const LinuxItem& item : items) {
      std::string value = co_await readEntry(prefix + item.entry);
      if (!value.empty()) {
        co_await item.set(std::move(value));
      } else if (item.whenEmpty) {
        co_await item.whenEmpty();
      }
    }
    // As on Windows, set before the removal, so that a failure to remove the marker does not reset
    // the restored settings through the fallback.
    markerDeletionStarted = true;
    co_await setup_.store.remove(marker);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    const std::string text = desktop + " proxy restore failed: " + errorText(failure);
    appLog("[SystemRoute] " + text);
    journal(text);
    if (!markerDeletionStarted && fallback) {
      try {
        co_await fallback();
      } catch (...) {
      }  // the restore's own error is the one that counts
    }
    std::rethrow_exception(failure);
  }
  // The items serve a second time, now only for their names: prefix plus entry is the key that was
  // read above.
  for (const LinuxItem& item : items) {
    const std::string key = prefix + item.entry;
    try {
      co_await setup_.store.remove(key);
    } catch (...) {
      const std::string text = desktop + " proxy backup payload cleanup failed for " + key +
                               " after successful restore: " + errorText(std::current_exception());
      appLog("[SystemRoute] " + text);
      journal(text);
    }
  }
  appLog("[SystemRoute] Restored " + desktop + " proxy settings from backup");
}

// Best effort: a non-zero exit and an exception are both only logged, as the settings themselves
// are already written.
QCoro::Task<void> SystemRoute::notifyKdeProxyChange() {
  try {
    std::vector<std::string> signal{"--type=signal", "/KIO/Scheduler", "org.kde.KIO.Scheduler.reparseSlaveConfiguration",
                                    "string:"};
    const ProxyCommandResult result = co_await runLinux("dbus-send", std::move(signal));
    if (result.exitCode != 0) {
      appLog("[SystemRoute] Linux (KDE) dbus-send reparseSlaveConfiguration failed: exit=" + std::to_string(result.exitCode));
    }
  } catch (...) {
    appLog("[SystemRoute] Linux (KDE) dbus-send reparseSlaveConfiguration threw: " + errorText(std::current_exception()));
  }
}

// Goes through runLinux and not runChecked, so a non-zero exit is ignored without a log line or an
// exception.
QCoro::Task<void> SystemRoute::resetKdeProxyType(std::string tool) {
  try {
    std::vector<std::string> reset{"--file", "kioslaverc", "--group", "Proxy Settings", "--key", "ProxyType", "0"};
    co_await runLinux(tool, std::move(reset));
  } catch (...) {
  }  // a last resort: nothing more to do when it fails too
}

// Ignores the exit code in the same way; restoreLinuxBackup still rethrows the error that led
// here.
QCoro::Task<void> SystemRoute::resetGnomeProxyMode() {
  try {
    std::vector<std::string> reset{"set", "org.gnome.system.proxy", "mode", "none"};
    co_await runLinux("gsettings", std::move(reset));
  } catch (...) {
  }  // a last resort: nothing more to do when it fails too
}

// Turns both ways a command can fail into exceptions, which is what stops a restore before its
// marker is removed. A process that cannot start gives SystemCommandSpawnFailure, a non-zero exit
// SystemCommandFailure; other exceptions pass through unchanged.
QCoro::Task<void> SystemRoute::runChecked(std::string program, std::vector<std::string> arguments, std::string description) {
  ProxyCommandResult result;
  try {
    result = co_await runLinux(program, arguments);
  } catch (const ProcessException& e) {
    appLog("[SystemRoute] Linux " + description + " failed to spawn \"" + program + "\": " + e.message());
    throw SystemCommandSpawnFailure(program, arguments, description + " spawn: " + e.message());
  }
  if (result.exitCode == 0) co_return;
  const std::string code = std::to_string(result.exitCode);
  std::string standardError = trimmed(decodeCommandOutput(result.standardError));
  appLog("[SystemRoute] Linux " + description + " failed: \"" + program + "\" exit=" + code + " stderr=" + standardError);
  throw SystemCommandFailure(program, std::move(arguments), description + " exit=" + code + " stderr=" + standardError,
                             result.exitCode, trimmed(decodeCommandOutput(result.standardOutput)), standardError);
}

// --- macOS ---

QCoro::Task<SystemCommandResult> SystemRoute::runNetworksetup(std::vector<std::string> arguments) {
  ChildProcessOptions options;
  options.environment = setup_.environment;
  // Set after the configured environment is copied, so it wins over an LC_ALL given there and
  // keeps the tool's messages in one language.
  options.environment["LC_ALL"] = "C";
  const ChildProcessResult result =
      co_await runChildToCompletion(setup_.networksetupPath, arguments, kNetworksetupDeadline, *clock_, options, kRouteKillGrace);
  // A timeout becomes an exception, while a non-zero exit is returned for the caller to judge.
  if (result.timedOut) {
    throw TimeoutException(kNetworksetupDeadline, "networksetup " + joinedWith(arguments, " ") + " exceeded its hard deadline");
  }
  co_return SystemCommandResult{result.exitCode, result.standardOutput, result.standardError};
}

}  // namespace kq
