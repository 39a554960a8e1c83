// The migration against the local test panel's migrate route: the panel issues the new id, key and
// credential to the key the request carries, replays its answer to a resent operation, and refuses
// what it must; the installation switches only on an answer it can open, and never over what
// another process wrote to the file while the request was out.
#include <gtest/gtest.h>

#include "client/account/relogin_credentials.h"
#include "client/device/testing/migration_panel_installation.h"
#include "client/net/net_settings.h"
#include "client/secure_storage/identity_storage.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using nlohmann::ordered_json;
using test::kMigratingDeviceId;

// Each test gets its own panel and its own preferences file. Tests that need a later start build a
// second installation over that same file, so what carries over is what was written there. The
// helpers below read through `installation`, not through such a later one.
class DeviceIdMigrationPanelTest : public testing::Test {
 protected:
  // Fetches the log anew on each call and keeps its order, so index 0 is the first request and
  // index 1 the resend.
  std::vector<ordered_json> migrateRequests() {
    std::vector<ordered_json> out;
    const ordered_json log = panel.controlGet("/log");
    for (const auto& e : log["entries"])
      if (e["path"] == test::kMigratePath) out.push_back(e);
    return out;
  }
  // The name is compared exactly, case included. A missing header gives an empty string, so two
  // missing headers would compare equal.
  static std::string header(const ordered_json& entry, const std::string& name) {
    for (const auto& h : entry["headers"])
      if (h[0].get<std::string>() == name) return h[1];
    return {};
  }
  std::optional<ordered_json> bundleEntry(const std::string& device) {
    return test::waitFor(installation.keys.readScopedEntry(kKeyBundleSlot, panel.airportId(), device));
  }
  std::optional<std::string> deviceId() { return test::waitFor(installation.store().read("device_id")); }
  // Empty both when the slot holds nothing and when its content fails validation.
  std::optional<DeviceIdMigrationRecord> record() {
    return DeviceIdMigrationRecord::fromJson(
        test::waitFor(installation.store().readIdentitySlot(kDeviceIdMigrationSlot)));
  }

  // The order of these members matters: the installation is built from the panel and the folder,
  // so they must be constructed before it and outlive it.
  test::TestPanel panel;
  test::TempDir dir;
  test::MigrationPanelInstallation installation{panel, dir.file("shared_preferences.json")};
};

TEST_F(DeviceIdMigrationPanelTest, ThePanelsNewIdKeyAndCredentialReplaceTheCollidedOnes) {
  const std::string token = installation.signIn();
  // Taken before the pass, because the switch removes the entry under the old id and there would
  // be nothing left to compare with.
  const ordered_json before = *bundleEntry(kMigratingDeviceId);
  EXPECT_EQ(test::waitFor(installation.migration->runFullPass()).outcome, "switched");

  const auto requests = migrateRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["status"], 200);
  const ordered_json& data = requests[0]["answer"]["data"];
  EXPECT_EQ(data["session_proven"], true) << "the bearer was the device's open session";
  EXPECT_EQ(requests[0]["body"]["platform"], std::string(net_settings::kPlatformName));
  const std::string newId = data["new_device_id"];
  EXPECT_EQ(deviceId(), newId);
  EXPECT_EQ(installation.adopted, newId);
  EXPECT_FALSE(bundleEntry(kMigratingDeviceId));
  const auto added = bundleEntry(newId);
  ASSERT_TRUE(added);
  EXPECT_EQ((*added)["key_info"]["key_id"], data["key_id"]);
  EXPECT_NE((*added)["refresh_credential"], before["refresh_credential"]);
  EXPECT_NE((*added)["aes_key"], before["aes_key"]);
  // The bundle holds the key as base64 and the cache holds its bytes, so the stored text is
  // decoded before the comparison.
  EXPECT_EQ(installation.keys.cachedKey(), base64Decode((*added)["aes_key"].get<std::string>()));
  const auto done = record();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->state, DeviceIdMigrationState::done);
  EXPECT_TRUE(done->slotInherited);
  // The digest expected is that of the token returned at sign-in, the session the request was sent
  // with.
  EXPECT_EQ(installation.reloginDigests, std::vector<std::string>{reloginSessionDigest(token)});

  // The next start finds the move settled and asks nothing.
  test::MigrationPanelInstallation next{panel, dir.file("shared_preferences.json")};
  EXPECT_EQ(test::waitFor(next.migration->runResumePass()).outcome, "settled");
  EXPECT_EQ(test::waitFor(next.migration->runFullPass()).outcome, "settled");
  // Still the one request of the first pass: neither pass of the second installation reached the
  // route.
  EXPECT_EQ(migrateRequests().size(), 1u);
}

