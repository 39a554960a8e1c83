// The move of a collided device id in the real program: bramo signed in by typing (so its re-login
// credentials are kept) against the local test panel, on an X server of its own. Its id is then
// made a known collided one, at the panel and in the settings file this build trusts, and bramo is
// started again: its security start-up moves it to the id the panel issues and signs in again under
// it, so the shell shows without typing. The start after that asks nothing more.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/connection/testing/vmess_node.h"
#include "tools/test_support/shell_process.h"
#include "tools/test_support/test_panel.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

constexpr const char* kMigratePath = "/api/v3/client/device/migrate";
constexpr const char* kPendingMutations = "secure_security_client_mutation_operations";

std::string deviceOf(const json& entry) { return test::headerOf(entry, "X-Device-ID").value_or(""); }

bool answered(const json& entry) { return entry["answer"].is_object() && entry["answer"].value("c", -1) == 0; }

class DeviceIdMigrationProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(shell_.expectReady());
    shell_.addUser(test::vmessShareLink(1) + "\n");
    shell_.writeStore({{"settings_tunnel_mode", "proxy_only"}});
  }

  // The panel's log entries after the one numbered `since`.
  std::vector<json> logSince(std::int64_t since) {
    std::vector<json> out;
    for (json& e : test::panelLog(shell_.panel()))
      if (e["seq"].get<std::int64_t>() > since) out.push_back(std::move(e));
    return out;
  }
  // The preferences file holds `key` (written whole by a rename, so any read sees one version).
  bool storeHolds(const char* key) const {
    std::ifstream in(shell_.storeFile());
    const json store = json::parse(in, nullptr, false);
    return store.is_object() && store.contains(key);
  }
  std::int64_t lastSeq() {
    const std::vector<json> log = test::panelLog(shell_.panel());
    return log.empty() ? 0 : log.back()["seq"].get<std::int64_t>();
  }

  test::ShellProcess shell_{{KQ_BRAMO_PATH, KQ_APP_PATH, KQ_SCREEN_PROBE_APP_PATH, KQ_PANEL_SETTINGS_FILE}};
};

TEST_F(DeviceIdMigrationProcessTest, ACollidedInstallationMovesToTheIssuedIdAndStaysSignedIn) {
  ASSERT_NO_FATAL_FAILURE(shell_.startSignedIn());
  std::string oldId;
  ASSERT_TRUE(test::waitUntil([&] {
    for (const json& e : test::entriesOfAction(shell_.panel(), "device.register"))
      if (answered(e)) oldId = deviceOf(e);
    return !oldId.empty();
  }, 30s)) << shell_.program().output().constData();
  // The client files each effect it asks for (the registration among them) before sending it and
  // settles it after the answer: stopped in between, the next start finds it pending and rightly
  // leaves the identity alone for that start.
  ASSERT_TRUE(test::waitUntil([&] { return !storeHolds(kPendingMutations); }, 30s))
      << "a client mutation stays pending\n" << shell_.program().output().constData();

  // The id collides: the panel knows it, and so does the build through the settings it trusts.
  shell_.panel().control("/collided", {{"device_id", oldId}, {"label", "C2"}});
  json settings = shell_.panel().settings();
  settings["collided_device_ids"] = {{oldId, "C2"}};
  std::ofstream(KQ_PANEL_SETTINGS_FILE, std::ios::trunc) << settings.dump();

  const std::int64_t before = lastSeq();
  ASSERT_NO_FATAL_FAILURE(shell_.restart());
  std::string newId;
  std::int64_t migratedAt = 0;
  std::vector<json> migrations;
  // The shell shows once the start's gate let it; the re-login may still be on its way.
  ASSERT_TRUE(test::waitUntil([&] {
    migrations.clear();
    bool signedInAgain = false;
    for (const json& e : logSince(before)) {
      if (e["path"] == kMigratePath) {
        migrations.push_back(e);
        migratedAt = e["seq"].get<std::int64_t>();
      } else if (migratedAt != 0 && e["action"] == "auth.login" && answered(e) &&
                 deviceOf(e) == migrations.back()["answer"]["data"].value("new_device_id", "")) {
        signedInAgain = true;
      }
    }
    return signedInAgain;
  }, 60s)) << shell_.program().output().constData();
  ASSERT_EQ(migrations.size(), 1u);
  EXPECT_EQ(migrations[0]["status"], 200) << migrations[0].dump();
  EXPECT_EQ(deviceOf(migrations[0]), oldId);
  const json& data = migrations[0]["answer"]["data"];
  newId = data.value("new_device_id", "");
  EXPECT_NE(newId, oldId);
  EXPECT_EQ(data["slot_inherited"], true) << "the old id's place at the account is the new id's";
  // The new id holds the registration: its own device actions are answered.
  ASSERT_TRUE(test::waitUntil([&] {
    for (const json& e : logSince(migratedAt))
      if (deviceOf(e) == newId && e["action"].is_string() && e["action"].get<std::string>().starts_with("device.") &&
          answered(e))
        return true;
    return false;
  }, 60s)) << shell_.program().output().constData();

  // Started once more: settled, nothing sent to the migrate route, and every request under the new id.
  const std::int64_t settled = lastSeq();
  ASSERT_NO_FATAL_FAILURE(shell_.restart());
  ASSERT_TRUE(test::waitUntil([&] {
    for (const json& e : logSince(settled))
      if (e["action"].is_string() && deviceOf(e) == newId) return true;
    return false;
  }, 30s)) << shell_.program().output().constData();
  for (const json& e : logSince(settled)) {
    EXPECT_NE(e["path"], kMigratePath) << e.dump();
    if (e["action"].is_string()) {
      EXPECT_EQ(deviceOf(e), newId) << e.dump();
    }
  }
}

}  // namespace
}  // namespace kq
