// Giving the user's settings back after a session, through the platform side the desktop proxy
// record drives, against the in-memory Windows: per connection, only while the live setting is
// still ours, and never over a change another program makes while the restore runs.
#include <gtest/gtest.h>

#include <atomic>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/system_route/windows/testing/windows_proxy_fixture.h"
#include "client/system_route/windows/windows_proxy_bypass.h"

namespace kq::test {
namespace {

using json = nlohmann::ordered_json;

// Runs a session against the simulated Windows: a test sets up the user's settings, connect()
// captures and applies, the test alters the live state, and restore() gives the settings back. The
// capture, the apply and the restore are all given the same two ports, since ownership is judged
// by them.
class WindowsProxyRestoreTest : public WindowsProxyFixture {
 protected:
  // The same settings live in two places, the legacy registry values and the per-connection
  // records, so both are kept for comparison.
  struct Before {
    json values;
    WinInetProxyRecord lan;
    WinInetProxyRecord vpn;
  };

  // Captures and applies as a connect does; gives what the user had and the stored snapshot object.
  json connect() {
    const DesktopProxyCapture capture = drive(platform().captureSnapshot({kHttp, kSocks}));
    // The settings must not already be ours at this point. A test that connects again therefore
    // has to reset and set up the user's settings first.
    EXPECT_FALSE(capture.selfResidue);
    drive(platform().apply(capture.snapshot, {kHttp, kSocks}, {}));
    // The restore expects the snapshot under the "windows" member; without it the restore ends in
    // a FormatException.
    return json{{"platform", "windows"}, {"windows", capture.snapshot}};
  }

  Before current() {
    json values = json::object();
    for (auto name : kLegacyProxyValueNames) values[std::string(name)] = windows->value(std::string(name));
    // The VPN record is dereferenced unchecked, so call this only while "Office VPN" exists.
    return {values, windows->lan(), *windows->ras("Office VPN")};
  }

  void restore(const json& snapshot) {
    drive(platform().restore(snapshot, {kHttp, kSocks}));
  }

