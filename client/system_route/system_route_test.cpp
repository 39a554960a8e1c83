/*
 * Drives the start-up restore from backup entries to desktop settings and checks what is left in
 * both. Each rig hands a SystemRoute an in-memory store and a recorded journal, then runs
 * sweepStaleProxy to its end. The Windows tests let the route start a scripted reg found through
 * PATH, so they need no registry; the Linux ones start the real GNOME and KDE tools on a temporary
 * configuration folder, or replace the process runner to see the commands. Entries and failures
 * have to be arranged before the sweep starts. The order of writes, marker deletion and payload
 * deletion shows in which entries survive a failure.
 */
#include "client/system_route/system_route.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/strings.h"
#include "tools/test_support/log_capture.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using Entries = std::map<std::string, std::string>;

// A file that cannot be opened reads as empty text, the same as an empty file; callers that must
// tell the two apart check for existence first.
std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces any earlier content. The stream is a temporary, so the file is flushed and closed when
// the statement ends; the reg script could not be executed while still open for writing.
void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
}

// The secure store's backup entries in memory; reads or deletes of listed keys fail.
struct MemoryStore {
  // A coroutine, so the failure is kept in the task and reaches the route where it awaits the
  // read, as an error of an asynchronous store would.
  QCoro::Task<std::optional<std::string>> read(std::string key) {
    if (failRead.count(key)) throw StateError("secure store locked");
    const auto it = entries.find(key);
    co_return it == entries.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  QCoro::Task<void> remove(std::string key) {
    // Checked before the erase, so an entry whose deletion fails is still there afterwards.
    // Deleting a key that is not in the map succeeds silently.
    if (failRemove.count(key)) throw StateError("secure store locked");
    entries.erase(key);
    // Makes this function a coroutine; without it the body would be a plain function that returns
    // no task.
    co_return;
  }
  // Both callbacks keep a pointer to this store, so it must outlive the route that gets them and
  // must not be moved meanwhile.
  SystemRouteBackupStore seam() {
    return {[this](std::string key) { return read(std::move(key)); }, [this](std::string key) { return remove(std::move(key)); }};
  }
  Entries entries;
  std::set<std::string> failRead, failRemove;
};

// Keeps each journal entry as tag, space, text, which is why the expected lines begin with
// "proxy-restore ".
struct Journal {
  std::vector<std::string> lines;
  std::function<void(const std::string&, const std::string&)> seam() {
    return [this](const std::string& tag, const std::string& text) { lines.push_back(tag + " " + text); };
  }
  // Counts the lines that contain the text, not its occurrences: a line holding it twice adds one.
  std::size_t count(const std::string& text) const {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
};

// A stand-in for reg.exe first on the PATH: it records every call and keeps the values of the
// Internet Settings key as files ("<type> <data>"); a "nokey" file makes the key itself missing
// for queries and deletes, a "fail_add_<name>" file refuses that write.
class RecordingReg {
 public:
  RecordingReg() {
    // Must exist before the first call, as the script redirects into this folder and does not
    // create it.
    fs::create_directory(dir_.file("values"));
    const fs::path script = dir_.file("reg");
    // Arguments count from the verb: in "add KEY /v ProxyEnable /t REG_DWORD /d 1 /f" the name is
    // $4, the type $6 and the data $8, so values/ProxyEnable holds "REG_DWORD 1". The call is
    // logged before anything can fail, joined with bars by an IFS set in a subshell only. The SH
    // delimiter is needed because the script itself contains a parenthesis followed by a quote,
    // which would end a plain raw string.
    writeFile(script, R"SH(#!/bin/sh
dir="$(dirname "$0")"
( IFS='|'; printf '%s\n' "$*" ) >> "$dir/calls"
missing() { echo "ERROR: The system was unable to find the specified registry key or value." >&2; exit 1; }
case "$1" in
  add)
    [ -e "$dir/fail_add_$4" ] && { echo "ERROR: Access is denied." >&2; exit 1; }
    printf '%s %s' "$6" "$8" > "$dir/values/$4" ;;
  delete)
    [ -e "$dir/nokey" ] && missing
    [ -e "$dir/values/$4" ] || missing
    rm "$dir/values/$4" ;;
  query)
    [ -e "$dir/nokey" ] && missing
    if [ "$#" -ge 4 ]; then [ -e "$dir/values/$4" ] || missing; fi ;;
esac
exit 0
)SH");
    // Without the execute bit the PATH lookup would not run the script.
    fs::permissions(script, fs::perms::owner_all);
  }
  ProcessEnvironment environment() const {
    const char* path = std::getenv("PATH");
    // The script's folder goes first so that a bare "reg" resolves to it; the rest of the PATH
    // stays because the script itself calls dirname and rm.
    return {{"PATH", dir_.path().string() + ":" + (path ? path : "/usr/bin:/bin")}};
  }
  // None means the value does not exist, which is how a test tells a deleted value from one with
  // no data.
  std::optional<std::string> value(const std::string& name) const {
    const fs::path file = dir_.file("values") / name;
    return fs::exists(file) ? std::optional<std::string>(readFile(file)) : std::nullopt;
  }
  // Writes the value file directly, so preparing a state leaves no trace in calls().
  void set(const std::string& name, const std::string& typeAndData) const { writeFile(dir_.file("values") / name, typeAndData); }
  // The script tests only whether the file exists; its content does not matter.
  void flag(const std::string& name) const { writeFile(dir_.file(name), ""); }
  // Before the first call there is no log file; opening it fails, the loop ends at once and the
  // list is empty.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(dir_.file("calls"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  test::TempDir dir_;
};

