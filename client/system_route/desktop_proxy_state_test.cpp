/*
 * Drives DesktopProxyState against a scripted platform and a preferences file in a temporary
 * folder, so no real desktop setting is touched. The fixture hands one ScriptedPlatform to the
 * state through makeState; tests set its flags, run a coroutine to its end with waitFor, then
 * compare the recorded calls, the keys still stored and the logged lines. The long table covers
 * how recovery picks between restoring a snapshot, releasing by port and keeping the record after
 * a failure. The last test puts DesktopSystemProxyOps on top and runs two connects and two
 * recoveries over the same stored record.
 */
#include "client/system_route/desktop_proxy_state.h"

#include <variant>

#include <gtest/gtest.h>

#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/system_route/desktop_system_proxy_ops.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/log_capture.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using nlohmann::ordered_json;


// A platform that records what the record asked of it.
class ScriptedPlatform : public DesktopProxyPlatform {
 public:
  explicit ScriptedPlatform(std::string name = "linux", std::string display = "Linux")
      : name_(std::move(name)), display_(std::move(display)) {}
  std::string name() const override { return name_; }
  std::string displayName() const override { return display_; }
  QCoro::Task<DesktopProxyCapture> captureSnapshot(LocalProxyListeners l) override {
    // The call is recorded before the failure is thrown, so a test can tell a read that failed
    // from a read that was never tried.
    calls.push_back("capture " + std::to_string(l.httpPort));
    if (failCapture) throw SystemProxyException("read failed");
    co_return DesktopProxyCapture{ordered_json{{"gnome", {{"mode", "'none'"}}}}, selfResidue};
  }
  QCoro::Task<void> apply(std::optional<ordered_json> stored, LocalProxyListeners, ApplyCancellation) override {
    // Only the stored snapshot goes into the text, not the listeners; "apply none" marks an apply
    // without a stored snapshot.
    calls.push_back(stored ? "apply " + stored->dump() : "apply none");
    co_return;
  }
  QCoro::Task<bool> releaseOwned(LocalProxyListeners owned) override {
    calls.push_back("release " + std::to_string(owned.httpPort) + "/" + std::to_string(owned.socksPort));
    if (failRelease) throw SystemProxyException("release failed");
    // The answer is scripted apart from the call, so a row can check that recovery's own result
    // does not simply repeat it.
    co_return releaseFinds;
  }
  QCoro::Task<void> restore(const ordered_json& snapshot, LocalProxyListeners owner) override {
    // A snapshot without a "platform" member is recorded as "?". With owner ports 3000 and 3001
    // the entry reads "restore linux 3000/3001" or "restore ? 3000/3001".
    calls.push_back("restore " + snapshot.value("platform", "?") + " " + std::to_string(owner.httpPort) + "/" +
                    std::to_string(owner.socksPort));
    // The two failures differ in type because recovery treats them differently: after this
    // StateError the stored keys stay, while a FormatException on a legacy snapshot leads to a
    // release by the owner's port.
    if (failRestore) throw StateError("Linux proxy restore unconfirmed for 1 desktop(s)");
    if (restoreFormatFailure) throw FormatException("unreadable snapshot");
    co_return;
  }
  QCoro::Task<SystemProxyObservation> observe() override { co_return SystemProxyObservation::healthy; }
  void clearApplied() override { calls.push_back("clear"); }

  // Calls in the order they arrived. Tests compare the whole list, so an extra or missing call
  // fails as well as a wrong one.
  std::vector<std::string> calls;
  bool failCapture = false, failRelease = false, failRestore = false, restoreFormatFailure = false;
  bool selfResidue = false, releaseFinds = false;

 private:
  std::string name_, display_;
};

struct Journal {
  std::vector<std::string> lines;
};

class DesktopProxyStateTest : public ::testing::Test {
 protected:
  // prefs takes its path from dir, so dir has to stay declared before prefs: members are
  // initialised in declaration order, whatever this list says.
  DesktopProxyStateTest() : prefs(dir.file("prefs.json")) {}