  std::string restoreFailure(const json& snapshot) {
    try {
      restore(snapshot);
    } catch (const AppException& e) {
      // The text begins with the exception's type, so one comparison checks both type and message.
      // Exceptions outside AppException are not caught and fail the test.
      return e.toString();
    }
    return "restored";
  }
};

TEST_F(WindowsProxyRestoreTest, NothingChangedGivesEverythingBackExactly) {
  userSettings();
  const Before before = current();
  const json snapshot = connect();
  // Shows that the apply really took hold; otherwise the restore would have nothing to undo and
  // the comparisons below would prove little.
  EXPECT_EQ(windows->lan().server, kOurs);
  EXPECT_EQ(drive(platform().observe()), SystemProxyObservation::healthy);

  restore(snapshot);
  const Before after = current();
  EXPECT_EQ(after.values, before.values);
  EXPECT_EQ(after.lan, before.lan);
  EXPECT_EQ(after.vpn, before.vpn);

  // A second restore finds nothing of ours left and changes nothing.
  windows->clearCalls();
  restore(snapshot);
  // rfind with position 0 can match only at the start, so both conditions together say that the
  // call begins with neither write prefix.
  for (const auto& call : windows->calls()) EXPECT_TRUE(call.rfind("write:", 0) != 0 && call.rfind("set:", 0) != 0) << call;
}

TEST_F(WindowsProxyRestoreTest, ChangesMadeDuringTheSessionAreKept) {
  struct Case {
    const char* name;
    std::function<void()> change;
    std::function<void()> check;
  };
  // The user's entries merged with ours, so that the changes below can start from a list which
  // holds both.
  const std::string bypass = mergeProxyBypass("*.corp;<local>", proxy().apiBaseUrls());
  // No case may fail the restore. A LAN moved elsewhere is kept while the VPN is still given back,
  // a deleted VPN is no error, and an unreadable RAS list does not stop the VPN named in the
  // snapshot from being restored.
  const Case cases[] = {
      {"user moved the LAN to another proxy",
       [&] { windows->setLan({std::nullopt, 3, "10.9.9.9:8080", bypass, ""}); },
       [&] {
         EXPECT_EQ(windows->lan().server, "10.9.9.9:8080");  // not written over
         // The legacy values follow the live LAN setting.
         EXPECT_EQ(windows->value("ProxyServer"), registryValue("REG_SZ", "10.9.9.9:8080"));
         EXPECT_EQ(windows->value("ProxyEnable"), registryValue("REG_DWORD", "0x1"));
         EXPECT_EQ(windows->ras("Office VPN")->server, "10.2.2.2:8080");
       }},
      {"user turned on automatic detection",
       [&] {
         auto lan = windows->lan();
         lan.flags |= kProxyTypeAutoDetect;
         windows->setLan(lan);
       },
       [&] {
         // Detection stays on as the user set it (their automatic settings win over the
         // snapshot's), with the user's own proxy bits and server.
         EXPECT_EQ(windows->lan().flags, 9u);
         EXPECT_EQ(windows->lan().server, "10.1.1.1:3128");
         EXPECT_EQ(windows->value("AutoDetect"), registryValue("REG_DWORD", "0x1"));
         EXPECT_EQ(windows->value("AutoConfigURL"), absentRegistryValue());
       }},
      {"user added a bypass entry", [&] { windows->setString("ProxyOverride", bypass + ";mine.corp"); },
       [&] {
         // Ours go, the user's stay ("<local>" is one of ours as well).
         EXPECT_EQ(windows->value("ProxyOverride"), registryValue("REG_SZ", "*.corp;mine.corp"));
         EXPECT_EQ(windows->lan().bypass, "*.corp;mine.corp");
       }},
      {"the VPN entry was deleted", [&] { windows->removeRas("Office VPN"); },
       [&] { EXPECT_EQ(windows->lan().server, "10.1.1.1:3128"); }},
      {"the RAS list cannot be read", [&] { windows->fail("enumerate"); },
       [&] { EXPECT_EQ(windows->ras("Office VPN")->server, "10.2.2.2:8080"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears removed connections and injected failures from the case before, and any proxy of ours
    // that would make the next capture report residue.
    reset();
    userSettings();
    const json snapshot = connect();
    c.change();
    EXPECT_EQ(restoreFailure(snapshot), "restored");
    c.check();
  }
}

TEST_F(WindowsProxyRestoreTest, ACaptureOverOurOwnLeftoverStoresItReleased) {
  userSettings();
  // Plants our proxy in both the legacy values and the LAN record, as a session that never
  // restored would leave it.
  windows->setDword("ProxyEnable", 1);
  windows->setString("ProxyServer", kOurs);
  windows->setLan({std::nullopt, 3, kOurs, "*.corp", ""});
  const DesktopProxyCapture capture = drive(platform().captureSnapshot({kHttp, kSocks}));
  EXPECT_TRUE(capture.selfResidue);
  EXPECT_EQ(capture.snapshot["ProxyEnable"], registryValue("REG_DWORD", "0"));
  EXPECT_EQ(capture.snapshot["ProxyServer"], absentRegistryValue());
  EXPECT_EQ(capture.snapshot["ProxyOverride"], registryValue("REG_SZ", "*.corp"));
  // Record 0 is the LAN. Its flags go from 3 to 1 and its server is emptied, so a later restore
  // can't point the user at a listener that is gone.
  EXPECT_EQ(WinInetProxyRecord::fromJson(capture.snapshot["connections"][0]),
            (WinInetProxyRecord{std::nullopt, 1, "", "*.corp", ""}));

  // Restoring it switches our leftover off and gives back nothing of ours.
  drive(platform().apply(capture.snapshot, {kHttp, kSocks}, {}));
  restore(json{{"platform", "windows"}, {"windows", capture.snapshot}});
  EXPECT_EQ(windows->value("ProxyEnable"), registryValue("REG_DWORD", "0x0"));
  EXPECT_EQ(windows->value("ProxyServer"), absentRegistryValue());
  EXPECT_EQ(windows->lan(), (WinInetProxyRecord{std::nullopt, 1, "", "*.corp", ""}));
}

TEST_F(WindowsProxyRestoreTest, UnreadableSnapshotsAreFormatFailures) {
  userSettings();
  const json snapshot = connect();
  json twoLans = snapshot;
  // The connections hold the LAN at index 0 and the VPN at index 1. Each damaged copy breaks one
  // rule: exactly one LAN, no connection twice, every record valid.
  twoLans["windows"]["connections"].push_back(twoLans["windows"]["connections"][0]);
  json noLan = snapshot;
  noLan["windows"]["connections"].erase(0);
  json twoVpns = snapshot;
  twoVpns["windows"]["connections"].push_back(twoVpns["windows"]["connections"][1]);
  json badRecord = snapshot;
  badRecord["windows"]["connections"][1]["connection"] = "";
  struct Case {
    const char* name;
    json snapshot;
    const char* error;
  };
  const Case cases[] = {
      {"two LAN records", twoLans, "FormatException: Incomplete or duplicate proxy connection snapshot"},
      {"no LAN record", noLan, "FormatException: Incomplete or duplicate proxy connection snapshot"},
      {"one VPN twice", twoVpns, "FormatException: Incomplete or duplicate proxy connection snapshot"},
      {"damaged record", badRecord, "FormatException: Invalid WinInet proxy snapshot"},
      {"no windows member", json{{"platform", "windows"}}, "FormatException: Missing Windows proxy recovery snapshot"},
      {"windows member not an object", json{{"windows", "x"}}, "FormatException: Missing Windows proxy recovery snapshot"},
  };
  // One connect serves all the cases, because each snapshot has to be refused before anything is
  // written. A write in one case would spoil the state for the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    windows->clearCalls();
    EXPECT_EQ(restoreFailure(c.snapshot), c.error);
    for (const auto& call : windows->calls()) EXPECT_TRUE(call.rfind("write:", 0) != 0 && call.rfind("set:", 0) != 0) << call;
  }
  EXPECT_EQ(windows->lan().server, kOurs);  // still ours: the record stays for the next attempt
}

TEST_F(WindowsProxyRestoreTest, AnotherProgramWritingMidRestoreStopsTheAffectedWrite) {
  struct Case {
    const char* name;
    const char* trigger;  // the call after which the other program writes
    std::function<void()> write;
    std::size_t failures;
    std::function<void()> check;
  };
  // The trigger decides which check is met: a change after a read falls into the planning, a
  // change after "write:LAN" falls between the LAN write and the legacy values. Connections that
  // are not affected are still restored.
  const Case cases[] = {
      {"ProxyServer changed while planning", "read:LAN", [&] { windows->setString("ProxyServer", "10.5.5.5:80"); }, 1,
       [&] {
         EXPECT_EQ(log.count("Legacy configuration changed during native restore planning"), 1u);
         EXPECT_EQ(windows->value("ProxyServer"), registryValue("REG_SZ", "10.5.5.5:80"));
         EXPECT_EQ(windows->lan().server, kOurs);  // the LAN entry and the legacy plan were dropped
         EXPECT_EQ(windows->ras("Office VPN")->server, "10.2.2.2:8080");
       }},
      {"VPN changed while planning", "read:Office VPN",
       [&] { windows->setRas({"Office VPN", 3, kOurs, "edited", ""}); }, 1,
       [&] {
         // The edited VPN record still names our server, so ownership alone would allow the write.
         // It is stopped because the record is no longer the one the restore was planned from.
         EXPECT_EQ(log.count("WinInet configuration changed during restore"), 1u);
         EXPECT_EQ(windows->ras("Office VPN")->bypass, "edited");
         EXPECT_EQ(windows->lan().server, "10.1.1.1:3128");
       }},
      {"legacy proxy taken over after the LAN write", "write:LAN",
       [&] {
         windows->setDword("ProxyEnable", 1);
         windows->setString("ProxyServer", "10.6.6.6:80");
       },
       1,
       [&] {
         // The LAN was already written here, so only the legacy values remain to be protected from
         // being overwritten.
         EXPECT_EQ(log.count("Legacy proxy ownership changed during restore"), 1u);
         EXPECT_EQ(windows->value("ProxyServer"), registryValue("REG_SZ", "10.6.6.6:80"));
       }},
      {"PAC URL set after the LAN write", "write:LAN", [&] { windows->setString("AutoConfigURL", "http://other/p.pac"); }, 1,
       [&] {
         // Only the automatic and bypass part is held back; the proxy part is judged separately
         // and still goes through.
         EXPECT_EQ(log.count("Legacy automatic proxy/bypass changed during restore"), 1u);
         EXPECT_EQ(windows->value("AutoConfigURL"), registryValue("REG_SZ", "http://other/p.pac"));
         EXPECT_EQ(windows->value("ProxyEnable"), registryValue("REG_DWORD", "0x0"));  // the rest was restored
       }},
      {"VPN unreadable and ProxyServer changed", "read:LAN",
       [&] {
         // Two independent causes, one for the LAN and one for the VPN, must add up to two
         // unconfirmed connections.
         windows->setString("ProxyServer", "10.5.5.5:80");
         windows->fail("read:Office VPN");
       },
       2, [] {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    userSettings();
    const json snapshot = connect();
    std::atomic<bool> fired = false;  // the hook runs on WinInet workers too
    const std::string trigger = c.trigger;
    windows->onCall([&, trigger](const std::string& call) {
      // Fires once, since the restore may make the same call again and a second write would change
      // the state under test.
      if (call == trigger && !fired) {
        fired = true;
        c.write();
      }
    });
    EXPECT_EQ(restoreFailure(snapshot),
              "StateError: WinInet restore unconfirmed for " + std::to_string(c.failures) + " connection(s)");
    // The hook refers to the loop's local variables, so it has to be removed before they go out of
    // scope and before the checks make further calls.
    windows->onCall({});
    c.check();
  }
}

}  // namespace
}  // namespace kq::test
