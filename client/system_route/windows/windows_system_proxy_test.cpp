// Registry access, capture, apply with rollback and read-back, release and observation of the
// Windows system proxy, against the in-memory Windows.
#include "client/system_route/windows/windows_system_proxy.h"

#include <gtest/gtest.h>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/errors/route_exceptions.h"
#include "client/foundation/text/strings.h"
#include "client/system_route/windows/testing/windows_proxy_fixture.h"
#include "client/system_route/windows/windows_proxy_bypass.h"

namespace kq::test {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Matches by prefix, so "set:" stands for a write to any registry value and "write:" for a write
// to any connection.
bool anyCall(const std::vector<std::string>& calls, std::initializer_list<std::string_view> prefixes) {
  for (const auto& call : calls)
    for (auto prefix : prefixes)
      if (call.rfind(prefix, 0) == 0) return true;
  return false;
}

class WindowsSystemProxyTest : public WindowsProxyFixture {
 protected:
  // The expected bypass for the legacy value and the LAN. The legacy ProxyOverride and the LAN
  // record's own bypass are joined before merging, and the user has "*.corp;<local>" in both,
  // hence the repeated text. A RAS entry merges only its own list.
  std::string appliedBypass() { return mergeProxyBypass("*.corp;<local>;*.corp;<local>", proxy().apiBaseUrls()); }