TEST_F(DeviceIdMigrationPanelTest, AnAnswerLostOnTheWayBackIsReplayedToTheSameOperation) {
  installation.signIn();
  // Set after sign-in and bound to the migrate route, so the other requests of the installation
  // are left alone.
  panel.control("/faults", {{"kind", "reset_after"}, {"handled", true}, {"path", test::kMigratePath}});
  EXPECT_EQ(test::waitFor(installation.migration->runFullPass()).outcome, "attempt:replay");
  // Without an answer the installation must stay on the old id, even though the panel has already
  // issued a new one.
  EXPECT_EQ(deviceId(), kMigratingDeviceId);

  // The next start, past the wait, on both clocks.
  panel.control("/clock", {{"offset", 601}});
  test::MigrationPanelInstallation next{panel, dir.file("shared_preferences.json")};
  // The installation's clock is separate from the panel's. Moving only the panel's would leave the
  // client inside its wait.
  next.clock.advance(std::chrono::seconds(601));
  EXPECT_EQ(test::waitFor(next.migration->runFullPass()).outcome, "switched");
  const auto requests = migrateRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(header(requests[0], "idempotency-key"), header(requests[1], "idempotency-key"));
  // Guards the comparison above, which would also hold if both requests lacked the header.
  EXPECT_FALSE(header(requests[0], "idempotency-key").empty());
  // The panel moved the device once: the id it gave the first time is the one now in use.
  const std::string newId = requests[1]["answer"]["data"]["new_device_id"];
  // Read through `next`, which made the switch, as the fixture's own helpers look through the
  // first installation.
  EXPECT_EQ(test::waitFor(next.store().read("device_id")), newId);
  EXPECT_TRUE(test::waitFor(next.keys.readScopedEntry(kKeyBundleSlot, panel.airportId(), newId)));
}

TEST_F(DeviceIdMigrationPanelTest, AWriteOfAnotherProcessDuringTheRequestStopsTheMoveAndStays) {
  installation.signIn();
  const ordered_json before = *bundleEntry(kMigratingDeviceId);
  // The fault's id is kept because the release further down has to name the held request.
  const int hold = panel.control("/faults", {{"kind", "delay"}, {"hold", true}, {"path", test::kMigratePath}})["id"];
  std::optional<DeviceIdMigrationRun> run;
  // The coroutine uses the lambda's captures after it suspends, so the lambda is a named local
  // that lives until the task has ended. A temporary would be gone by then.
  auto pass = [&]() -> QCoro::Task<void> { run = co_await installation.migration->runFullPass(); };
  QCoro::Task<void> running = pass();
  // The foreign write must fall between the sending of the request and its answer. Written any
  // earlier, the other id could be what the pass starts from, and the check on return would not be
  // reached.
  ASSERT_TRUE(test::waitUntil([&] { return panel.controlGet("/faults/held")["held"] == 1; }))
      << "the request reached the panel";
  // While the panel holds its answer, a second process over the same file moves "device_id".
  const std::string otherId = "0123456789abcdef0123456789abcdef";
  {
    // The inner scope closes this second store before the panel lets its answer go.
    test::StoreProcess other{dir.file("shared_preferences.json"), installation.clock, test::ScriptedMachine::absent()};
    test::waitFor(other.store->ensureInitialized());
    test::waitFor(other.store->write("device_id", otherId));
  }
  panel.control("/faults/release", {{"id", hold}});
  test::waitFor(std::move(running));
  // `run` is filled only when the pass returns, so this also shows that the coroutine ran to its
  // end.
  ASSERT_TRUE(run);
  EXPECT_EQ(run->outcome, "skip:changed_on_disk");

  // What the other process wrote is what a new start reads; the move left no trace but its
  // prepared operation.
  test::MigrationPanelInstallation next{panel, dir.file("shared_preferences.json")};
  EXPECT_EQ(test::waitFor(next.store().read("device_id")), otherId);
  // The key entry under the old id is compared whole, so a partly applied switch would show here.
  EXPECT_EQ(test::waitFor(next.keys.readScopedEntry(kKeyBundleSlot, panel.airportId(), kMigratingDeviceId)), before);
  const auto prepared =
      DeviceIdMigrationRecord::fromJson(test::waitFor(next.store().readIdentitySlot(kDeviceIdMigrationSlot)));
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->state, DeviceIdMigrationState::prepared);
  ASSERT_TRUE(prepared->operationId);
  const auto requests = migrateRequests();
  ASSERT_EQ(requests.size(), 1u);
  // The id in the journal equals the one the panel received, so a later start can name the same
  // operation again.
  EXPECT_EQ(*prepared->operationId, header(requests[0], "idempotency-key"));

  // With the collided id back, a later start resends that same operation and takes the id the
  // panel gave it the first time.
  test::waitFor(next.store().write("device_id", kMigratingDeviceId));
  test::MigrationPanelInstallation later{panel, dir.file("shared_preferences.json")};
  EXPECT_EQ(test::waitFor(later.migration->runFullPass()).outcome, "switched");
  const auto resent = migrateRequests();
  ASSERT_EQ(resent.size(), 2u);
  EXPECT_EQ(header(resent[1], "idempotency-key"), *prepared->operationId);
  // Taken from the first answer, the one the client did not apply. The resend must bring the same
  // id, which shows that the panel issued no second one.
  const std::string newId = requests[0]["answer"]["data"]["new_device_id"];
  EXPECT_EQ(resent[1]["answer"]["data"]["new_device_id"], newId);
  EXPECT_EQ(test::waitFor(later.store().read("device_id")), newId);
}

