// The Linux desktop proxy against the real tools: gsettings on a keyfile (and once on dconf),
// kwriteconfig5/kreadconfig5 on a temporary config folder.
#include "client/system_route/linux_desktop_proxy.h"

#include <iostream>

#include <QtCore/QProcess>

#include <gtest/gtest.h>

#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/foundation/text/strings.h"
#include "client/system_route/desktop_proxy_runner.h"
#include "client/system_route/desktop_system_proxy_ops.h"
#include "client/system_route/gio_proxy_settings.h"
#include "client/system_route/linux_proxy_values.h"
#include "client/system_route/system_proxy_watchdog.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/log_capture.h"
#include "tools/test_support/private_bus.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Items = std::map<std::string, std::string>;

constexpr LocalProxyListeners kListeners{21081, 21080};
const std::vector<std::string> kDefaults{"<local>", "localhost", "127.*", "check.example", "10.*", "172.16.*"};

// Runs a task to its end while the fake clock moves on whenever something waits on it.
template <typename T>
T settle(test::FakeClock& clock, QCoro::Task<T> task) {
  auto slot = std::make_shared<test::detail::WaitSlot<T>>();
  (void)test::detail::fillSlot(slot, std::move(task));
  const bool finished = test::waitUntil(
      [&] {
        if (clock.pendingTimers() > 0) clock.advance(LinuxDesktopProxy::kVerifyInterval);
        return slot->done;
      },
      std::chrono::seconds(60));
  if (!finished) throw std::runtime_error("the task did not finish");
  return slot->outcome.take();
}

class LinuxDesktopProxyTest : public ::testing::Test {
 protected:
  LinuxDesktopProxyTest() { prefs = std::make_unique<PreferencesStore>(prefsDir.file("prefs.json")); }
  void TearDown() override {
    if (HasFailure())
      for (const auto& line : log.lines()) std::cerr << "log: " << line << "\n";
  }

  // Every command of the code under test goes through here; `beforeCommand` may answer it in place
  // of the program (or throw, as for a program that cannot start), `afterCommand` runs once the
  // real one has finished.
  ProxyProcessRunner runner() {
    ProxyProcessRunner real = desktopProxyProcessRunner(env);
    return [this, real](ProxyCommand command) -> QCoro::Task<ProxyCommandResult> {
      commands.push_back(command);
      if (beforeCommand) {
        if (auto scripted = beforeCommand(command)) return answered(*scripted);
      }
      if (afterCommand) return followedBy(real(command), [this, command] { afterCommand(command); });
      return real(std::move(command));
    };
  }
  static QCoro::Task<ProxyCommandResult> answered(ProxyCommandResult result) { co_return result; }
  static QCoro::Task<ProxyCommandResult> followedBy(QCoro::Task<ProxyCommandResult> task, std::function<void()> after) {
    ProxyCommandResult result = co_await std::move(task);
    after();
    co_return result;
  }

  // The message of an apply over settings that keep nothing: the read-back names GNOME's host first.
  std::string applyFailure(DesktopSystemProxyOps& ops) {
    ops.clearCapturedProxyEntries();
    settle(clock, ops.captureDesktopProxyState(kListeners));
    try {
      settle(clock, ops.setPlatformRoute(true, kListeners, {}));
    } catch (const StateError& e) {
      EXPECT_EQ(e.message().rfind("Linux proxy verify mismatch after apply: GNOME http_host=\"''\" (expected \"'127.0.0.1'\")", 0),
                0u)
          << e.message();
      return e.message();
    }
    ADD_FAILURE() << "the apply succeeded";
    return {};
  }

  std::shared_ptr<DesktopSystemProxyOps> makeOps(std::string desktop = "",
                                                 std::shared_ptr<const GioProxySettings> gnomeSettings = nullptr) {
    LinuxDesktopProxyConfig config{LinuxProxyCommand(std::nullopt, runner()), std::move(desktop), kDefaults, &clock, {},
                                   std::move(gnomeSettings)};
    linux = std::make_shared<LinuxDesktopProxy>(std::move(config));
    DesktopProxyStateConfig state;
    state.preferences = prefs.get();
    state.platform = linux;
    state.journal = [](const std::string&, const std::string&) {};
    state.clock = &clock;
    return std::make_shared<DesktopSystemProxyOps>(std::make_shared<DesktopProxyState>(std::move(state)));
  }

  // What the connection service runs to enable, then to disable.
  void connect(DesktopSystemProxyOps& ops, LocalProxyListeners listeners = kListeners) {
    ops.clearCapturedProxyEntries();
    settle(clock, ops.captureDesktopProxyState(listeners));
    settle(clock, ops.setPlatformRoute(true, listeners, {}));
    settle(clock, ops.writeLegacyProxyOwner(listeners));
  }

