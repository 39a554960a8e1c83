// The migration survives a crash: a child running both passes of a start against the test panel is
// killed right after each durable write of the preferences file, then started again. Whatever write
// the kill followed, the device moved once (one operation at the panel, its answer replayed), the
// installation uses the new id with its key, the old entry is gone, the record is done and the
// re-login ran at most once.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "client/device/testing/migration_panel_installation.h"
#include "client/secure_storage/identity_storage.h"
#include "tools/test_support/child_run.h"
#include "tools/test_support/temp_dir.h"

namespace kq {
namespace {

using nlohmann::ordered_json;
using test::kMigratingDeviceId;

class DeviceIdMigrationCrash : public testing::Test {
 protected:
  test::ChildRun run(const test::TempDir& dir, int killAt) {
    return test::runChild({KQ_DEVICE_ID_MIGRATION_CRASH_CHILD, (panel.stateDir() / "settings.json").string(),
                           dir.file("shared_preferences.json").string(), std::to_string(killAt)},
                          dir.file("out"));
  }
  // A fresh panel and an installation signed in on the collided id.
  void seed(const test::TempDir& dir) {
    panel.control("/reset");
    test::MigrationPanelInstallation i{panel, dir.file("shared_preferences.json")};
    i.signIn();
  }
  std::vector<ordered_json> migrateRequests() {
    const ordered_json log = panel.controlGet("/log");
    std::vector<ordered_json> out;
    for (const auto& e : log["entries"])
      if (e["path"] == test::kMigratePath) out.push_back(e);
    return out;
  }
  static std::string header(const ordered_json& entry, const std::string& name) {
    for (const auto& h : entry["headers"])
      if (h[0].get<std::string>() == name) return h[1];
    return {};
  }
  static int relogins(const std::string& out) {
    int n = 0;
    for (std::size_t at = out.find("relogin\n"); at != std::string::npos; at = out.find("relogin\n", at + 1)) ++n;
    return n;
  }
  static int writes(const std::string& out) {
    std::smatch m;
    return std::regex_search(out, m, std::regex("writes=(\\d+)")) ? std::stoi(m[1]) : 0;
  }

  test::TestPanel panel;
};

TEST_F(DeviceIdMigrationCrash, TheDeviceMovesOnceWhateverWriteAKillFollows) {
  int clean = 0;
  {
    test::TempDir dir;
    seed(dir);
    const auto first = run(dir, 0);
    ASSERT_TRUE(first.succeeded()) << first.out;
    EXPECT_NE(first.out.find("full=switched"), std::string::npos) << first.out;
    EXPECT_EQ(relogins(first.out), 1);
    clean = writes(first.out);
  }
  ASSERT_GT(clean, 1);
  for (int killAt = 1; killAt <= clean; ++killAt) {
    SCOPED_TRACE("killed after write " + std::to_string(killAt));
    test::TempDir dir;
    seed(dir);
    const auto killed = run(dir, killAt);
    ASSERT_TRUE(killed.killed()) << killed.out;
    const auto again = run(dir, 0);
    ASSERT_TRUE(again.succeeded()) << again.out;
    EXPECT_LE(relogins(killed.out) + relogins(again.out), 1) << killed.out << again.out;

    const auto requests = migrateRequests();
    ASSERT_FALSE(requests.empty());
    std::set<std::string> operations, newIds;
    for (const auto& r : requests) {
      operations.insert(header(r, "idempotency-key"));
      if (r["answer"].contains("data")) newIds.insert(r["answer"]["data"]["new_device_id"].get<std::string>());
    }
    EXPECT_EQ(operations.size(), 1u) << "one operation at the panel";
    ASSERT_EQ(newIds.size(), 1u) << "its answer replayed";
    const std::string newId = *newIds.begin();

    test::MigrationPanelInstallation after{panel, dir.file("shared_preferences.json")};
    EXPECT_EQ(test::waitFor(after.store().read("device_id")), newId);
    EXPECT_TRUE(test::waitFor(after.keys.readScopedEntry(kKeyBundleSlot, panel.airportId(), newId)));
    EXPECT_FALSE(test::waitFor(after.keys.readScopedEntry(kKeyBundleSlot, panel.airportId(), kMigratingDeviceId)));
    EXPECT_EQ(after.store().preferenceText("storage_meta_v1_device_id_tag"), after.store().diagTagFor(newId));
    const auto record =
        DeviceIdMigrationRecord::fromJson(test::waitFor(after.store().readIdentitySlot(kDeviceIdMigrationSlot)));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state, DeviceIdMigrationState::done);
    EXPECT_EQ(record->relogin, DeviceIdMigrationRelogin::done);
  }
}

}  // namespace
}  // namespace kq