const std::string kKey = SystemRoute::kWindowsKey;
// The enable text is hexadecimal on purpose: the restore has to parse it and pass decimal 1 to
// reg, not copy the text.
const Entries kWindowsBackup{{"windows_proxy_backup_marker", "1"},
                             {"windows_proxy_backup_enable", "0x1"},
                             {"windows_proxy_backup_server", "proxy.corp:8080"},
                             {"windows_proxy_backup_override", ""}};

// The route is declared last and so destroyed first, while the store and journal its callbacks
// point to still exist. No process runner is set, so the default one starts the script through the
// rig's PATH.
struct WindowsRig {
  WindowsRig() {
    SystemRoute::Setup setup;
    // Set explicitly, so the Windows branch is tested on whichever platform the test is built for.
    setup.platform = SystemRoutePlatform::windows;
    setup.environment = reg.environment();
    setup.store = store.seam();
    setup.journal = journal.seam();
    route = std::make_unique<SystemRoute>(std::move(setup));
  }
  RecordingReg reg;
  MemoryStore store;
  Journal journal;
  std::unique_ptr<SystemRoute> route;
};

TEST(SystemRouteWindows, ABackupIsWrittenBackThenItsEntriesAreDeleted) {
  WindowsRig rig;
  test::LogCapture log;
  rig.store.entries = kWindowsBackup;
  // Both values differ from the backup, so the later checks can pass only if they were written.
  // ProxyOverride is left unset to send its deletion down the path for a missing value.
  rig.reg.set("ProxyEnable", "REG_DWORD 0");
  rig.reg.set("ProxyServer", "REG_SZ 127.0.0.1:21081");
  EXPECT_TRUE(test::waitFor(rig.route->sweepStaleProxy()));

  EXPECT_EQ(rig.reg.value("ProxyEnable"), "REG_DWORD 1");
  EXPECT_EQ(rig.reg.value("ProxyServer"), "REG_SZ proxy.corp:8080");
  EXPECT_EQ(rig.reg.value("ProxyOverride"), std::nullopt);
  // The whole list is compared, so an extra call or another order fails too. The deletion exits
  // with 1, and the two queries then decide whether that counts as success.
  EXPECT_EQ(rig.reg.calls(), (std::vector<std::string>{
                                 "add|" + kKey + "|/v|ProxyEnable|/t|REG_DWORD|/d|1|/f",
                                 "add|" + kKey + "|/v|ProxyServer|/t|REG_SZ|/d|proxy.corp:8080|/f",
                                 "delete|" + kKey + "|/v|ProxyOverride|/f",  // not there:
                                 "query|" + kKey + "|/v|ProxyOverride",      // the value is missing,
                                 "query|" + kKey,                            // the key exists: deleted
                             }));
  EXPECT_TRUE(rig.store.entries.empty());
  EXPECT_EQ(log.count("[SystemRoute] Startup sweep restoring Windows proxy backup"), 1u);
  EXPECT_EQ(log.count("[SystemRoute] Restored Windows proxy state from backup"), 1u);
  EXPECT_TRUE(rig.journal.lines.empty());
}