  // Blocking, without an event loop: also usable from inside a command of the code under test.
  ProxyCommandResult run(const std::string& program, const std::vector<std::string>& arguments) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const auto& [name, value] : env) environment.insert(QString::fromStdString(name), QString::fromStdString(value));
    process.setProcessEnvironment(environment);
    QStringList args;
    for (const auto& a : arguments) args << QString::fromStdString(a);
    process.start(QString::fromStdString(program), args);
    process.waitForFinished(20000);
    return {process.exitCode(), process.readAllStandardOutput().toStdString(),
            process.readAllStandardError().toStdString()};
  }
  void gset(const std::string& schema, const std::string& key, const std::string& value) {
    ASSERT_EQ(run("gsettings", {"set", schema, key, value}).exitCode, 0) << schema << " " << key << " " << value;
  }
  // The eight proxy items as gsettings prints them.
  Items gnome() {
    const auto listing = parseGsettingsListing(run("gsettings", {"list-recursively", "org.gnome.system.proxy"}).standardOutput);
    Items items;
    for (const auto& item : kGnomeProxyItems) items[item.item] = listing.at(std::string(item.schema) + " " + item.key);
    return items;
  }
  void kset(const std::string& key, const std::string& value) {
    ASSERT_EQ(run("kwriteconfig5", {"--file", "kioslaverc", "--group", "Proxy Settings", "--key", key, value}).exitCode, 0);
  }
  Items kde() {
    Items items;
    for (const char* key : kKdeProxyKeys) {
      std::string v = run("kreadconfig5", {"--file", "kioslaverc", "--group", "Proxy Settings", "--key", key}).standardOutput;
      if (!v.empty() && v.back() == '\n') v.pop_back();
      items[key] = v;
    }
    return items;
  }
  void seedUserGnome() {
    gset("org.gnome.system.proxy.http", "host", "'user.proxy'");
    gset("org.gnome.system.proxy.http", "port", "3128");
    gset("org.gnome.system.proxy", "ignore-hosts", "['localhost', '*.corp']");
    gset("org.gnome.system.proxy", "mode", "'auto'");
  }
  bool recordStored() const {
    return prefs->contains(DesktopProxyState::kStateKey) || prefs->contains(DesktopProxyState::kOwnerKey);
  }

  test::TempDir home;
  test::TempDir prefsDir;
  ProcessEnvironment env{{"GSETTINGS_BACKEND", "keyfile"}, {"XDG_CONFIG_HOME", home.path().string()}};
  test::FakeClock clock;
  std::unique_ptr<PreferencesStore> prefs;
  std::shared_ptr<LinuxDesktopProxy> linux;
  std::vector<ProxyCommand> commands;
  std::function<std::optional<ProxyCommandResult>(const ProxyCommand&)> beforeCommand;
  std::function<void(const ProxyCommand&)> afterCommand;
  test::LogCapture log;
};

// GNOME's items while the default listeners are applied, the user's bypass kept behind ours.
void expectGnomePointedAtTheListeners(const Items& applied) {
  EXPECT_EQ(applied.at("mode"), "'manual'");
  EXPECT_EQ(applied.at("http_host"), "'127.0.0.1'");
  EXPECT_EQ(applied.at("http_port"), "21081");
  EXPECT_EQ(applied.at("https_port"), "21081");
  EXPECT_EQ(applied.at("socks_port"), "21080");
  EXPECT_EQ(applied.at("ignore_hosts"),
            "['localhost', '*.corp', '127.0.0.0/8', '::1', 'check.example', '10.0.0.0/8', '172.16.0.0/12']");
}

TEST_F(LinuxDesktopProxyTest, GnomeApplyVerifiesAndTheDisconnectGivesTheUsersValuesBackExactly) {
  seedUserGnome();
  const Items before = gnome();
  auto ops = makeOps();
  connect(*ops);

  const Items applied = gnome();
  expectGnomePointedAtTheListeners(applied);
  EXPECT_EQ(settle(clock, ops->observeSystemProxy()), SystemProxyObservation::healthy);
  // The mode goes last, after hosts, ports and the bypass.
  std::vector<std::string> setKeys;
  for (const auto& c : commands)
    if (c.arguments.size() == 4 && c.arguments[0] == "set") setKeys.push_back(c.arguments[2]);
  ASSERT_EQ(setKeys.size(), 8u);
  EXPECT_EQ(setKeys[6], "ignore-hosts");
  EXPECT_EQ(setKeys[7], "mode");

  EXPECT_TRUE(settle(clock, ops->recoverDesktopProxyState()));
  EXPECT_EQ(gnome(), before);
  EXPECT_FALSE(recordStored());
}

