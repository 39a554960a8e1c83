// Crash safety of the key journal and the authentication operations journal: a child client that
// obtains its key and then signs in is killed with SIGKILL right after each durable write of its
// preferences file in turn, and once while the panel holds its registration or its sign-in; after
// a restart the panel has seen one operation of each, issued one key and opened one session, and
// both journals are empty.
#include <signal.h>

#include <gtest/gtest.h>

#include <set>

#include "tools/test_support/child_run.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/test_panel.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

constexpr const char* kCrashRegister = "/api/v3/client/key/register";
constexpr const char* kEmail = "ada@example.test";
constexpr const char* kPassword = "secret-1";

using test::ChildRun;

json resultOf(const ChildRun& run) { return json::parse(run.out); }

class KeyJournalCrashTest : public testing::Test {
 protected:
  KeyJournalCrashTest() { panel.control("/users", {{"email", kEmail}, {"password", kPassword}}); }

  pid_t start(const std::filesystem::path& prefs, int killPoint, const std::filesystem::path& output) {
    return test::startChild({KQ_CRASH_CHILD, (panel.stateDir() / "settings.json").string(), prefs.string(),
                             std::to_string(killPoint), kEmail, kPassword},
                            output);
  }
  static ChildRun finish(pid_t pid, const std::filesystem::path& output) { return test::finishChild(pid, output); }
  ChildRun run(const std::filesystem::path& prefs, int killPoint) {
    const auto output = dir.file("child-" + std::to_string(++runs) + ".out");
    return finish(start(prefs, killPoint, output), output);
  }

  // For the device: one key operation and one issued key, one sign-in operation and one session;
  // both journals are empty.
  void expectOneOperationAndOneKey(const json& result) {
    const std::string device = result["device_id"].get<std::string>();
    std::set<std::string> operations, keys, signIns, sessions;
    for (const json& entry : test::panelLog(panel)) {
      if (test::headerOf(entry, "X-Device-ID") != device) continue;
      const std::string operation = test::headerOf(entry, "idempotency-key").value_or("");
      if (entry["path"] == kCrashRegister) {
        operations.insert(operation);
        if (entry["answer"]["code"] == 0) keys.insert(entry["answer"]["data"]["key_id"].get<std::string>());
      } else if (entry["action"] == "auth.login") {
        signIns.insert(operation);
        if (entry["answer"].is_object() && entry["answer"]["c"] == 0)
          sessions.insert(entry["answer"]["d"]["s"].get<std::string>());
      }
    }
    EXPECT_EQ(operations.size(), 1u);
    EXPECT_EQ(keys, std::set<std::string>{result["key_id"].get<std::string>()});
    EXPECT_FALSE(result["pending"].get<bool>());
    EXPECT_EQ(signIns.size(), 1u);
    EXPECT_EQ(sessions, std::set<std::string>{result["session"].get<std::string>()});
    EXPECT_FALSE(result["auth_pending"].get<bool>());
  }

  test::TestPanel panel;
  test::TempDir dir;
  int runs = 0;
};

TEST_F(KeyJournalCrashTest, KilledAfterEachDurableWriteTheRestartEndsInOneOperationAndOneKey) {
  const ChildRun undisturbed = run(dir.file("undisturbed.json"), 0);
  ASSERT_TRUE(undisturbed.succeeded()) << undisturbed.out;
  const int writes = resultOf(undisturbed)["writes"].get<int>();
  ASSERT_GT(writes, 2);
  for (int point = 1; point <= writes; ++point) {
    SCOPED_TRACE("killed after write " + std::to_string(point));
    const auto prefs = dir.file("step-" + std::to_string(point) + ".json");
    ASSERT_TRUE(run(prefs, point).killed());
    const ChildRun restarted = run(prefs, 0);
    ASSERT_TRUE(restarted.succeeded()) << restarted.out;
    expectOneOperationAndOneKey(resultOf(restarted));
  }
}

TEST_F(KeyJournalCrashTest, KilledWhileThePanelHoldsTheRequestTheRestartResendsIt) {
  const json holds[] = {{{"kind", "delay"}, {"hold", true}, {"path", kCrashRegister}},
                        {{"kind", "delay"}, {"hold", true}, {"action", "auth.login"}}};
  for (const json& hold : holds) {
    SCOPED_TRACE(hold.dump());
    panel.control("/reset");
    panel.control("/users", {{"email", kEmail}, {"password", kPassword}});
    const json fault = panel.control("/faults", hold);
    const auto prefs = dir.file("held-" + std::to_string(runs) + ".json");
    const auto output = dir.file("held-" + std::to_string(runs) + ".out");
    const pid_t child = start(prefs, 0, output);
    ASSERT_TRUE(
        test::waitUntil([&] { return panel.controlGet("/faults/held")["held"] == 1; }, std::chrono::seconds(60)));
    kill(child, SIGKILL);
    ASSERT_TRUE(finish(child, output).killed());
    panel.control("/faults/release", {{"id", fault["id"]}});
    // The released request finishes on the panel before the restart resends it.
    ASSERT_TRUE(test::waitUntil([&] { return panel.controlGet("/faults/held")["held"] == 0; }));

    const ChildRun restarted = run(prefs, 0);
    ASSERT_TRUE(restarted.succeeded()) << restarted.out;
    expectOneOperationAndOneKey(resultOf(restarted));
  }
}

}  // namespace
}  // namespace kq