  // A session whose apply went through.
  void applied() {
    userSettings();
    // The snapshot must be taken between the user's settings and the apply, since the apply reads
    // what to write from it and not from the live settings.
    const json snapshot = storedSnapshot();
    drive(proxy().setWindowsRoute(true, snapshot));
  }
};

TEST_F(WindowsSystemProxyTest, ReadsValuesThroughTheBindingAndThroughRegExe) {
  // The same raw value is read twice, and the two expectations are separate because the binding
  // and reg.exe do not agree on every type.
  struct Case {
    const char* name;
    std::optional<RawRegistryValue> raw;
    json binding;
    json regExe;
  };
  // A DWORD with fewer than four bytes reads as 0x0 both ways. The two ways part on empty text,
  // which the binding reports as an empty REG_SZ and reg.exe as absent, and on binary data, where
  // the binding gives an empty REG_SZ while reg.exe keeps the type and the hex digits.
  const Case cases[] = {
      {"dword", RawRegistryValue{kRegDword, {1, 0, 0, 0}}, registryValue("REG_DWORD", "0x1"), registryValue("REG_DWORD", "0x1")},
      {"short dword", RawRegistryValue{kRegDword, {1, 0}}, registryValue("REG_DWORD", "0x0"), registryValue("REG_DWORD", "0x0")},
      {"text", RawRegistryValue{kRegSz, utf8ToUtf16LeWithNul("a  b")}, registryValue("REG_SZ", "a  b"), registryValue("REG_SZ", "a  b")},
      {"expand", RawRegistryValue{kRegExpandSz, utf8ToUtf16LeWithNul("%X%")}, registryValue("REG_EXPAND_SZ", "%X%"),
       registryValue("REG_EXPAND_SZ", "%X%")},
      {"empty text", RawRegistryValue{kRegSz, {}}, registryValue("REG_SZ", ""), absentRegistryValue()},
      {"binary", RawRegistryValue{kRegBinary, {0xAB}}, registryValue("REG_SZ", ""), registryValue("REG_BINARY", "AB")},
      {"missing", std::nullopt, absentRegistryValue(), absentRegistryValue()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case left the binding failing, so it is healed first; otherwise the first read
    // would go through reg.exe as well.
    windows->heal("registry");
    windows->removeValue("ProxyServer");
    if (c.raw) windows->setRaw("ProxyServer", *c.raw);
    EXPECT_EQ(drive(proxy().readInternetSettingsValue("ProxyServer")), c.binding);
    windows->fail("registry");
    EXPECT_EQ(drive(proxy().readInternetSettingsValue("ProxyServer")), c.regExe);
  }
  // The query names the whole key and not a single value, so the wanted value has to be picked out
  // of the listing that reg.exe prints.
  EXPECT_EQ(windows->regCommands().front(),
            (std::vector<std::string>{"reg", "query", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings"}));
  // One line for each of the seven cases: only the second read of a case falls back.
  EXPECT_EQ(log.count("[MirdCore] advapi32 FFI query \"ProxyServer\" failed, falling back to reg.exe: ArgumentError: "), 7u);

  windows->heal("registry");
  // A key that does not exist reads like a value that does not exist and is not treated as a
  // failure.
  windows->removeInternetSettingsKey();
  EXPECT_EQ(drive(proxy().readInternetSettingsValue("ProxyEnable")), absentRegistryValue());
}

TEST_F(WindowsSystemProxyTest, WritesValuesThroughTheBindingAndThroughRegExe) {
  drive(proxy().writeInternetSettingsValue("ProxyEnable", registryValue("REG_DWORD", "0x1")));
  EXPECT_EQ(windows->value("ProxyEnable"), registryValue("REG_DWORD", "0x1"));
  drive(proxy().writeInternetSettingsValue("ProxyServer", registryValue("REG_EXPAND_SZ", "h:1")));
  EXPECT_EQ(windows->value("ProxyServer"), registryValue("REG_EXPAND_SZ", "h:1"));
  drive(proxy().writeInternetSettingsValue("Missing", absentRegistryValue()));  // nothing to delete is fine
  EXPECT_TRUE(windows->regCommands().empty());

  // These failures hit one operation on one value, so each write below first fails in the binding
  // and then goes through reg.exe.
  windows->fail("set:ProxyEnable");
  windows->fail("delete:ProxyServer");
  // The state carries hexadecimal text while reg.exe is handed decimal: 0x1f is 1*16+15, so the
  // command below has "31".
  drive(proxy().writeInternetSettingsValue("ProxyEnable", registryValue("REG_DWORD", "0x1f")));
  EXPECT_EQ(windows->value("ProxyEnable"), registryValue("REG_DWORD", "0x1f"));
  drive(proxy().writeInternetSettingsValue("ProxyServer", absentRegistryValue()));
  EXPECT_EQ(windows->value("ProxyServer"), absentRegistryValue());
  windows->fail("delete:Missing");
  drive(proxy().writeInternetSettingsValue("Missing", absentRegistryValue()));  // read first: no reg delete
  // A type the binding does not write goes to reg.exe directly, without a failure line.
  drive(proxy().writeInternetSettingsValue("Blob", registryValue("REG_BINARY", "AB")));
  EXPECT_EQ(windows->value("Blob"), registryValue("REG_BINARY", "AB"));
  const std::string key = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  // The /f switch keeps reg.exe from asking for confirmation, which nobody could answer here.
  const std::vector<std::vector<std::string>> expected{
      {"reg", "add", key, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "31", "/f"},
      {"reg", "delete", key, "/v", "ProxyServer", "/f"},
      {"reg", "add", key, "/v", "Blob", "/t", "REG_BINARY", "/d", "AB", "/f"}};
  // The whole list is compared, so an extra command fails the test too, such as a delete for the
  // value that was already absent.
  EXPECT_EQ(windows->regCommands(), expected);
  EXPECT_EQ(log.count("advapi32 FFI write \"ProxyEnable\" failed, falling back to reg.exe: WindowsRegistryException(5)"), 1u);
  EXPECT_EQ(log.count("advapi32 FFI write \"Blob\""), 0u);

  // The binding still fails for ProxyEnable from above. With reg.exe failing as well no way is
  // left to write the value, and only then does the caller get an exception.
  windows->fail("reg");
  try {
    drive(proxy().writeInternetSettingsValue("ProxyEnable", registryValue("REG_DWORD", "1")));
    ADD_FAILURE();
  } catch (const SystemCommandFailure& e) {
    EXPECT_EQ(e.message().rfind("Write Windows proxy registry value ProxyEnable, exit=1", 0), 0u) << e.message();
  }
}

TEST_F(WindowsSystemProxyTest, CaptureKeepsEveryConnectionAndNeverOurOwnProxy) {
  // In WinInet flags 1 is a direct connection and 2 a manual proxy, so 3 means that a proxy is in
  // use. The captured LAN record drops our server and the 2, leaving flags 1, but keeps the bypass
  // list. Restoring our own address would leave the user with a dead proxy.
  userSettings();
  // Left by a crash: our proxy is still on the LAN.
  windows->setLan({std::nullopt, 3, kOurs, "*.corp", ""});
  windows->setRas({"Broken", 1, "", "", ""});
  // The entry is still enumerated but cannot be read, which marks the capture as incomplete
  // without failing it.
  windows->fail("read:Broken");
  const json values = drive(proxy().captureWindowsProxyValues(true));

  EXPECT_EQ(values["ProxyServer"], registryValue("REG_SZ", "10.1.1.1:3128"));
  EXPECT_EQ(values["connectionsIncomplete"], true);
  ASSERT_EQ(values["connections"].size(), 2u);  // the unreadable entry is left out
  EXPECT_EQ(WinInetProxyRecord::fromJson(values["connections"][0]), (WinInetProxyRecord{std::nullopt, 1, "", "*.corp", ""}));
  EXPECT_EQ(WinInetProxyRecord::fromJson(values["connections"][1]).connection, "Office VPN");
  const auto lanApplied = WinInetProxyRecord::fromJson(values["appliedConnections"][0]);
  // The applied form is prepared at capture time. For the LAN it joins the legacy ProxyOverride
  // "*.corp;<local>" with the record's own "*.corp"; the VPN entry below gets only its own
  // "*.office".
  EXPECT_EQ(lanApplied, appliedRecord(lanApplied, kHttp, mergeProxyBypass("*.corp;<local>;*.corp", proxy().apiBaseUrls())));
  EXPECT_EQ(WinInetProxyRecord::fromJson(values["appliedConnections"][1]).bypass,
            mergeProxyBypass("*.office", proxy().apiBaseUrls()));

  // When the RAS entries cannot be listed the capture still succeeds with the LAN alone, but says
  // that it is incomplete.
  windows->fail("enumerate");
  const json withoutRas = drive(proxy().captureWindowsProxyValues(true));
  EXPECT_EQ(withoutRas["connections"].size(), 1u);
  EXPECT_EQ(withoutRas["connectionsIncomplete"], true);

  // The LAN record is mandatory, so its failure ends the capture. Without connections WinInet is
  // not needed, and the five legacy values still come back.
  windows->fail("read:LAN");
  EXPECT_THROW(drive(proxy().captureWindowsProxyValues(true)), WindowsWinInetException);
  EXPECT_EQ(drive(proxy().captureWindowsProxyValues(false)).size(), 5u);
}

TEST_F(WindowsSystemProxyTest, ApplyPointsEveryConnectionAtUsAndReadsItBack) {
  applied();
  const std::string bypass = appliedBypass();
  EXPECT_EQ(windows->value("ProxyEnable"), registryValue("REG_DWORD", "0x1"));
  EXPECT_EQ(windows->value("ProxyServer"), registryValue("REG_SZ", kOurs));
  EXPECT_EQ(windows->value("ProxyOverride"), registryValue("REG_SZ", bypass));
  // The PAC URL is removed and auto-detection switched off, because either of them could send
  // clients somewhere other than the fixed proxy.
  EXPECT_EQ(windows->value("AutoConfigURL"), absentRegistryValue());
  EXPECT_EQ(windows->value("AutoDetect"), registryValue("REG_DWORD", "0x0"));
  EXPECT_EQ(windows->lan(), (WinInetProxyRecord{std::nullopt, 3, kOurs, bypass, ""}));
  EXPECT_EQ(windows->ras("Office VPN"),
            (WinInetProxyRecord{"Office VPN", 3, kOurs, mergeProxyBypass("*.office", proxy().apiBaseUrls()), ""}));
  EXPECT_EQ(proxy().appliedConnections().size(), 2u);
  EXPECT_EQ(clock.monotonicNow().time_since_epoch(), 0ms);  // read back at the first attempt
  EXPECT_EQ(drive(proxy().observeSystemProxy()), SystemProxyObservation::healthy);

  // Another program changes the proxy, or a new VPN appears: the watchdog sees it.
  windows->setString("ProxyServer", "10.9.9.9:80");
  EXPECT_EQ(drive(proxy().observeSystemProxy()), SystemProxyObservation::mismatch);
  windows->setString("ProxyServer", kOurs);
  windows->setRas({"New VPN", 1, "", "", ""});
  EXPECT_EQ(drive(proxy().observeSystemProxy()), SystemProxyObservation::mismatch);
  windows->removeRas("New VPN");
  windows->setRas({"Office VPN", 1, "", "", ""});
  EXPECT_EQ(drive(proxy().observeSystemProxy()), SystemProxyObservation::mismatch);
  // A failed read is raised and not reported as a mismatch, so the watchdog can tell "could not
  // look" from "somebody changed it".
  windows->fail("enumerate");
  EXPECT_THROW(drive(proxy().observeSystemProxy()), WindowsWinInetException);
  // Enumeration still fails here, yet the answer is unknown and not an exception: with nothing
  // applied there is nothing to compare.
  proxy().clearAppliedConnections();
  EXPECT_EQ(drive(proxy().observeSystemProxy()), SystemProxyObservation::unknown);
}

TEST_F(WindowsSystemProxyTest, ApplyWithoutAUsableSnapshotChangesNothing) {
  userSettings();
  // The LAN is the first element of both arrays, so erasing index 0 leaves only the VPN entry.
  json onlyRas = storedSnapshot();
  onlyRas["connections"].erase(0);
  json appliedWithoutLan = storedSnapshot();
  appliedWithoutLan["appliedConnections"].erase(0);
  json badApplied = storedSnapshot();
  // The flags become text instead of a number in the VPN record, not in the LAN one. A single
  // damaged record must be refused before anything is written, or the apply would stop halfway.
  badApplied["appliedConnections"][1]["flags"] = "3";
  struct Case {
    const char* name;
    std::optional<json> snapshot;
    const char* error;
  };
  const Case cases[] = {
      {"no record", std::nullopt, "StateError: Missing pre-write Windows proxy snapshot"},
      {"not an object", json::array(), "StateError: Missing pre-write Windows proxy snapshot"},
      {"no LAN", onlyRas, "StateError: Missing pre-write LAN configuration"},
      {"no applied LAN", appliedWithoutLan, "StateError: Missing pre-write LAN configuration"},
      {"damaged applied record", badApplied, "FormatException: Incomplete WinInet proxy snapshot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Arranging the case makes calls of its own; clearing them leaves only those of the apply.
    windows->clearCalls();
    try {
      drive(proxy().setWindowsRoute(true, c.snapshot));
      ADD_FAILURE();
    } catch (const AppException& e) {
      EXPECT_EQ(e.toString(), c.error);
    }
    // Reading is allowed on the way to the error; what must not appear is a registry write, a
    // delete, a WinInet write or a reg.exe command.
    EXPECT_FALSE(anyCall(windows->calls(), {"set:", "delete:", "write:", "reg"}));
  }
}

TEST_F(WindowsSystemProxyTest, AFailedRegistryWriteIsRolledBack) {
  struct Case {
    const char* name;
    bool pacBefore;
  };
  // The rollback has two forms for the PAC URL: write it back when the user had one, and leave it
  // absent when there was none, not as an empty value.
  for (const Case c : {Case{"PAC URL before", true}, Case{"no PAC URL before", false}}) {
    SCOPED_TRACE(c.name);
    userSettings();
    if (!c.pacBefore) windows->removeValue("AutoConfigURL");
    const json snapshot = storedSnapshot();
    windows->fail("set:ProxyServer");
    // Failing only the binding would let reg.exe complete the write; both have to fail for the
    // apply to break off.
    windows->fail("reg");
    const int notices = windows->notifications();
    try {
      drive(proxy().setWindowsRoute(true, snapshot));
      ADD_FAILURE();
    } catch (const SystemCommandFailure& e) {
      EXPECT_EQ(e.message().rfind("Write Windows proxy registry value ProxyServer, exit=1", 0), 0u);
    }
    EXPECT_EQ(windows->value("AutoConfigURL"),
              c.pacBefore ? registryValue("REG_SZ", "http://wpad.corp/proxy.pac") : absentRegistryValue());
    EXPECT_EQ(windows->value("AutoDetect"), registryValue("REG_DWORD", "0x1"));
    EXPECT_EQ(windows->value("ProxyServer"), registryValue("REG_SZ", "10.1.1.1:3128"));
    EXPECT_EQ(windows->value("ProxyEnable"), registryValue("REG_DWORD", "0x0"));
    // Clients are notified even though the apply failed, so that they do not hold on to values
    // that have been rolled back.
    EXPECT_GT(windows->notifications(), notices);
    EXPECT_EQ(windows->lan().server, "10.1.1.1:3128");  // WinInet never touched
    windows->heal("set:ProxyServer");
    windows->heal("reg");
  }
  EXPECT_EQ(log.count("[MirdCore] Legacy proxy DWORD write failed, rolling back: SystemCommandFailure: Write Windows proxy "
                      "registry value ProxyServer, exit=1"),
            2u);
}

TEST_F(WindowsSystemProxyTest, VerificationTriesThreeTimesThenNamesEveryMismatch) {
  struct Case {
    const char* name;
    // Run after the snapshot is taken, so the interference affects only the apply and not the
    // recorded user settings.
    std::function<void()> arrange;
    std::vector<std::string> expected;  // descriptions, in order
  };
  // The hooks switch ProxyEnable off again during the apply, so every read-back finds 0. In the
  // second case the failed LAN write does not end the apply at once: it is carried into the
  // verification and named first, ahead of the mismatches.
  const Case cases[] = {
      {"another program switches the proxy off",
       [&] { windows->onCall([&](const std::string& call) { if (call == "write:LAN") windows->setDword("ProxyEnable", 0); }); },
       {"ProxyEnable=0 (expected 1)"}},
      {"and the WinInet write failed",
       [&] {
         windows->fail("write:LAN");
         windows->onCall([&](const std::string& call) { if (call == "set:ProxyEnable") windows->setDword("ProxyEnable", 0); });
       },
       {"WinInet per-connection write failed (InternetSetOptionW(INTERNET_OPTION_PER_CONNECTION_OPTION) returned FALSE)",
        "ProxyEnable=0 (expected 1)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    userSettings();
    const json snapshot = storedSnapshot();
    c.arrange();
    const auto before = clock.monotonicNow();
    try {
      drive(proxy().setWindowsRoute(true, snapshot));
      ADD_FAILURE();
    } catch (const StateError& e) {
      std::string joined;
      for (const auto& d : c.expected) joined += (joined.empty() ? "" : "; ") + d;
      // The compared prefix runs on past the joined list to the next sentence, so an additional
      // mismatch would also fail the test.
      EXPECT_EQ(e.message().rfind("Windows proxy verify mismatch after apply: " + joined + ". The proxy registry", 0), 0u)
          << e.message();
    }
    // The wait lies between attempts and not after the last one: three attempts give 2 * 120 = 240
    // ms, not 360.
    EXPECT_EQ(clock.monotonicNow() - before, 240ms);  // two waits of 120 ms
    // The hook must go before the next round, or it would interfere with that case's preparation.
    windows->onCall({});
    windows->heal("write:LAN");
  }
}

TEST_F(WindowsSystemProxyTest, VerificationComparesEachValue) {
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string expectedServer;
    // Part of the error text that the change must cause; none when the verification has to pass
    // despite the change.
    std::optional<std::string> mismatch;
  };
  // The server is compared without regard to letter case, the bypass list exactly. AutoDetect is
  // judged by its value, so the text "0x0" passes although the apply writes a DWORD. A connection
  // that cannot be read counts as a mismatch and carries its reason.
  const Case cases[] = {
      {"as applied", [] {}, kOurs, std::nullopt},
      {"AutoDetect 0x0", [&] { windows->setString("AutoDetect", "0x0"); }, kOurs, std::nullopt},
      {"server differs only in letter case", [&] { windows->setString("ProxyServer", "LOCALHOST:21081"); },
       "localhost:21081", std::nullopt},
      {"bypass differs only in letter case",
       [&] { windows->setString("ProxyOverride", toUpperAscii(appliedBypass())); }, kOurs, "ProxyOverride=\""},
      {"AutoDetect 1", [&] { windows->setDword("AutoDetect", 1); }, kOurs, "AutoDetect=1 (expected 0)"},
      {"PAC URL set", [&] { windows->setString("AutoConfigURL", "http://x"); }, kOurs,
       "AutoConfigURL still set (\"http://x\")"},
      {"server gone", [&] { windows->removeValue("ProxyServer"); }, kOurs,
       "ProxyServer=\"\" (expected \"127.0.0.1:21081\")"},
      {"WinInet LAN differs", [&] { windows->setLan({std::nullopt, 1, "", "", ""}); }, kOurs,
       "WinInet connection configuration differs"},
      {"WinInet unreadable", [&] { windows->fail("read:Office VPN"); }, kOurs,
       "WinInet connection configuration unreadable (WinInet proxy read failed: 87)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Applying afresh for each case overwrites what the previous case changed.
    applied();
    c.change();
    try {
      drive(proxy().verifyWindowsProxyApplied(appliedBypass(), c.expectedServer, std::nullopt));
      EXPECT_FALSE(c.mismatch);
    } catch (const StateError& e) {
      ASSERT_TRUE(c.mismatch) << e.message();
      EXPECT_NE(e.message().find(*c.mismatch), std::string::npos) << e.message();
    }
    windows->heal("read:Office VPN");
  }
  // The last case left the registry values as applied, so this error comes purely from the missing
  // expectation: verification refuses to pass when it has no connections to compare.
  proxy().clearAppliedConnections();
  try {
    drive(proxy().verifyWindowsProxyApplied(appliedBypass(), kOurs, std::nullopt));
    ADD_FAILURE();
  } catch (const StateError& e) {
    EXPECT_EQ(e.message(), "No WinInet expectation for the active session");
  }
}

TEST_F(WindowsSystemProxyTest, ARasEntryThatCouldNotBeAppliedFailsTheApply) {
  struct Case {
    const char* name;
    bool failRasWrite;
    bool incompleteCapture;
    const char* error;
  };
  // A failed RAS write is not raised directly but shows up as a difference at read-back. An entry
  // left unread at capture cannot be compared at all, so the apply reports a partial result even
  // though all it wrote was verified.
  const Case cases[] = {
      {"RAS write fails", true, false, "Windows proxy verify mismatch after apply: WinInet connection configuration differs."},
      {"RAS unread at capture", false, true, "System proxy applied partially; some RAS profiles could not be verified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    userSettings();
    json snapshot = storedSnapshot();
    if (c.incompleteCapture) snapshot["connectionsIncomplete"] = true;
    if (c.failRasWrite) windows->fail("write:Office VPN");
    try {
      drive(proxy().setWindowsRoute(true, snapshot));
      ADD_FAILURE();
    } catch (const StateError& e) {
      EXPECT_EQ(e.message().rfind(c.error, 0), 0u) << e.message();
    }
    EXPECT_EQ(windows->lan().server, kOurs);  // the LAN stays applied; the disconnect restores it
    // Both causes set the flag: a snapshot that was already incomplete, and a write that failed
    // during this apply.
    EXPECT_TRUE(proxy().connectionsIncomplete());
    windows->heal("write:Office VPN");
  }
}

TEST_F(WindowsSystemProxyTest, ReleaseSwitchesOffOnlyWhatIsStillOurs) {
  const ConnectionBlob ownedBlob = [] {
    ConnectionBlob blob(16, 0);
    blob[8] = 3;
    const std::string server = "127.0.0.1:21081";
    blob[12] = static_cast<std::uint8_t>(server.size());
    blob.insert(blob.end(), server.begin(), server.end());
    return blob;
  }();
  struct Case {
    const char* name;
    std::optional<std::uint32_t> enable;
    std::string server;
    bool blob;
    bool result;
    const char* logLine;
    json enableAfter;
    json serverAfter;
  };
  // The result is true only if the proxy was both ours and on. A server of ours left behind while
  // off is deleted but returns false, and an absent ProxyEnable counts as off. The last case shows
  // that localhost with the SOCKS port is recognised as ours too.
  const Case cases[] = {
      {"another program's proxy", 1, "10.0.0.1:3128", false, false, "proxy_restore_skipped_foreign platform=windows",
       registryValue("REG_DWORD", "0x1"), registryValue("REG_SZ", "10.0.0.1:3128")},
      {"our server left while off", 0, kOurs, false, false, "proxy_inert_owned_server_cleared platform=windows",
       registryValue("REG_DWORD", "0x0"), absentRegistryValue()},
      // The released WinInet LAN setting writes an empty ProxyServer back, as WinInet does.
      {"ours and on", 1, kOurs, true, true, "DefaultConnectionSettings still advertised our proxy after disable",
       registryValue("REG_DWORD", "0x0"), registryValue("REG_SZ", "")},
      {"ours, no ProxyEnable", std::nullopt, "localhost:21080", false, false, "proxy_inert_owned_server_cleared",
       absentRegistryValue(), absentRegistryValue()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    windows->removeValue("ProxyEnable");
    if (c.enable) windows->setDword("ProxyEnable", *c.enable);
    windows->setString("ProxyServer", c.server);
    // The LAN record agrees with the legacy value: flags 3 when the proxy is on, 1 when it is off
    // or ProxyEnable is absent.
    windows->setLan({std::nullopt, c.enable == 1u ? 3u : 1u, c.server, "", ""});
    if (c.blob) windows->setBlob("DefaultConnectionSettings", ownedBlob);
    windows->clearCalls();
    // Counted beforehand because two cases look for the same inert-server line, so only the
    // increase shows that this case logged it.
    const std::size_t lines = log.count(c.logLine);
    EXPECT_EQ(drive(proxy().releaseOwnedWindowsProxy(kHttp, kSocks)), c.result);
    EXPECT_EQ(log.count(c.logLine), lines + 1);
    EXPECT_EQ(windows->value("ProxyEnable"), c.enableAfter);
    EXPECT_EQ(windows->value("ProxyServer"), c.serverAfter);
    if (c.result) {
      EXPECT_EQ(windows->lan(), (WinInetProxyRecord{std::nullopt, 1, "", "", ""}));
    } else {
      // Deleting an inert ProxyServer is allowed here, but the connections and the switch itself
      // must be left alone.
      EXPECT_FALSE(anyCall(windows->calls(), {"write:", "set:ProxyEnable"}));
    }
  }
  // The blob value is still there after the release; what counts is that it no longer names one of
  // our ports.
  EXPECT_FALSE(connectionBlobTargetsOwnedPort(*windows->blob("DefaultConnectionSettings"), kHttp, kSocks));

  windows->clearCalls();
  EXPECT_FALSE(drive(proxy().releaseOwnedWindowsProxy(std::nullopt, kSocks)));
  EXPECT_TRUE(windows->calls().empty());
}

TEST_F(WindowsSystemProxyTest, ReleaseFallsBackAndVerifies) {
  windows->setDword("ProxyEnable", 1);
  windows->setString("ProxyServer", kOurs);
  windows->setLan({std::nullopt, 3, kOurs, "", ""});
  // The release is still reported as done, because ProxyEnable has been switched off in the
  // registry; the WinInet failure is only logged.
  windows->fail("write:LAN");
  EXPECT_TRUE(drive(proxy().releaseOwnedWindowsProxy(kHttp, kSocks)));
  EXPECT_EQ(log.count("[MirdCore] WinInet proxy disable failed, falling back to registry refresh only: "
                      "WindowsWinInetWriteException: InternetSetOptionW"),
            1u);
  EXPECT_EQ(windows->value("ProxyEnable"), registryValue("REG_DWORD", "0x0"));

  // A blob that cannot be cleared keeps advertising us: the release is not confirmed.
  ConnectionBlob blob(16, 0);
  blob[8] = 3;
  // The IPv6 loopback address with the SOCKS port counts as ours as well; the text is 11
  // characters long.
  const std::string server = "[::1]:21080";
  blob[12] = static_cast<std::uint8_t>(server.size());
  blob.insert(blob.end(), server.begin(), server.end());
  windows->setBlob("SavedLegacySettings", blob);
  windows->fail("set:SavedLegacySettings");
  try {
    // The legacy proxy is already off from the first release, so this call shows that the blobs
    // are examined regardless of ProxyEnable.
    drive(proxy().releaseOwnedWindowsProxy(kHttp, kSocks));
    ADD_FAILURE();
  } catch (const StateError& e) {
    EXPECT_EQ(e.message(), "Windows SavedLegacySettings still advertises our proxy after disable \xE2\x80\x94 browsers "
                           "would keep dialling a port we no longer serve");
  }
  // Failing to clear the blob is only logged; it is the verification afterwards that turns it into
  // an error.
  EXPECT_EQ(log.count("[MirdCore] Windows SavedLegacySettings proxy clear failed: WindowsRegistryException(5)"), 1u);
}

TEST_F(WindowsSystemProxyTest, NoticeFailuresAreLoggedNeverRaised) {
  // Only the notice fails, after the record has been written, so the write counts as a success and
  // leaves just a log line.
  windows->fail("notify");
  drive(proxy().writeWinInetConnection({std::nullopt, 1, "", "", ""}));
  EXPECT_EQ(log.count("[MirdCore] WinInet proxy written; change notification failed."), 1u);

  windows->fail("wininet");
  drive(proxy().refreshWinInetClients());
  EXPECT_EQ(log.count("[MirdCore] WinInet change notification failed: wininet.dll could not be loaded. The proxy registry "
                      "values are written"),
            1u);
  // The exact list has a single entry: the refresh is journalled, the failed notice of the
  // connection write above is not.
  EXPECT_EQ(journal, (std::vector<std::pair<std::string, std::string>>{
                         {"proxy-refresh", "WinInet change notification failed: wininet.dll could not be loaded"}}));
  // The same failure is raised when it hits the write itself, since the setting is then not in
  // place and the caller has to know.
  try {
    drive(proxy().writeWinInetConnection({std::nullopt, 1, "", "", ""}));
    ADD_FAILURE();
  } catch (const WindowsWinInetWriteException& e) {
    EXPECT_EQ(e.message(), "wininet.dll could not be loaded");
  }
}

}  // namespace
}  // namespace kq::test