// With the SOCKS listener off no desktop points at its port: GNOME's SOCKS host is empty, KDE's key
// is deleted. The port still belongs to the owner record, and the user's SOCKS proxy comes back.
TEST_F(LinuxDesktopProxyTest, WithTheSocksListenerOffNoDesktopPointsAtTheSocksPort) {
  seedUserGnome();
  gset("org.gnome.system.proxy.socks", "host", "'user.socks'");
  gset("org.gnome.system.proxy.socks", "port", "1080");
  kset("socksProxy", "socks://user.socks 1080");
  kset("ProxyType", "4");
  const Items gnomeBefore = gnome();
  const Items kdeBefore = kde();
  auto ops = makeOps("KDE");
  connect(*ops, {21081, 21080, false});

  const Items gnomeApplied = gnome();
  EXPECT_EQ(gnomeApplied.at("mode"), "'manual'");
  EXPECT_EQ(gnomeApplied.at("http_host"), "'127.0.0.1'");
  EXPECT_EQ(gnomeApplied.at("https_port"), "21081");
  EXPECT_EQ(gnomeApplied.at("socks_host"), "''");
  EXPECT_EQ(gnomeApplied.at("socks_port"), "0");
  const Items kdeApplied = kde();
  EXPECT_EQ(kdeApplied.at("httpsProxy"), "http://127.0.0.1 21081");
  EXPECT_EQ(kdeApplied.at("socksProxy"), "");
  EXPECT_EQ(run("kreadconfig5", {"--file", "kioslaverc", "--group", "Proxy Settings", "--key", "socksProxy",
                                  "--default", "absent"})
                .standardOutput,
            "absent\n");
  EXPECT_EQ(settle(clock, ops->observeSystemProxy()), SystemProxyObservation::healthy);
  const auto record = nlohmann::json::parse(prefs->getString(DesktopProxyState::kStateKey).value());
  EXPECT_EQ(record["owner"]["socksPort"], 21080);

  EXPECT_TRUE(settle(clock, makeOps("KDE")->recoverDesktopProxyState()));
  EXPECT_EQ(gnome(), gnomeBefore);
  EXPECT_EQ(kde(), kdeBefore);
  EXPECT_FALSE(recordStored());
}

TEST_F(LinuxDesktopProxyTest, ABypassEditedMidSessionIsKeptWithoutOurEntries) {
  seedUserGnome();
  auto ops = makeOps();
  connect(*ops);
  gset("org.gnome.system.proxy", "ignore-hosts",
       "['localhost', '*.corp', '127.0.0.0/8', '::1', 'check.example', '10.0.0.0/8', '172.16.0.0/12', 'new.lan']");
  EXPECT_EQ(settle(clock, ops->observeSystemProxy()), SystemProxyObservation::mismatch);

  EXPECT_TRUE(settle(clock, ops->recoverDesktopProxyState()));
  const Items after = gnome();
  EXPECT_EQ(after.at("ignore_hosts"), "['localhost', '*.corp', 'new.lan']");
  EXPECT_EQ(after.at("mode"), "'auto'");
  EXPECT_EQ(after.at("http_host"), "'user.proxy'");
  EXPECT_EQ(after.at("http_port"), "3128");
}

TEST_F(LinuxDesktopProxyTest, AProxyAnotherProgramSetIsObservedAsMismatchAndLeftAlone) {
  seedUserGnome();
  auto ops = makeOps();
  connect(*ops);
  gset("org.gnome.system.proxy.http", "host", "'10.0.0.5'");
  const Items foreign = gnome();

  // The session's watchdog reads the live settings every interval and reports only the second
  // deviation in a row.
  std::vector<SystemProxyObservation> reports;
  int checks = 0;
  SystemProxyWatchdog watchdog({[&] {
                                  ++checks;
                                  return ops->observeSystemProxy();
                                },
                                [&](SystemProxyObservation seen) { reports.push_back(seen); }, [] { return true; },
                                &clock});
  watchdog.start();
  for (int tick = 1; tick <= 2; ++tick) {
    SCOPED_TRACE(tick);
    clock.advance(SystemProxyWatchdog::kInterval);
    ASSERT_TRUE(test::waitUntil([&] { return checks == tick && !watchdog.inFlight(); }));
    EXPECT_EQ(reports, tick == 1 ? std::vector<SystemProxyObservation>{}
                                 : std::vector<SystemProxyObservation>{SystemProxyObservation::mismatch});
  }
  watchdog.stop();
  EXPECT_EQ(gnome(), foreign);  // observed, never re-applied

  EXPECT_TRUE(settle(clock, ops->recoverDesktopProxyState()));
  EXPECT_EQ(gnome(), foreign);
  EXPECT_EQ(log.count("[MirdCore] proxy_restore_skipped_foreign platform=linux"), 1u);
  EXPECT_FALSE(recordStored());
}

TEST_F(LinuxDesktopProxyTest, SettingsThatKeepNothingFailTheApplyWithTheVerifyMismatch) {
  env["GSETTINGS_BACKEND"] = "memory";
  auto ops = makeOps();
  const std::string failure = applyFailure(*ops);
  EXPECT_NE(failure.find("GNOME mode=\"'none'\" (expected \"'manual'\")"), std::string::npos) << failure;
  std::size_t reads = 0;
  for (const auto& c : commands) reads += c.arguments.at(0) == "list-recursively";
  EXPECT_EQ(reads, 1u + 1u + LinuxDesktopProxy::kVerifyAttempts);  // capture, pre-write, three checks
  EXPECT_EQ(log.count("[MirdCore] Linux proxy verify mismatch after apply: "), 1u);
}