TEST(SystemRouteWindows, NoUsableMarkerMeansNoBackup) {
  // Only the exact text "1" counts: " 1" shows that the marker is not trimmed, "true" that it is
  // not read as a boolean.
  for (const std::optional<std::string>& marker : {std::optional<std::string>(), std::optional<std::string>("true"),
                                                   std::optional<std::string>("0"), std::optional<std::string>(" 1")}) {
    SCOPED_TRACE(marker.value_or("<absent>"));
    WindowsRig rig;
    test::LogCapture log;
    rig.store.entries = kWindowsBackup;
    if (marker) rig.store.entries["windows_proxy_backup_marker"] = *marker;
    else rig.store.entries.erase("windows_proxy_backup_marker");
    // Compared after the sweep: a payload without a usable marker is left in place, not cleaned
    // up.
    const Entries before = rig.store.entries;
    EXPECT_FALSE(test::waitFor(rig.route->sweepStaleProxy()));
    EXPECT_TRUE(rig.reg.calls().empty());
    EXPECT_EQ(rig.store.entries, before);
    EXPECT_EQ(log.count("[SystemRoute] Startup stale-proxy sweep found no backups"), 1u);
  }

  // The marker is "1" here but cannot be read. The sweep logs this and returns false instead of
  // throwing, and starts no command.
  WindowsRig unreadable;
  test::LogCapture log;
  unreadable.store.entries = kWindowsBackup;
  unreadable.store.failRead.insert("windows_proxy_backup_marker");
  EXPECT_FALSE(test::waitFor(unreadable.route->sweepStaleProxy()));
  EXPECT_EQ(log.count("[SystemRoute] Failed to read backup marker windows_proxy_backup_marker: "), 1u);
  EXPECT_TRUE(unreadable.reg.calls().empty());
}

