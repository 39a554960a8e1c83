// The Windows set as the connection service drives it: the stored record over the Windows proxy,
// across a process that dies while its proxy is applied.
#include "client/system_route/desktop_system_proxy_ops.h"

#include <gtest/gtest.h>

#include "client/foundation/platform/preferences_store.h"
#include "client/system_route/windows/testing/windows_proxy_fixture.h"
#include "tools/test_support/temp_dir.h"

namespace kq {
namespace {

constexpr LocalProxyListeners kListeners{21081, 21080};
const char* const kValues[] = {"ProxyEnable", "ProxyServer", "ProxyOverride", "AutoConfigURL", "AutoDetect"};

class WindowsSystemProxyOpsTest : public test::WindowsProxyFixture {
 protected:
  // Each call builds a separate object over the same in-memory Windows, preferences and clock. A
  // second call therefore stands for the next process start: only what reached the preferences or
  // Windows itself carries over.
  std::shared_ptr<DesktopSystemProxyOps> makeOps() {
    WindowsSystemProxyOptions options;
    options.registry = windows;
    options.wininet = windows;
    options.runCommand = windows->regExe();
    options.preferences = &prefs;
    options.journal = [this](const std::string& tag, const std::string& message) { journal.emplace_back(tag, message); };
    options.clock = &clock;
    return makeWindowsSystemProxyOps(std::move(options));
  }

  // Everything of the user's that the session touches.
  struct Settings {
    std::vector<RegistryValueState> values;
    WinInetProxyRecord lan;
    std::optional<WinInetProxyRecord> vpn;
    // The comparison covers each field, so a legacy value or VPN entry that exists on one side
    // only counts as a difference.
    bool operator==(const Settings&) const = default;
  };
  Settings settings() const {
    Settings now{{}, windows->lan(), windows->ras("Office VPN")};
    for (const char* name : kValues) now.values.push_back(windows->value(name));
    return now;
  }

  test::TempDir prefsDir;
  // Declared after prefsDir because its path comes from there; it is also destroyed before the
  // directory goes.
  PreferencesStore prefs{prefsDir.file("prefs.json")};
};

TEST_F(WindowsSystemProxyOpsTest, AfterAKillTheNextStartGivesTheUsersSettingsBackAndForgetsTheRecord) {
  userSettings();
  const Settings before = settings();
  {
    std::shared_ptr<DesktopSystemProxyOps> ops = makeOps();
    ops->clearCapturedProxyEntries();
    // Capture has to precede the apply: the apply works from the stored record, and afterwards the
    // live settings are ours rather than the user's.
    drive(ops->captureDesktopProxyState(kListeners));
    drive(ops->setPlatformRoute(true, kListeners, {}));
    drive(ops->writeLegacyProxyOwner(kListeners));
    EXPECT_EQ(windows->lan().server, "127.0.0.1:21081");
    ASSERT_TRUE(windows->ras("Office VPN"));
    EXPECT_EQ(windows->ras("Office VPN")->server, "127.0.0.1:21081");
    EXPECT_EQ(drive(ops->observeSystemProxy()), SystemProxyObservation::healthy);
  }  // killed: nothing released
  ASSERT_TRUE(prefs.contains(DesktopProxyState::kStateKey));
  // Proves that the apply really changed something; otherwise the equality check after the
  // recovery would also pass with a session that did nothing.
  EXPECT_NE(settings(), before);

  std::shared_ptr<DesktopSystemProxyOps> next = makeOps();
  EXPECT_TRUE(drive(next->recoverDesktopProxyState()));
  EXPECT_EQ(settings(), before);
  // With the record gone, a later start cannot restore the old settings a second time over
  // whatever the user has chosen since.
  for (const char* key : {DesktopProxyState::kStateKey, DesktopProxyState::kOwnerKey, DesktopProxyState::kLegacySnapshotKey})
    EXPECT_FALSE(prefs.contains(key)) << key;
  // A second start finds nothing to do.
  EXPECT_FALSE(drive(makeOps()->recoverDesktopProxyState()));
  EXPECT_EQ(settings(), before);
}

}  // namespace
}  // namespace kq