// Where GIO reaches the keyfile the commands use, GNOME is found, applied, verified, watched and
// given back in this process, without one gsettings child; other programs see it all as usual.
TEST_F(LinuxDesktopProxyTest, GnomeSettingsInThisProcessApplyWatchAndRestoreWithoutAGsettingsChild) {
  seedUserGnome();
  const Items before = gnome();
  const auto settings = GioProxySettings::open(env);
  ASSERT_TRUE(settings);
  auto ops = makeOps("", settings);
  connect(*ops);

  const Items applied = gnome();
  expectGnomePointedAtTheListeners(applied);
  EXPECT_EQ(settle(clock, ops->observeSystemProxy()), SystemProxyObservation::healthy);
  EXPECT_TRUE(settle(clock, ops->recoverDesktopProxyState()));
  EXPECT_EQ(gnome(), before);
  EXPECT_FALSE(recordStored());

  // Another program's change in the middle of a session is read, and its proxy left alone.
  connect(*ops);
  gset("org.gnome.system.proxy.http", "host", "'10.0.0.5'");
  const Items foreign = gnome();
  EXPECT_EQ(settle(clock, ops->observeSystemProxy()), SystemProxyObservation::mismatch);
  EXPECT_TRUE(settle(clock, ops->recoverDesktopProxyState()));
  EXPECT_EQ(gnome(), foreign);
  EXPECT_EQ(log.count("[MirdCore] proxy_restore_skipped_foreign platform=linux"), 1u);
  EXPECT_TRUE(commands.empty()) << commands.size() << " commands, the first " << commands.front().program;
}

// Where GIO cannot reach the store other programs read, the app's set goes through gsettings, whose
// read-back in a new process tells that nothing was kept.
TEST_F(LinuxDesktopProxyTest, TheAppsSetUsesGsettingsWhereGioKeepsNothingForOthers) {
  env["GSETTINGS_BACKEND"] = "memory";
  auto ops = makeLinuxSystemProxyOps({prefs.get(), env, "", &clock});
  applyFailure(*ops);
}

TEST_F(LinuxDesktopProxyTest, AFailingWriteRollsTheBackendBackAndFailsTheApply) {
  seedUserGnome();
  const Items before = gnome();
  auto ops = makeOps();
  settle(clock, ops->captureDesktopProxyState(kListeners));
  int sets = 0;
  beforeCommand = [&](const ProxyCommand& c) -> std::optional<ProxyCommandResult> {
    if (c.arguments.at(0) == "set" && ++sets == 5) return ProxyCommandResult{1, "", "read-only"};
    return std::nullopt;
  };
  try {
    settle(clock, ops->setPlatformRoute(true, kListeners, {}));
    ADD_FAILURE() << "the apply succeeded";
  } catch (const SystemProxyException& e) {
    EXPECT_NE(errorText(e).find("set org.gnome.system.proxy.socks host failed: \"gsettings\" exit=1 stderr=read-only"),
              std::string::npos)
        << errorText(e);
  }
  EXPECT_EQ(gnome(), before);
  EXPECT_TRUE(recordStored());  // the disconnect still restores
}

TEST_F(LinuxDesktopProxyTest, AChangeWhileRestoringKeepsTheRecordForTheNextAttempt) {
  seedUserGnome();
  auto ops = makeOps();
  connect(*ops);
  bool meddled = false;
  beforeCommand = [&](const ProxyCommand& c) -> std::optional<ProxyCommandResult> {
    if (!meddled && c.arguments.at(0) == "set") {
      meddled = true;
      gset("org.gnome.system.proxy", "mode", "'none'");
    }
    return std::nullopt;
  };
  try {
    settle(clock, ops->recoverDesktopProxyState());
    ADD_FAILURE() << "the restore succeeded";
  } catch (const StateError& e) {
    EXPECT_EQ(e.message(), "Linux proxy restore unconfirmed for 1 desktop(s)");
  }
  EXPECT_EQ(log.count("Linux proxy configuration changed during restore"), 1u);
  EXPECT_EQ(gnome().at("mode"), "'none'");  // the other program's, not the snapshot's 'auto'
  EXPECT_TRUE(recordStored());
}