// Each case must cost one request and one counted attempt while the id and the key entry stay as
// they were.
TEST_F(DeviceIdMigrationPanelTest, RefusalsChangeOnlyTheRecord) {
  struct Case {
    const char* name;
    bool collidedAtPanel;
    ordered_json fault;  // on the migrate route, when not null
    bool migrationOff;
    std::string run;
  };
  const std::vector<Case> cases = {
      {"the panel does not know the id collides", false, nullptr, false, "attempt:not_eligible"},
      {"migration off at the airport", true, nullptr, true, "attempt:unavailable"},
      {"rate limited", true, {{"kind", "status"}, {"status", 429}}, false, "attempt:rate_limited"},
      {"route unavailable", true, {{"kind", "status"}, {"status", 501}, {"body", "MIRD_ONLY_ROUTE_UNAVAILABLE"}}, false,
       "attempt:route_unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The panel is shared by all cases. Without the reset, the log and faults of one case would
    // reach the next, and the count of one request below would fail.
    panel.control("/reset");
    test::TempDir folder;
    test::MigrationPanelInstallation i{panel, folder.file("shared_preferences.json")};
    i.signIn("ada@example.test", c.collidedAtPanel);
    // A null fault means the panel answers by its own rules. The table's entry is const, so the
    // route is added to a copy.
    if (!c.fault.is_null()) {
      ordered_json fault = c.fault;
      fault["path"] = test::kMigratePath;
      panel.control("/faults", fault);
    }
    if (c.migrationOff) panel.control("/airports", {{"id", panel.airportId()}, {"migration", false}});
    // Reads through this case's installation, as the fixture's helper would look in a different
    // preferences file.
    const auto entry = [&] {
      return test::waitFor(i.keys.readScopedEntry(kKeyBundleSlot, panel.airportId(), kMigratingDeviceId));
    };
    const auto before = entry();
    ASSERT_TRUE(before);
    EXPECT_EQ(test::waitFor(i.migration->runFullPass()).outcome, c.run);
    EXPECT_EQ(migrateRequests().size(), 1u);
    EXPECT_EQ(test::waitFor(i.store().read("device_id")), kMigratingDeviceId);
    EXPECT_EQ(entry(), before);
    const auto r = DeviceIdMigrationRecord::fromJson(test::waitFor(i.store().readIdentitySlot(kDeviceIdMigrationSlot)));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->attempts, 1);
    // The attempt is counted but the move is not closed, so the record does not pass for a
    // finished one.
    EXPECT_NE(r->state, DeviceIdMigrationState::done);
    EXPECT_TRUE(i.reloginDigests.empty());
  }
}

}  // namespace
}  // namespace kq