  // The state receives the pointer that platform holds at this moment. Replacing platform later
  // has no effect on a state already made, but changing flags on the same object does. The journal
  // callback captures the fixture, so the state must not outlive it.
  DesktopProxyState makeState(std::map<std::string, std::shared_ptr<DesktopProxyPlatform>> others = {}) {
    DesktopProxyStateConfig config;
    config.preferences = &prefs;
    config.platform = platform;
    config.otherPlatforms = std::move(others);
    config.journal = [this](const std::string& tag, const std::string& message) {
      journal.lines.push_back(tag + ": " + message);
    };
    config.clock = &clock;
    return DesktopProxyState(std::move(config));
  }
  // Reports the keys in a fixed order, record, owner, legacy snapshot, so expected lists must
  // follow that order too.
  std::vector<std::string> storedKeys() const {
    std::vector<std::string> keys;
    for (const char* key : {DesktopProxyState::kStateKey, DesktopProxyState::kOwnerKey,
                            DesktopProxyState::kLegacySnapshotKey})
      if (prefs.contains(key)) keys.emplace_back(key);
    return keys;
  }

  test::TempDir dir;
  PreferencesStore prefs;
  test::FakeClock clock;
  std::shared_ptr<ScriptedPlatform> platform = std::make_shared<ScriptedPlatform>();
  Journal journal;
  test::LogCapture log;
  // The ports passed as the running listeners. They differ from the 3000/3001 of the stored
  // owners, so a recorded call shows which source its ports came from.
  const LocalProxyListeners current{21081, 21080};
};

TEST_F(DesktopProxyStateTest, CaptureWritesTheRecordOnceAndNeverReplacesIt) {
  DesktopProxyState state = makeState();
  test::waitFor(state.capture({3000, 3001}));
  // The raw text is kept for the later comparison. A second capture that rewrote the record would
  // store port 4000 and change it.
  const std::string first = prefs.getString(DesktopProxyState::kStateKey).value();
  const ordered_json record = ordered_json::parse(first);
  EXPECT_EQ(record["schema"], 2);
  EXPECT_EQ(record["owner"]["platform"], "linux");
  EXPECT_EQ(record["owner"]["httpPort"], 3000);
  EXPECT_EQ(record["owner"]["socksPort"], 3001);
  // The platform's snapshot is stored under the platform's own name beside a "platform" member.
  // Comparing the dump also fixes the member order, which ordered_json keeps as inserted.
  EXPECT_EQ(record["snapshot"].dump(), R"({"platform":"linux","linux":{"gnome":{"mode":"'none'"}}})");
  std::vector<std::string> order;
  // Member order is part of the stored format checked here; savedAt is checked for its presence
  // and place, not its value.
  for (const auto& [key, value] : record["owner"].items()) order.push_back(key);
  EXPECT_EQ(order, (std::vector<std::string>{"platform", "httpPort", "socksPort", "savedAt"}));

  // Other ports on purpose: neither the stored text nor the platform's call list may show 4000.
  test::waitFor(state.capture({4000, 4001}));
  EXPECT_EQ(prefs.getString(DesktopProxyState::kStateKey).value(), first);
  EXPECT_EQ(platform->calls, (std::vector<std::string>{"capture 3000"}));
  // Reading back strips the wrapper: the result is what captureSnapshot returned, without
  // "platform" and the "linux" level.
  EXPECT_EQ(state.readStoredSnapshot()->dump(), R"({"gnome":{"mode":"'none'"}})");

  // The legacy owner is written only without a record.
  state.writeLegacyProxyOwner({3000, 3001});
  EXPECT_FALSE(prefs.contains(DesktopProxyState::kOwnerKey));
}

TEST_F(DesktopProxyStateTest, CaptureIsSkippedBesideALegacyOwnerAndWritesNothingWhenTheReadFails) {
  DesktopProxyState state = makeState();
  // The flag stays set for the whole test, so a second read further down would throw as well as
  // add a call.
  platform->failCapture = true;
  EXPECT_THROW(test::waitFor(state.capture(current)), SystemProxyException);
  // The platform is read before anything is stored, so a failed read leaves no half-written record
  // that a later recovery would act on.
  EXPECT_TRUE(storedKeys().empty());
  EXPECT_FALSE(state.readStoredSnapshot());

  state.writeLegacyProxyOwner(current);
  EXPECT_EQ(ordered_json::parse(*prefs.getString(DesktopProxyState::kOwnerKey))["httpPort"], 21081);
  test::waitFor(state.capture(current));  // skipped: no second read
  EXPECT_EQ(platform->calls, (std::vector<std::string>{"capture 21081"}));
  EXPECT_FALSE(prefs.contains(DesktopProxyState::kStateKey));
}