// Another program changes the settings after the restore has read them, before it writes: the
// re-read just before writing sees it, nothing of the plan is written, and the record stays. The
// next attempt plans from what is there now.
TEST_F(LinuxDesktopProxyTest, AChangeAfterTheRestoreReadTheSettingsIsNeverOverwritten) {
  const struct {
    const char* name;
    const char* item;
    const char* schema;
    const char* key;
    const char* value;
    bool stillOurs;  // the next attempt finds our proxy in force and gives the rest back
  } cases[] = {
      {"another proxy host", "http_host", "org.gnome.system.proxy.http", "host", "'other.proxy'", false},
      {"proxy switched off", "mode", "org.gnome.system.proxy", "mode", "'none'", false},
      {"another bypass list", "ignore_hosts", "org.gnome.system.proxy", "ignore-hosts", "['other.lan']", true},
  };
  seedUserGnome();
  const Items before = gnome();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ops = makeOps();
    connect(*ops);
    const Items applied = gnome();
    bool changed = false;
    afterCommand = [&](const ProxyCommand& command) {
      if (changed || command.arguments.at(0) != "list-recursively") return;
      changed = true;  // right after the restore's first read
      gset(c.schema, c.key, c.value);
    };
    const std::size_t logged = log.count("Linux proxy configuration changed during restore");
    try {
      settle(clock, ops->recoverDesktopProxyState());
      ADD_FAILURE() << "the restore succeeded";
    } catch (const StateError& e) {
      EXPECT_EQ(e.message(), "Linux proxy restore unconfirmed for 1 desktop(s)");
    }
    afterCommand = nullptr;
    ASSERT_TRUE(changed);
    EXPECT_EQ(log.count("Linux proxy configuration changed during restore"), logged + 1);
    // Exactly what the apply left, with the other program's change: nothing of the plan written.
    Items theirs = applied;
    theirs[c.item] = c.value;
    EXPECT_EQ(gnome(), theirs);
    EXPECT_TRUE(recordStored());

    EXPECT_TRUE(settle(clock, ops->recoverDesktopProxyState()));
    EXPECT_FALSE(recordStored());
    if (c.stillOurs) {
      Items expected = before;
      expected["ignore_hosts"] = c.value;
      EXPECT_EQ(gnome(), expected);
    } else {
      EXPECT_EQ(gnome(), theirs);
    }
    // Back to the user's own for the next case.
    for (const auto& [item, value] : before) {
      for (const auto& entry : kGnomeProxyItems)
        if (item == entry.item) gset(entry.schema, entry.key, value);
    }
  }
}

