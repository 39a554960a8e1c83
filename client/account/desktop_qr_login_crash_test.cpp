// A client killed (SIGKILL) right after each write of its desktop QR journal: the installation,
// started again, comes back to the same QR session under the qr.init operation it journaled, polls
// under one status operation, and receives the phone's confirmation with its token; killed once the
// completed sign-in has cleared the entry, it leaves nothing behind to resume.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "client/account/desktop_qr_login_service.h"
#include "client/secure_storage/identity_storage.h"
#include "client/secure_storage/secure_storage_test_support.h"
#include "tools/test_support/child_run.h"
#include "tools/test_support/test_panel.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

const char* const kCrashDevice = "device-desktop-qr-crash";

// The state of the installation's entry: absent, reserved (the init operation only), session, or
// polling (with the status operation).
std::string stateOf(const json& journal) {
  if (journal.empty()) return "absent";
  const json& entry = journal.begin().value();
  if (entry.contains("status_id")) return "polling";
  return entry.contains("sid") ? "session" : "reserved";
}

std::vector<json> linesOf(const std::string& out) {
  std::vector<json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  return lines;
}

struct CrashCase {
  const char* name;
  bool afterAPoll;    // killed in the run after one that polled the session, the phone's confirmation between
  int killAt;         // the durable write of that run's QR flow
  const char* state;  // what the kill leaves journaled
};

void PrintTo(const CrashCase& c, std::ostream* out) { *out << c.name; }

const CrashCase kCrashCases[] = {
    {"InitOperationReserved", false, 1, "reserved"},
    {"SessionRecorded", false, 2, "session"},
    {"StatusOperationReserved", false, 3, "polling"},
    {"ResumedSessionRecordedAgain", true, 1, "polling"},
    {"StatusOperationTakenUpAgain", true, 2, "polling"},
    {"EntryClearedByTheCompletedSignIn", true, 3, "absent"},
};

// One case per kill point, each with its own panel: the child runs take about a second each.
class DesktopQrLoginCrashTest : public testing::TestWithParam<CrashCase> {
 protected:
  DesktopQrLoginCrashTest() { user = panel.control("/users", {{"email", "ada@example.test"}, {"password", "secret-1"}}); }

  test::ChildRun run(int killAt) {
    const auto output = dir.file("child-" + std::to_string(++runs) + ".out");
    return test::runChild({KQ_DESKTOP_QR_CRASH_CHILD, (panel.stateDir() / "settings.json").string(),
                           dir.path().string(), kCrashDevice, std::to_string(killAt)},
                          output);
  }

  // What the phone does: every QR session still waiting is confirmed for the account.
  void confirmWaiting() {
    const json sessions = panel.controlGet("/qr-sessions")["sessions"];
    for (const json& session : sessions)
      if (session["state"] == "pending")
        panel.control("/qr-sessions/confirm", {{"sid", session["sid"]}, {"user_id", user["id"]}});
  }

  json journal() {
    test::FakeClock clock;
    test::StoreProcess store(dir.file("shared_preferences.json"), clock, test::ScriptedMachine::absent());
    test::waitFor(store.store->ensureInitialized());
    return test::waitFor(readIdentitySlotDocument(*store.store, kDesktopQrJournalSlot)).value_or(json::object());
  }

  // The operation ids that requests of `action` went out under: the body's record and the
  // idempotency key alike.
  std::set<std::string> operationsOf(const std::string& action) const {
    std::set<std::string> ids;
    for (const json& entry : test::entriesOfAction(panel, action)) {
      ids.insert(entry["request"]["o"]["id"].get<std::string>());
      ids.insert(test::headerOf(entry, "idempotency-key").value_or(""));
    }
    return ids;
  }

  test::TestPanel panel;
  test::TempDir dir;  // the installation
  json user;
  int runs = 0;
};

TEST_P(DesktopQrLoginCrashTest, AKillAfterAJournalWriteComesBackToTheSameSessionAndOperations) {
  const CrashCase& c = GetParam();
  if (c.afterAPoll) {
    const test::ChildRun polled = run(0);
    ASSERT_TRUE(polled.succeeded()) << polled.out;
    ASSERT_EQ(linesOf(polled.out).at(0)["status"], "pending");
    confirmWaiting();
  }
  const test::ChildRun killed = run(c.killAt);
  ASSERT_TRUE(killed.killed()) << killed.out;
  const json left = journal();
  ASSERT_EQ(stateOf(left), c.state) << left.dump();

  std::vector<json> lines = linesOf(killed.out);
  if (left.empty()) {
    ASSERT_EQ(lines.size(), 1u) << killed.out;  // the token came before the entry went
  } else {
    // Restarted until the confirmation arrives; a kill before the panel had opened the session
    // needs one pending poll first.
    for (int restart = 0; restart < 2 && (lines.empty() || lines[0]["status"] != "confirmed"); ++restart) {
      confirmWaiting();
      const test::ChildRun restarted = run(0);
      ASSERT_TRUE(restarted.succeeded()) << restarted.out;
      lines = linesOf(restarted.out);
    }
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], (json{{"completed", true}}));
  }
  EXPECT_EQ(lines[0]["status"], "confirmed");

  // One QR session on the panel all along, one operation for its creation and one for its polls,
  // the ones the kill left journaled.
  const json sessions = panel.controlGet("/qr-sessions")["sessions"];
  ASSERT_EQ(sessions.size(), 1u) << sessions.dump();
  EXPECT_EQ(lines[0]["sid"], sessions[0]["sid"]);
  EXPECT_EQ(lines[0]["token"], sessions[0]["token"]);
  const std::set<std::string> inits = operationsOf("qr.init");
  const std::set<std::string> polls = operationsOf("qr.status");
  ASSERT_EQ(inits.size(), 1u);
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(sessions[0]["bound_operation"], *polls.begin());
  if (!left.empty()) {
    const json& entry = left.begin().value();
    EXPECT_EQ(entry["init_id"], *inits.begin());
    if (entry.contains("status_id")) {
      EXPECT_EQ(entry["status_id"], *polls.begin());
    }
  }
  EXPECT_EQ(journal(), json::object());
}

INSTANTIATE_TEST_SUITE_P(KilledAfter, DesktopQrLoginCrashTest, testing::ValuesIn(kCrashCases),
                         [](const testing::TestParamInfo<CrashCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kq