TEST_F(DesktopProxyStateTest, CaptureLogsSelfResidue) {
  platform->selfResidue = true;
  DesktopProxyState state = makeState();
  test::waitFor(state.capture(current));
  // An exact count: the residue flag that comes back with the snapshot yields one line, carrying
  // the HTTP port.
  EXPECT_EQ(log.count("[MirdCore] proxy_capture_self_residue port=21081"), 1u);
}

// The local zone varies between machines, so the date and hour are not compared; only the length,
// the fraction and the missing "Z" are.
TEST_F(DesktopProxyStateTest, SavedAtIsLocalTimeWithMillisecondsAndMicrosecondsOnlyWhenSet) {
  const auto base = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  const std::string whole = formatProxySavedAt(base + std::chrono::milliseconds(123));
  // Date and time down to the second take 19 characters and ".123" takes 4, which makes 23. The
  // check is fatal because substr(19) throws on a text shorter than 19.
  ASSERT_EQ(whole.size(), 23u) << whole;
  EXPECT_EQ(whole.substr(19), ".123");
  EXPECT_EQ(whole.find('Z'), std::string::npos);
  // 123456 microseconds do not fit whole milliseconds, so six digits appear; a whole second still
  // shows three, ".000".
  EXPECT_EQ(formatProxySavedAt(base + std::chrono::microseconds(123'456)).substr(19), ".123456");
  EXPECT_EQ(formatProxySavedAt(base).substr(19), ".000");
}

TEST_F(DesktopProxyStateTest, ParseProxyOwnerChecksPlatformAndPorts) {
  DesktopProxyState state = makeState();
  // Ports may be numbers or decimal text. 0, 70000, 21081.5, the text "port" and a missing port
  // give the port error, while a wrong or missing platform, or an owner that is no object, gives
  // the missing owner error.
  const struct {
    const char* owner;
    const char* failure;  // null: accepted as 21081/21080
  } cases[] = {
      {R"({"platform":"linux","httpPort":21081,"socksPort":21080})", nullptr},
      {R"({"platform":"linux","httpPort":"21081","socksPort":"21080"})", nullptr},
      {R"({"platform":"windows","httpPort":21081,"socksPort":21080})", "Missing Linux proxy recovery owner"},
      {R"({"httpPort":21081,"socksPort":21080})", "Missing Linux proxy recovery owner"},
      {R"([1,2])", "Missing Linux proxy recovery owner"},
      {R"({"platform":"linux","httpPort":0,"socksPort":21080})", "Invalid Linux proxy recovery owner port"},
      {R"({"platform":"linux","httpPort":21081,"socksPort":70000})", "Invalid Linux proxy recovery owner port"},
      {R"({"platform":"linux","httpPort":"port","socksPort":21080})", "Invalid Linux proxy recovery owner port"},
      {R"({"platform":"linux","httpPort":21081.5,"socksPort":21080})", "Invalid Linux proxy recovery owner port"},
      {R"({"platform":"linux","httpPort":21081})", "Invalid Linux proxy recovery owner port"},
  };
  for (const auto& c : cases) {
    const ordered_json owner = ordered_json::parse(c.owner);
    if (!c.failure) {
      const LocalProxyListeners ports = state.parseProxyOwner(owner);
      EXPECT_EQ(ports.httpPort, 21081) << c.owner;
      EXPECT_EQ(ports.socksPort, 21080) << c.owner;
      continue;
    }
    try {
      state.parseProxyOwner(owner);
      // Reached only when a bad owner was accepted. An exception of another type is not caught
      // below and fails the test as well.
      ADD_FAILURE() << c.owner;
    } catch (const FormatException& e) {
      EXPECT_EQ(e.message(), c.failure) << c.owner;
    }
  }
}

const std::string kOwner = R"({"platform":"linux","httpPort":3000,"socksPort":3001,"savedAt":"x"})";
const std::string kLinuxSnapshot = R"({"platform":"linux","linux":{"gnome":{"mode":"'none'"}}})";

// Joins raw JSON text instead of building values, so a row can pass "null" or an odd owner exactly
// as it would be stored.
std::string composite(const std::string& owner, const std::string& snapshot) {
  return R"({"schema":2,"owner":)" + owner + R"(,"snapshot":)" + snapshot + "}";
}

// Each row fills the three keys, runs recover once and states the result, the platform calls, the
// keys left and the log lines. In the rows that release by an owner, the call is "release
// 3000/21080": the HTTP port comes from the owner, the SOCKS port from the current listeners. The
// result is not the platform's answer: the legacy owner rows expect true though releaseFinds is
// false, and the orphan snapshot row expects false though it is true.
TEST_F(DesktopProxyStateTest, RecoveryDecidesFromWhatIsStored) {
  const struct Case {
    const char* name;
    std::optional<std::string> state, owner, legacy;
    // The rows set these four by position, so a new flag in between would silently shift the
    // meaning of the existing rows.
    bool failRelease = false, failRestore = false, releaseFinds = false, restoreFormatFailure = false;
    // Outcome: true/false, or the failure text.
    std::variant<bool, std::string> result;
    std::vector<std::string> calls;
    // After a failure the keys are expected to remain, so a later start can try again; rows that
    // finish recovery expect an empty list.
    std::vector<std::string> keysLeft;
    // Fragments that must appear in some new log line. Further lines that a row does not name go
    // unnoticed.
    std::vector<std::string> logs;
    bool journalled = false;
  } cases[] = {
      {"composite snapshot restored with the owner's ports", composite(kOwner, kLinuxSnapshot), {}, {},
       false, false, false, false, true, {"restore linux 3000/3001"}, {}, {}},
      {"composite with owner only releases by its port", composite(kOwner, "null"), {}, {},
       false, false, false, false, true, {"release 3000/21080"}, {}, {}},
      {"composite array is released by the current port and removed", std::string("[1]"), {}, std::string("{}"),
       false, false, false, false, false, {"release 21081/21080"}, {}, {"[MirdCore] Corrupt composite proxy state: "}, true},
      {"composite that is no JSON", std::string("{oops"), {}, {},
       false, false, false, false, false, {"release 21081/21080"}, {}, {"[MirdCore] Corrupt composite proxy state: "}, true},
      {"corrupt composite whose release fails stays", std::string("[1]"), {}, {},
       true, false, false, false, std::string("release failed"), {"release 21081/21080"}, {DesktopProxyState::kStateKey},
       {"[MirdCore] Safe proxy disable after corrupt composite state failed; keeping recovery debt: "}, true},
      {"composite with neither snapshot nor owner stays", std::string(R"({"schema":2})"), {}, {},
       false, false, false, false, std::string("Composite proxy state has neither snapshot nor owner"), {},
       {DesktopProxyState::kStateKey}, {"[MirdCore] Composite proxy recovery failed: "}},
      {"composite whose restore fails stays", composite(kOwner, kLinuxSnapshot), std::string(kOwner), {},
       false, true, false, false, std::string("Linux proxy restore unconfirmed for 1 desktop(s)"), {"restore linux 3000/3001"},
       {DesktopProxyState::kStateKey, DesktopProxyState::kOwnerKey}, {"[MirdCore] Composite proxy recovery failed: "}},
      {"composite with a windows owner stays",
       composite(R"({"platform":"windows","httpPort":3000,"socksPort":3001})", kLinuxSnapshot), {}, {},
       false, false, false, false, std::string("Missing Linux proxy recovery owner"), {}, {DesktopProxyState::kStateKey}, {}},
      {"composite with owner port 70000 stays",
       composite(R"({"platform":"linux","httpPort":70000,"socksPort":3001})", kLinuxSnapshot), {}, {},
       false, false, false, false, std::string("Invalid Linux proxy recovery owner port"), {}, {DesktopProxyState::kStateKey}, {}},
      {"windows snapshot without a windows restore stays",
       composite(kOwner, R"({"platform":"windows","windows":{}})"), {}, {},
       false, false, false, false, std::string("No windows proxy restore in this build"), {}, {DesktopProxyState::kStateKey}, {}},
      {"linux snapshot without its member stays", composite(kOwner, R"({"platform":"linux"})"), {}, {},
       false, false, false, false, std::string("Missing Linux proxy recovery snapshot"), {}, {DesktopProxyState::kStateKey}, {}},
      {"snapshot of an unknown platform is dropped", composite(kOwner, R"({"platform":"beos"})"), {}, {},
       false, false, false, false, true, {}, {}, {}},
      {"nothing stored releases by the current port", {}, {}, {},
       false, false, false, false, false, {"release 21081/21080"}, {}, {}},
      {"orphan legacy snapshot is removed", {}, {}, std::string("{}"),
       false, false, true, false, false, {"release 21081/21080"}, {},
       {"[MirdCore] Orphan legacy snapshot without owner, clearing",
        "[MirdCore] proxy_orphan_disabled_by_port platform=linux"}},
      {"legacy owner alone releases by its port", {}, kOwner, {},
       false, false, false, false, true, {"release 3000/21080"}, {}, {}},
      {"legacy owner with text port", {}, std::string(R"({"platform":"linux","httpPort":"3000","socksPort":1})"), {},
       false, false, false, false, true, {"release 3000/21080"}, {}, {}},
      {"legacy owner with port 0 stays", {}, std::string(R"({"platform":"linux","httpPort":0,"socksPort":1})"),
       std::string("{}"), false, false, false, false, std::string("Invalid Linux proxy recovery owner port"), {},
       {DesktopProxyState::kOwnerKey, DesktopProxyState::kLegacySnapshotKey}, {}},
      {"legacy owner with a snapshot that is no JSON", {}, kOwner, std::string("{oops"),
       false, false, false, false, true, {"release 3000/21080"}, {},
       {"[MirdCore] Corrupt legacy proxy snapshot: "}},
      {"legacy owner with a snapshot that is no object", {}, kOwner, std::string("[]"),
       false, false, false, false, true, {"release 3000/21080"}, {}, {}},
      {"legacy snapshot restored", {}, kOwner, kLinuxSnapshot,
       false, false, false, false, true, {"restore linux 3000/3001"}, {}, {}},
      {"legacy snapshot the restore cannot read falls back to the owner's port", {}, kOwner, kLinuxSnapshot,
       false, false, false, true, true, {"restore linux 3000/3001", "release 3000/21080"}, {},
       {"; disabling the owned proxy instead"}},
      {"legacy snapshot whose restore fails stays", {}, kOwner, kLinuxSnapshot,
       false, true, false, false, std::string("Linux proxy restore unconfirmed for 1 desktop(s)"), {"restore linux 3000/3001"},
       {DesktopProxyState::kOwnerKey, DesktopProxyState::kLegacySnapshotKey}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one preferences store, so what a failed row left behind must go before the
    // next one is set up.
    for (const char* key : {DesktopProxyState::kStateKey, DesktopProxyState::kOwnerKey, DesktopProxyState::kLegacySnapshotKey})
      prefs.remove(key);
    if (c.state) prefs.setString(DesktopProxyState::kStateKey, *c.state);
    if (c.owner) prefs.setString(DesktopProxyState::kOwnerKey, *c.owner);
    if (c.legacy) prefs.setString(DesktopProxyState::kLegacySnapshotKey, *c.legacy);
    // A new platform gives the row an empty call list and default flags. It has to be in place
    // before makeState below copies the pointer.
    platform = std::make_shared<ScriptedPlatform>();
    platform->failRelease = c.failRelease;
    platform->failRestore = c.failRestore;
    platform->releaseFinds = c.releaseFinds;
    platform->restoreFormatFailure = c.restoreFormatFailure;
    journal.lines.clear();
    // The log capture runs on over the whole table, so the search below starts here; otherwise a
    // line from an earlier row could satisfy this one.
    const std::size_t logBefore = log.lines().size();
    DesktopProxyState state = makeState();

    try {
      const bool found = test::waitFor(state.recover(current));
      // Checked before std::get, whose bad_variant_access would land in the catch below and look
      // like a failure of recover. Being fatal, it also ends the remaining rows.
      ASSERT_TRUE(std::holds_alternative<bool>(c.result));
      EXPECT_EQ(found, std::get<bool>(c.result));
    } catch (const std::exception& e) {
      ASSERT_TRUE(std::holds_alternative<std::string>(c.result)) << e.what();
      // Searched as a part of the text, so words added around the expected message do not matter.
      EXPECT_NE(errorText(e).find(std::get<std::string>(c.result)), std::string::npos) << errorText(e);
    }
    // Runs after success and failure alike, so failing rows also prove what was called and what
    // was kept.
    EXPECT_EQ(platform->calls, c.calls);
    EXPECT_EQ(storedKeys(), c.keysLeft);
    for (const auto& line : c.logs) {
      bool seen = false;
      for (std::size_t i = logBefore; i < log.lines().size(); ++i) seen |= log.lines()[i].find(line) != std::string::npos;
      EXPECT_TRUE(seen) << line;
    }
    // Rows that expect no entry check that the journal is empty. The check is fatal because
    // lines[0] below needs an entry.
    ASSERT_EQ(journal.lines.size(), c.journalled ? 1u : 0u);
    if (c.journalled) {
      // rfind with start 0 can match only at the front, so 0 means the line begins with this text.
      // The parser's own wording after it is left open.
      EXPECT_EQ(journal.lines[0].rfind("desktop-proxy-recovery: composite desktop proxy state unreadable: ", 0), 0u);
    }
  }
}

TEST_F(DesktopProxyStateTest, AValueOfAnotherTypeUnderTheRecordKeyIsAnUnreadableRecord) {
  // The key exists but holds no string. The outcome equals that of a corrupt record: release by
  // the current ports, remove the key, return false.
  prefs.setInt(DesktopProxyState::kStateKey, 7);
  DesktopProxyState state = makeState();
  EXPECT_FALSE(test::waitFor(state.recover(current)));
  EXPECT_EQ(platform->calls, (std::vector<std::string>{"release 21081/21080"}));
  EXPECT_TRUE(storedKeys().empty());
}

TEST_F(DesktopProxyStateTest, WindowsSnapshotsGoToTheWindowsRestoreWhenOneIsBuilt) {
  auto windows = std::make_shared<ScriptedPlatform>("windows", "Windows");
  DesktopProxyState state = makeState({{"windows", windows}});
  const ordered_json owner = ordered_json::parse(R"({"platform":"windows","httpPort":3000,"socksPort":3001})");
  test::waitFor(state.restoreSnapshot(ordered_json::parse(R"({"windows":{}})"), owner));
  // The snapshot names no platform, hence the "?", yet it reaches the Windows restore with the
  // owner's ports.
  EXPECT_EQ(windows->calls, (std::vector<std::string>{"restore ? 3000/3001"}));
  try {
    // An array under "windows" counts as a missing snapshot, with the platform's display name in
    // the message.
    test::waitFor(state.restoreSnapshot(ordered_json::parse(R"({"platform":"windows","windows":[]})"), owner));
    ADD_FAILURE();
  } catch (const FormatException& e) {
    EXPECT_EQ(e.message(), "Missing Windows proxy recovery snapshot");
  }
  EXPECT_THROW(test::waitFor(state.restoreSnapshot(ordered_json::parse(R"({"windows":{}})"),
                                             ordered_json::parse(kOwner))),
               FormatException);  // a linux owner is no windows owner
  // Covers the three calls above: none of them, not even the one with a Linux owner, may reach the
  // running Linux platform.
  EXPECT_TRUE(platform->calls.empty());
}

TEST_F(DesktopProxyStateTest, TwoConnectsOverAStoredRecordApplyItsSnapshotWithoutCapturingAgain) {
  auto state = std::make_shared<DesktopProxyState>(makeState());
  DesktopSystemProxyOps ops(state);
  // Each round runs the steps of one connect. The second finds the record, so its capture adds no
  // call and the list holds five entries, not six.
  for (int i = 0; i < 2; ++i) {
    ops.clearCapturedProxyEntries();
    test::waitFor(ops.captureDesktopProxyState({3000, 3001}));
    test::waitFor(ops.setPlatformRoute(true, {3000, 3001}, {}));
    test::waitFor(ops.writeLegacyProxyOwner({3000, 3001}));
  }
  const std::string apply = R"(apply {"gnome":{"mode":"'none'"}})";
  EXPECT_EQ(platform->calls, (std::vector<std::string>{"clear", "capture 3000", apply, "clear", apply}));
  // writeLegacyProxyOwner ran twice and stored nothing, because the record already names the
  // owner.
  EXPECT_FALSE(prefs.contains(DesktopProxyState::kOwnerKey));

  // A disconnect restores with the owner's ports; the next start finds nothing and releases by
  // the ports last used.
  EXPECT_TRUE(test::waitFor(ops.recoverDesktopProxyState()));
  EXPECT_FALSE(test::waitFor(ops.recoverDesktopProxyState()));
  // Capture and setPlatformRoute set the ports to 3000/3001; without that the default 21081/21080
  // would be released.
  EXPECT_EQ(platform->calls.back(), "release 3000/3001");
  EXPECT_TRUE(storedKeys().empty());
}

}  // namespace
}  // namespace kq