TEST(SystemRouteWindows, ProxyEnableBackupTexts) {
  // "0X1F" is 1*16+15 = 31. 4294967295 is the largest 32-bit value and one more is refused in both
  // notations. A prefix without digits, a sign and a trailing space are refused, and the long row
  // of nines overflows even 64 bits, so the parser may not wrap around.
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases{
      {"0x1", 1u},        {"0X1F", 31u},     {"0", 0u},           {"4294967295", 4294967295u}, {"0xffffffff", 4294967295u},
      {"-1", std::nullopt}, {"4294967296", std::nullopt}, {"0x100000000", std::nullopt}, {"abc", std::nullopt},
      {"0x", std::nullopt}, {"1 ", std::nullopt},         {"+1", std::nullopt},          {"99999999999999999999999", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parseProxyEnableBackup(text), expected) << text;
}

// A failed restore keeps the marker for the next start, after turning the proxy off.
TEST(SystemRouteWindows, AFailedRestoreTurnsTheProxyOffAndKeepsTheMarker) {
  struct Case {
    std::string name;
    std::function<void(WindowsRig&)> arrange;
    std::string error;  // part of the raised failure's text
    // The value after the failed sweep. It starts as 7, which neither the backup nor the
    // switch-off writes, so 7 at the end means that no write got through.
    std::optional<std::string> proxyEnable;
    // One line for the failed restore, and a second when turning the proxy off fails as well.
    std::size_t journalLines;
  };
  const std::vector<Case> cases{
      {"ProxyEnable no REG_DWORD", [](WindowsRig& r) { r.store.entries["windows_proxy_backup_enable"] = "-1"; },
       "Windows ProxyEnable backup is not a valid REG_DWORD", "REG_DWORD 0", 1},
      {"a refused write",
       [](WindowsRig& r) { r.reg.flag("fail_add_ProxyServer"); },
       "write Windows registry string ProxyServer exit=1, stderr=ERROR: Access is denied.", "REG_DWORD 0", 1},
      {"a payload entry unreadable", [](WindowsRig& r) { r.store.failRead.insert("windows_proxy_backup_server"); },
       "secure store locked", "REG_DWORD 0", 1},
      {"even the last resort refused",
       [](WindowsRig& r) {
         // The unparsable text fails the restore and the flag then refuses the switch-off. The
         // error raised is still the first one, about the REG_DWORD; the second failure goes to
         // the journal only.
         r.store.entries["windows_proxy_backup_enable"] = "letters";
         r.reg.flag("fail_add_ProxyEnable");
       },
       "not a valid REG_DWORD", "REG_DWORD 7", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WindowsRig rig;
    test::LogCapture log;
    rig.store.entries = kWindowsBackup;
    rig.reg.set("ProxyEnable", "REG_DWORD 7");
    c.arrange(rig);
    try {
      test::waitFor(rig.route->sweepStaleProxy());
      ADD_FAILURE() << "no failure";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
    EXPECT_EQ(rig.reg.value("ProxyEnable"), c.proxyEnable);
    EXPECT_EQ(rig.store.entries.count("windows_proxy_backup_marker"), 1u);
    EXPECT_EQ(rig.journal.lines.size(), c.journalLines);
    EXPECT_EQ(rig.journal.count("proxy-restore Windows proxy restore failed: "), 1u);
    EXPECT_EQ(log.count("[SystemRoute] Startup stale-proxy sweep failed: "), 1u);
  }
}

TEST(SystemRouteWindows, ACleanupFailureAfterTheRestoreIsOnlyJournaled) {
  WindowsRig rig;
  rig.store.entries = kWindowsBackup;
  // The marker is deleted before the payload, so the entry left here no longer asks for a restore.
  // The override entry is gone too: one failed deletion does not stop the others.
  rig.store.failRemove.insert("windows_proxy_backup_server");
  EXPECT_TRUE(test::waitFor(rig.route->sweepStaleProxy()));
  EXPECT_EQ(rig.store.entries, (Entries{{"windows_proxy_backup_server", "proxy.corp:8080"}}));
  ASSERT_EQ(rig.journal.lines.size(), 1u);
  // rfind with position 0 matches only at the start, so this is a prefix test; the store's own
  // error text follows.
  EXPECT_EQ(rig.journal.lines[0].rfind("proxy-restore Windows proxy backup payload cleanup failed for "
                                       "windows_proxy_backup_server after successful restore: ",
                                       0),
            0u);

  // A marker deletion that fails is a failed restore, but the settings are already back.
  WindowsRig marker;
  // The marker is still there, so the next start would repeat the restore, which only writes the
  // same values again.
  marker.store.entries = kWindowsBackup;
  marker.store.failRemove.insert("windows_proxy_backup_marker");
  EXPECT_THROW(test::waitFor(marker.route->sweepStaleProxy()), StateError);
  EXPECT_EQ(marker.reg.value("ProxyEnable"), "REG_DWORD 1") << "no last resort once the settings are written";
}

TEST(SystemRouteWindows, DeletingAValueThatIsGoneSucceedsOnlyWhileTheKeyExists) {
  WindowsRig rig;
  rig.reg.set("ProxyOverride", "REG_SZ <local>");
  test::waitFor(rig.route->deleteRegistryValue("ProxyOverride"));
  EXPECT_EQ(rig.reg.value("ProxyOverride"), std::nullopt);
  test::waitFor(rig.route->deleteRegistryValue("ProxyOverride"));  // already gone

  // With the key gone the deletion and the query of the key both fail, so a missing value no
  // longer counts as deleted. The failure raised describes the original delete, not the queries.
  rig.reg.flag("nokey");
  try {
    test::waitFor(rig.route->deleteRegistryValue("ProxyOverride"));
    ADD_FAILURE() << "no failure";
  } catch (const SystemCommandFailure& e) {
    EXPECT_EQ(e.executable(), "reg");
    EXPECT_EQ(e.arguments(), (Args{"delete", kKey, "/v", "ProxyOverride", "/f"}));
    // The script's message ends in a newline and nothing goes to standard output; the text shows
    // neither the newline nor a stdout part.
    EXPECT_EQ(e.message(), "delete Windows registry value ProxyOverride exit=1, stderr=ERROR: The system was unable to "
                           "find the specified registry key or value.");
    EXPECT_EQ(e.exitCode(), 1);
  }
}

// --- Linux ---

std::string capture(const std::string& program, const Args& arguments, const ProcessEnvironment& env) {
  ChildProcessOptions options;
  options.environment = env;
  auto result = test::waitFor(runChildToCompletion(program, arguments, std::chrono::seconds(10), Clock::system(), options));
  // EXPECT, because the ASSERT macros return without a value and cannot be used in a function that
  // returns a string.
  EXPECT_EQ(result.exitCode, 0) << program << " " << result.standardError;
  // Drops the newline the tools print after a value, so results compare with plain literals.
  return trimmed(result.standardOutput);
}

// Real gsettings on a key file and kwriteconfig5 in a temporary configuration folder, no bus.
struct LinuxRig {
  LinuxRig() {
    // The keyfile backend and kwriteconfig5 both store below XDG_CONFIG_HOME, so the settings of
    // whoever runs the test stay untouched. The bus address names a socket that does not exist, so
    // the KDE notification fails in a predictable way.
    environment = {{"GSETTINGS_BACKEND", "keyfile"},
                   {"XDG_CONFIG_HOME", config.path().string()},
                   {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + config.file("no-bus").string()}};
    SystemRoute::Setup setup;
    setup.platform = SystemRoutePlatform::linuxDesktop;
    // The route and the reading helpers must share this environment, or the checks would look at
    // another configuration than the one restored.
    setup.environment = environment;
    setup.store = store.seam();
    setup.journal = journal.seam();
    // Keeps the commands under the current user even when the tests themselves run as root through
    // sudo, where the default resolver would pick another session.
    setup.resolveDesktopUser = [] { return std::optional<DesktopSessionTarget>(); };
    route = std::make_unique<SystemRoute>(std::move(setup));
  }
  // gsettings prints values in its own text form, so a string comes back with its single quotes,
  // as in "'manual'".
  std::string gnome(const std::string& schema, const std::string& key) const {
    return capture("gsettings", {"get", schema, key}, environment);
  }
  // kreadconfig5 prints an empty line for a missing key as well, so an empty result means the key
  // is absent or blank.
  std::string kde(const std::string& key) const {
    return capture("kreadconfig5", {"--file", "kioslaverc", "--group", "Proxy Settings", "--key", key}, environment);
  }
  test::TempDir config;
  ProcessEnvironment environment;
  MemoryStore store;
  Journal journal;
  std::unique_ptr<SystemRoute> route;
};

// Values are kept in the form gsettings accepts, quotes and brackets included, so they can be
// passed on unchanged. Not every setting has an entry; an absent one reads as empty.
const Entries kGnomeBackup{{"linux_gnome_proxy_backup_marker", "1"},
                           {"linux_gnome_proxy_backup_http_host", "'proxy.corp'"},
                           {"linux_gnome_proxy_backup_http_port", "3128"},
                           {"linux_gnome_proxy_backup_https_host", ""},
                           {"linux_gnome_proxy_backup_ignore_hosts", "['localhost', '10.0.0.0/8']"},
                           {"linux_gnome_proxy_backup_mode", "'manual'"}};
const Entries kKdeBackup{{"linux_kde_proxy_backup_marker", "1"},
                         {"linux_kde_proxy_backup_httpProxy", "http://proxy.corp 3128"},
                         {"linux_kde_proxy_backup_NoProxyFor", ""},
                         {"linux_kde_proxy_backup_ProxyType", "1"}};

TEST(SystemRouteLinux, GnomeAndKdeBackupsAreWrittenBackWithTheRealTools) {
  LinuxRig rig;
  test::LogCapture log;
  rig.store.entries = kGnomeBackup;
  rig.store.entries.insert(kKdeBackup.begin(), kKdeBackup.end());
  // Gives each desktop a value of its own where the backup holds no text, as the two treat that
  // case differently.
  capture("gsettings", {"set", "org.gnome.system.proxy.https", "host", "'kept.example'"}, rig.environment);
  capture("kwriteconfig5", {"--file", "kioslaverc", "--group", "Proxy Settings", "--key", "NoProxyFor", "ours"}, rig.environment);

  EXPECT_TRUE(test::waitFor(rig.route->sweepStaleProxy()));
  EXPECT_EQ(rig.gnome("org.gnome.system.proxy.http", "host"), "'proxy.corp'");
  EXPECT_EQ(rig.gnome("org.gnome.system.proxy.http", "port"), "3128");
  EXPECT_EQ(rig.gnome("org.gnome.system.proxy.https", "host"), "'kept.example'") << "an empty saved value leaves it";
  EXPECT_EQ(rig.gnome("org.gnome.system.proxy", "ignore-hosts"), "['localhost', '10.0.0.0/8']");
  EXPECT_EQ(rig.gnome("org.gnome.system.proxy", "mode"), "'manual'");
  EXPECT_EQ(rig.kde("httpProxy"), "http://proxy.corp 3128");
  EXPECT_EQ(rig.kde("ProxyType"), "1");
  EXPECT_EQ(rig.kde("NoProxyFor"), "") << "an empty saved value deletes the key";
  // The KDE entries are gone although the bus notification failed, so that step does not hold back
  // the cleanup.
  EXPECT_TRUE(rig.store.entries.empty());
  EXPECT_EQ(log.count("[SystemRoute] Restored GNOME proxy settings from backup"), 1u);
  EXPECT_EQ(log.count("[SystemRoute] Restored KDE proxy settings from backup"), 1u);
  EXPECT_EQ(log.count("[SystemRoute] Linux (KDE) dbus-send reparseSlaveConfiguration failed: exit="), 1u)
      << "no session bus here: logged, not a failure";
  EXPECT_TRUE(rig.journal.lines.empty());
}

TEST(SystemRouteLinux, AFailedWriteResetsTheDesktopAndKeepsTheMarker) {
  LinuxRig rig;
  test::LogCapture log;
  rig.store.entries = kGnomeBackup;
  // The real gsettings refuses this text for a numeric key and exits with 1, so the failure comes
  // from the tool and not from the test.
  rig.store.entries["linux_gnome_proxy_backup_http_port"] = "not-a-port";
  rig.store.entries.insert(kKdeBackup.begin(), kKdeBackup.end());
  try {
    test::waitFor(rig.route->sweepStaleProxy());
    ADD_FAILURE() << "no failure";
  } catch (const SystemCommandFailure& e) {
    EXPECT_EQ(e.executable(), "gsettings");
    EXPECT_EQ(e.exitCode(), 1);
    // Only the beginning is compared, since what follows stderr= is the tool's own wording.
    EXPECT_EQ(e.message().rfind("set org.gnome.system.proxy.http port exit=1 stderr=", 0), 0u) << e.message();
  }
  EXPECT_EQ(rig.gnome("org.gnome.system.proxy", "mode"), "'none'") << "the fallback";
  EXPECT_EQ(rig.store.entries.count("linux_gnome_proxy_backup_marker"), 1u);
  EXPECT_EQ(rig.store.entries.count("linux_kde_proxy_backup_marker"), 1u) << "the sweep ends at the first failure";
  EXPECT_EQ(rig.journal.count("proxy-restore GNOME proxy restore failed: "), 1u);
  EXPECT_EQ(log.count("[SystemRoute] Linux set org.gnome.system.proxy.http port failed: \"gsettings\" exit=1 stderr="), 1u);
}

TEST(SystemRouteLinux, TheDesktopUserOfTheSweep) {
  struct Case {
    std::string name;
    DesktopUserProbe probe;
    std::optional<DesktopSessionTarget> expected;
    bool fails;
  };
  // Knows uid 1000 only, so any other number that reaches the lookup is an unknown user.
  auto names = [](unsigned uid) -> std::optional<std::string> {
    if (uid == 1000) return std::string("alice");
    return std::nullopt;
  };
  // With both variables set SUDO_UID wins, hence sudo as the switch tool; PKEXEC_UID alone gives
  // runuser. An effective uid other than 0 ignores the variables, and a SUDO_UID of 0 means there
  // is no other user to switch to.
  const std::vector<Case> cases{
      {"not root", {1000, "1000", std::nullopt, names}, std::nullopt, false},
      {"root on its own", {0, std::nullopt, std::nullopt, names}, std::nullopt, false},
      {"sudo", {0, "1000", "1000", names}, DesktopSessionTarget{"alice", 1000, "sudo"}, false},
      {"pkexec", {0, std::nullopt, "1000", names}, DesktopSessionTarget{"alice", 1000, "runuser"}, false},
      {"sudo from root", {0, "0", std::nullopt, names}, std::nullopt, false},
      {"unknown user", {0, "4242", std::nullopt, names}, std::nullopt, true},
      {"not a number", {0, "alice", std::nullopt, names}, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fails) {
      EXPECT_THROW(desktopUserFor(c.probe), StateError);
      continue;
    }
    const auto target = desktopUserFor(c.probe);
    // ASSERT, because the comparisons below dereference the expected target whenever the actual
    // one is present.
    ASSERT_EQ(target.has_value(), c.expected.has_value());
    if (target) {
      EXPECT_EQ(target->userName, c.expected->userName);
      EXPECT_EQ(target->userId, c.expected->userId);
      EXPECT_EQ(target->switchTool, c.expected->switchTool);
    }
  }

  // The commands of a sweep run in the resolved session; when it cannot be resolved, as ourselves.
  for (const bool resolves : {true, false}) {
    SCOPED_TRACE(resolves ? "resolved" : "unresolved");
    MemoryStore store;
    // The KDE marker has no payload; it is there to show what happens to a pending restore whose
    // tool is missing.
    store.entries = {{"linux_gnome_proxy_backup_marker", "1"}, {"linux_gnome_proxy_backup_mode", "'none'"},
                     {"linux_kde_proxy_backup_marker", "1"}};
    std::vector<ProxyCommand> started;
    SystemRoute::Setup setup;
    setup.platform = SystemRoutePlatform::linuxDesktop;
    setup.store = store.seam();
    setup.journal = [](const std::string&, const std::string&) {};
    setup.resolveDesktopUser = [resolves]() -> std::optional<DesktopSessionTarget> {
      if (!resolves) throw StateError("SUDO_UID names no known user: 4242");
      return DesktopSessionTarget{"alice", 1000, "sudo"};
    };
    // Starts nothing: it records the command, before it can fail, and reports exit 0. The closure
    // refers to the list above, which is declared before the route and so outlives it.
    setup.processRunner = [&started](ProxyCommand command) -> QCoro::Task<ProxyCommandResult> {
      started.push_back(command);
      const auto& args = command.arguments;
      // As the current user kwriteconfig is the program itself; in another user's session it
      // stands among the arguments, behind the switch tool. The prefix match covers the versioned
      // names too.
      if (std::find_if(args.begin(), args.end(), [](const std::string& a) { return a.rfind("kwriteconfig", 0) == 0; }) !=
              args.end() ||
          command.program.rfind("kwriteconfig", 0) == 0) {
        throw ProcessException(command.program, "No such file or directory", 2);
      }
      co_return ProxyCommandResult{0, "", ""};
    };
    SystemRoute route(std::move(setup));
    test::LogCapture log;
    EXPECT_TRUE(test::waitFor(route.sweepStaleProxy()));
    ASSERT_FALSE(started.empty());
    // Built with the same helper, so the comparison is about which user and which setting come
    // first, not about how the session command is spelled. It also shows that GNOME is restored
    // before KDE.
    const ProxyCommand expected = LinuxProxyCommand::forTarget(
        resolves ? std::optional<DesktopSessionTarget>(DesktopSessionTarget{"alice", 1000, "sudo"}) : std::nullopt,
        "gsettings", {"set", "org.gnome.system.proxy", "mode", "'none'"});
    EXPECT_EQ(started.front(), expected);
    EXPECT_EQ(log.count("[SystemRoute] Startup sweep could not resolve the desktop user; restoring as the current user: "
                        "StateError: SUDO_UID names no known user: 4242"),
              resolves ? 0u : 1u);
    EXPECT_EQ(log.count("[SystemRoute] Startup sweep found KDE backup marker but kwriteconfig is unavailable; leaving "
                        "marker for later restore"),
              1u);
    // The GNOME restore alone makes the sweep return true and removes its two entries; the KDE
    // marker stays for a start at which the tool is available.
    EXPECT_EQ(store.entries, (Entries{{"linux_kde_proxy_backup_marker", "1"}}));
  }
}

}  // namespace
}  // namespace kq