TEST_F(LinuxDesktopProxyTest, ReleaseByPortSwitchesOffOnlyOurOwnProxy) {
  const struct {
    const char* name;
    const char* mode;
    const char* host;
    const char* port;
    Items expected;  // the items that change
    const char* logLine;
  } cases[] = {
      {"ours", "'manual'", "'127.0.0.1'", "21081", {{"mode", "'none'"}, {"http_host", "''"}, {"http_port", "0"}},
       "[MirdCore] proxy_orphan_disabled_by_port platform=linux"},
      {"our server, proxy off", "'none'", "'localhost'", "21080", {{"http_host", "''"}, {"http_port", "0"}},
       "[MirdCore] proxy_inert_owned_server_cleared platform=linux"},
      {"foreign", "'manual'", "'10.1.1.1'", "21081", {}, "[MirdCore] proxy_restore_skipped_foreign platform=linux"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gset("org.gnome.system.proxy", "mode", c.mode);
    gset("org.gnome.system.proxy.http", "host", c.host);
    gset("org.gnome.system.proxy.http", "port", c.port);
    Items expected = gnome();
    for (const auto& [item, value] : c.expected) expected[item] = value;
    auto ops = makeOps();
    const std::size_t logged = log.count(c.logLine);
    EXPECT_FALSE(settle(clock, ops->recoverDesktopProxyState()));  // nothing stored: release by port
    EXPECT_EQ(gnome(), expected);
    EXPECT_EQ(log.count(c.logLine), logged + 1);
  }
}

// Without a record, on both desktops: only a proxy in force that is ours is switched off, our
// server behind a switched-off proxy is cleared, and anything else is foreign: nothing written. A
// value that does not even parse (port 70000) is foreign too, never a failure.
TEST_F(LinuxDesktopProxyTest, ReleaseByPortLeavesEveryForeignProxyAloneOnBothDesktops) {
  using Writes = std::vector<std::pair<std::string, std::string>>;  // "gnome:<schema> <key>" or "kde:<key>"
  const struct {
    const char* name;
    Writes seed;
    Writes expected;  // what changes
    const char* logLine;
  } cases[] = {
      {"GNOME foreign proxy naming our SOCKS port",
       {{"gnome:org.gnome.system.proxy mode", "'manual'"},
        {"gnome:org.gnome.system.proxy.http host", "'10.1.1.1'"},
        {"gnome:org.gnome.system.proxy.http port", "3128"},
        {"gnome:org.gnome.system.proxy.socks host", "'127.0.0.1'"},
        {"gnome:org.gnome.system.proxy.socks port", "21080"}},
       {},
       "[MirdCore] proxy_restore_skipped_foreign platform=linux"},
      {"KDE ours",
       {{"kde:ProxyType", "1"}, {"kde:httpProxy", "http://127.0.0.1 21081"}, {"kde:socksProxy", "socks://127.0.0.1 21080"}},
       {{"kde:ProxyType", "0"}, {"kde:httpProxy", ""}, {"kde:socksProxy", ""}},
       "[MirdCore] proxy_orphan_disabled_by_port platform=linux"},
      {"KDE our server, proxy off",
       {{"kde:ProxyType", "0"}, {"kde:httpProxy", "http://localhost:21081"}},
       {{"kde:httpProxy", ""}},
       "[MirdCore] proxy_inert_owned_server_cleared platform=linux"},
      {"KDE foreign proxy naming our SOCKS port",
       {{"kde:ProxyType", "1"}, {"kde:httpProxy", "http://10.1.1.1 3128"}, {"kde:socksProxy", "socks://127.0.0.1 21080"}},
       {},
       "[MirdCore] proxy_restore_skipped_foreign platform=linux"},
      {"KDE foreign proxy with an impossible port",
       {{"kde:ProxyType", "1"}, {"kde:httpProxy", "http://10.1.1.1 70000"}},
       {},
       "[MirdCore] proxy_restore_skipped_foreign platform=linux"},
      {"KDE ours beside a foreign value with an impossible port",
       {{"kde:ProxyType", "1"}, {"kde:httpProxy", "http://127.0.0.1 21081"}, {"kde:ftpProxy", "ftp://10.0.0.9 70000"}},
       {{"kde:ProxyType", "0"}, {"kde:httpProxy", ""}},
       "[MirdCore] proxy_orphan_disabled_by_port platform=linux"},
  };
  auto write = [&](const std::string& where, const std::string& value) {
    if (where.rfind("kde:", 0) == 0) return kset(where.substr(4), value);
    const std::string name = where.substr(6);
    const std::size_t space = name.find(' ');
    gset(name.substr(0, space), name.substr(space + 1), value);
  };
  auto both = [&] {
    Items all;
    for (const auto& [item, value] : gnome()) all["gnome:" + item] = value;
    for (const auto& [key, value] : kde()) all["kde:" + key] = value;
    return all;
  };
  auto itemName = [](const std::string& where) {
    if (where.rfind("kde:", 0) == 0) return where;
    for (const auto& entry : kGnomeProxyItems)
      if (where == std::string("gnome:") + entry.schema + " " + entry.key) return std::string("gnome:") + entry.item;
    return where;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(run("gsettings", {"reset-recursively", "org.gnome.system.proxy"}).exitCode, 0);
    std::filesystem::remove(home.file("kioslaverc"));
    for (const auto& [where, value] : c.seed) write(where, value);
    Items expected = both();
    for (const auto& [where, value] : c.expected) expected[itemName(where)] = value;
    // KDE is in use under a KDE desktop only (without a record).
    auto ops = makeOps(c.seed.front().first.rfind("kde:", 0) == 0 ? "KDE" : "");
    const std::size_t logged = log.count(c.logLine);
    commands.clear();
    EXPECT_FALSE(settle(clock, ops->recoverDesktopProxyState()));  // nothing stored: release by port
    EXPECT_EQ(both(), expected);
    EXPECT_EQ(log.count(c.logLine), logged + 1);
    if (c.expected.empty()) {
      for (const auto& command : commands) {
        EXPECT_NE(command.arguments.at(0), "set") << "wrote to a foreign GNOME proxy";
        EXPECT_FALSE(command.program == "kwriteconfig5" && command.arguments.at(0) != "--version")
            << "wrote to a foreign KDE proxy";
      }
    }
  }
}

// A KDE value another program set that does not parse (port 70000) is no reason to fail the
// capture or the restore: it is someone else's, kept as it is, and the rest is given back.
TEST_F(LinuxDesktopProxyTest, AKdeValueWithAnImpossiblePortIsForeignNotAnError) {
  kset("httpProxy", "http://user.proxy 3128");
  kset("ftpProxy", "ftp://10.0.0.9 70000");
  kset("ProxyType", "4");
  const Items before = kde();
  auto ops = makeOps("KDE");
  connect(*ops);
  ASSERT_EQ(kde().at("ProxyType"), "1");
  kset("socksProxy", "socks://10.0.0.9 70000");  // another program, mid-session

  EXPECT_TRUE(settle(clock, ops->recoverDesktopProxyState()));
  Items expected = before;
  expected["socksProxy"] = "socks://10.0.0.9 70000";
  EXPECT_EQ(kde(), expected);
  EXPECT_FALSE(recordStored());
}

TEST_F(LinuxDesktopProxyTest, ASnapshotThatShowsOurOwnProxyIsStoredReleased) {
  gset("org.gnome.system.proxy", "mode", "'manual'");
  gset("org.gnome.system.proxy.http", "host", "'127.0.0.1'");
  gset("org.gnome.system.proxy.http", "port", "21081");
  gset("org.gnome.system.proxy", "ignore-hosts", "['*.corp', '10.0.0.0/8', '::1']");
  auto ops = makeOps();
  connect(*ops);
  EXPECT_EQ(log.count("[MirdCore] proxy_capture_self_residue port=21081"), 1u);
  const auto stored = ops->state().readStoredSnapshot().value();
  EXPECT_EQ(stored["gnome"]["mode"], "'none'");
  EXPECT_EQ(stored["gnome"]["http_host"], "''");
  EXPECT_EQ(stored["gnome"]["ignore_hosts"], "['*.corp']");

  EXPECT_TRUE(settle(clock, ops->recoverDesktopProxyState()));
  const Items after = gnome();
  EXPECT_EQ(after.at("mode"), "'none'");
  EXPECT_EQ(after.at("http_host"), "''");
  EXPECT_EQ(after.at("ignore_hosts"), "['*.corp']");
}

// The record keeps every desktop the apply changed; the next start gives each back wherever its tool
// is found, whatever desktop that start runs under.
TEST_F(LinuxDesktopProxyTest, AfterAKillTheNextStartRestoresGnomeAndKdeFromTheRecordUnderAnyDesktop) {
  seedUserGnome();
  kset("httpProxy", "http://user.proxy 3128");
  kset("NoProxyFor", "localhost,*.corp");
  kset("ProxyType", "4");
  kset("ReversedException", "false");
  const Items gnomeBefore = gnome();
  const Items kdeBefore = kde();
  // KDE's programs are told to read the settings again, on the session bus.
  test::PrivateBus bus;
  ASSERT_TRUE(bus.running());
  env["DBUS_SESSION_BUS_ADDRESS"] = bus.address().toStdString();
  QProcess monitor;
  monitor.start(QStringLiteral("dbus-monitor"),
                {QStringLiteral("--address"), bus.address(),
                 QStringLiteral("type='signal',interface='org.kde.KIO.Scheduler'")});
  ASSERT_TRUE(monitor.waitForStarted());
  QByteArray seen;
  ASSERT_TRUE(test::waitUntil([&] {  // its greeting: it listens now
    seen += monitor.readAll();
    return seen.contains("NameAcquired");
  }));
  for (const std::string nextDesktop : {"ubuntu:KDE", "GNOME", "", "XFCE"}) {
    SCOPED_TRACE("next start under \"" + nextDesktop + "\"");
    seen.clear();
    {
      auto ops = makeOps("ubuntu:KDE");
      connect(*ops);
      EXPECT_TRUE(test::waitUntil([&] {
        seen += monitor.readAll();
        return seen.contains("member=reparseSlaveConfiguration");
      }));
      const Items applied = kde();
      EXPECT_EQ(applied.at("httpProxy"), "http://127.0.0.1 21081");
      EXPECT_EQ(applied.at("socksProxy"), "socks://127.0.0.1 21080");
      EXPECT_EQ(applied.at("NoProxyFor"), "localhost,*.corp,127.0.0.0/8,::1,check.example,10.0.0.0/8,172.16.0.0/12");
      EXPECT_EQ(applied.at("ProxyType"), "1");
      EXPECT_EQ(gnome().at("mode"), "'manual'");
      EXPECT_EQ(settle(clock, ops->observeSystemProxy()), SystemProxyObservation::healthy);
      // Killed here: nothing restores, the record stays on disk.
    }
    prefs = std::make_unique<PreferencesStore>(prefsDir.file("prefs.json"));
    // The next start, with the set the app makes.
    auto next = makeLinuxSystemProxyOps({prefs.get(), env, nextDesktop, &clock});
    EXPECT_TRUE(settle(clock, next->recoverDesktopProxyState()));
    EXPECT_EQ(gnome(), gnomeBefore);
    EXPECT_EQ(kde(), kdeBefore);
    EXPECT_FALSE(recordStored());
    EXPECT_EQ(run("kreadconfig5", {"--file", "kioslaverc", "--group", "Proxy Settings", "--key", "ReversedException"})
                  .standardOutput,
              "false\n");
  }
  monitor.kill();
  monitor.waitForFinished();
}

// A desktop in the record whose tool cannot be found now is not confirmed: the others are given
// back, the record stays, and the attempt after the tool is back finishes the job.
TEST_F(LinuxDesktopProxyTest, AStoredDesktopWhoseToolIsMissingKeepsTheRecordUntilItIsGivenBack) {
  seedUserGnome();
  kset("httpProxy", "http://user.proxy 3128");
  kset("ProxyType", "4");
  const Items gnomeBefore = gnome();
  const Items kdeBefore = kde();
  connect(*makeOps("KDE"));
  ASSERT_EQ(kde().at("ProxyType"), "1");

  beforeCommand = [](const ProxyCommand& c) -> std::optional<ProxyCommandResult> {
    if (c.program.rfind("kwriteconfig", 0) == 0 || c.program.rfind("kreadconfig", 0) == 0)
      throw ProcessException(c.program, "No such file or directory");
    return std::nullopt;
  };
  try {
    settle(clock, makeOps("GNOME")->recoverDesktopProxyState());
    ADD_FAILURE() << "the restore succeeded";
  } catch (const StateError& e) {
    EXPECT_EQ(e.message(), "Linux proxy restore unconfirmed for 1 desktop(s)");
  }
  EXPECT_EQ(gnome(), gnomeBefore);
  EXPECT_EQ(kde().at("ProxyType"), "1");
  EXPECT_TRUE(recordStored());

  beforeCommand = nullptr;
  EXPECT_TRUE(settle(clock, makeOps("GNOME")->recoverDesktopProxyState()));
  EXPECT_EQ(gnome(), gnomeBefore);
  EXPECT_EQ(kde(), kdeBefore);
  EXPECT_FALSE(recordStored());
}

// A kill between the apply's writes leaves some values ours and the rest the user's; the next start
// gives every one back, although the settings do not point at us yet.
TEST_F(LinuxDesktopProxyTest, AnApplyCutShortAfterAnyWriteIsGivenBackAtTheNextStart) {
  seedUserGnome();
  const Items before = gnome();
  // The apply's writes in their order, and the user's value of each.
  std::vector<std::pair<std::string, std::string>> writes;
  {
    auto ops = makeOps();
    commands.clear();
    connect(*ops);
    for (const auto& c : commands)
      if (c.arguments.size() == 4 && c.arguments[0] == "set") writes.emplace_back(c.arguments[1], c.arguments[2]);
    ASSERT_TRUE(settle(clock, makeOps()->recoverDesktopProxyState()));
  }
  ASSERT_GE(writes.size(), 3u);
  std::map<std::pair<std::string, std::string>, std::string> users;
  for (const auto& w : writes) users[w] = trimmed(run("gsettings", {"get", w.first, w.second}).standardOutput);

  for (std::size_t done = 1; done < writes.size(); ++done) {
    SCOPED_TRACE("killed after write " + std::to_string(done) + " (" + writes[done - 1].second + ")");
    {
      auto ops = makeOps();
      connect(*ops);
      // As if the process had died after `done` writes: the later ones never happened.
      for (std::size_t i = done; i < writes.size(); ++i) gset(writes[i].first, writes[i].second, users[writes[i]]);
    }
    EXPECT_TRUE(settle(clock, makeOps()->recoverDesktopProxyState()));
    EXPECT_EQ(gnome(), before);
    EXPECT_FALSE(recordStored());
    EXPECT_EQ(log.count("[MirdCore] proxy_restore_skipped_foreign platform=linux"), 0u);
  }
}

TEST_F(LinuxDesktopProxyTest, NoDesktopBackendFailsTheConnectBeforeAnythingIsStored) {
  beforeCommand = [](const ProxyCommand&) -> std::optional<ProxyCommandResult> {
    return ProxyCommandResult{1, "", "No such schema"};
  };
  auto ops = makeOps();
  try {
    settle(clock, ops->captureDesktopProxyState(kListeners));
    ADD_FAILURE();
  } catch (const SystemProxyException& e) {
    EXPECT_NE(errorText(e).find(kNoDesktopProxyBackend), std::string::npos);
  }
  EXPECT_FALSE(recordStored());
}

// dconf needs a session bus: one of its own, with the standard service activation.
class DconfSession {
 public:
  DconfSession(const std::filesystem::path& config, const std::filesystem::path& runtime) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), QString::fromStdString(config.string()));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString(runtime.string()));
    process_.setProcessEnvironment(environment);
    process_.start(QStringLiteral("dbus-run-session"),
                   {QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"),
                    QStringLiteral("echo \"$DBUS_SESSION_BUS_ADDRESS\"; read done")});
    if (process_.waitForReadyRead(10000)) address_ = process_.readLine().trimmed().toStdString();
  }
  ~DconfSession() {
    process_.closeWriteChannel();  // the shell's read ends, and with it the session bus
    if (!process_.waitForFinished(5000)) process_.kill();
    process_.waitForFinished(5000);
  }
  const std::string& address() const { return address_; }

 private:
  QProcess process_;
  std::string address_;
};

TEST_F(LinuxDesktopProxyTest, DconfUnderASessionBusAppliesAndRestores) {
  test::TempDir runtime;
  std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all);
  DconfSession session(home.path(), runtime.path());
  ASSERT_FALSE(session.address().empty());
  env = {{"GSETTINGS_BACKEND", "dconf"},
         {"XDG_CONFIG_HOME", home.path().string()},
         {"XDG_RUNTIME_DIR", runtime.path().string()},
         {"DBUS_SESSION_BUS_ADDRESS", session.address()}};
  seedUserGnome();
  const Items before = gnome();
  auto ops = makeOps();
  connect(*ops);
  EXPECT_EQ(gnome().at("mode"), "'manual'");
  EXPECT_TRUE(std::filesystem::exists(home.file("dconf/user")));
  EXPECT_TRUE(settle(clock, ops->recoverDesktopProxyState()));
  EXPECT_EQ(gnome(), before);
}

}  // namespace
}  // namespace kq
