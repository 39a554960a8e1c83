/*
 * Runs the guard's retry loop and its duplicate-start decision without a real lock, window or
 * clock. A scripted platform answers the lock attempts and records what the guard asks of it, so
 * each run can be checked by its counts and texts afterwards. The decision is also tested on its
 * own, as a plain function of the last lock state and the activation report. Shown texts are
 * compared in full, debug lines by their beginning.
 */
#include "runner/common/instance_guard.h"

#include <gtest/gtest.h>

#include <deque>

namespace kq {
namespace {

using S = InstanceMutexState;

// Plays the queued attempts in order and then answers `rest` for as long as it is asked. An empty
// queue with `rest` set to exists therefore stands for a lock that is not released during the run.
class ScriptedPlatform : public InstancePlatform {
 public:
  ScriptedPlatform(std::deque<InstanceAttempt> attempts, InstanceAttempt rest, ActivationReport report)
      : attempts_(std::move(attempts)), rest_(rest), report_(report) {}

  InstanceAttempt tryAcquire() override {
    ++tries;
    if (attempts_.empty()) return rest_;
    InstanceAttempt a = attempts_.front();
    attempts_.pop_front();
    return a;
  }
  ActivationReport activateExisting(const std::vector<std::string>& arguments) override {
    // Overwritten on each call, so this holds the arguments of the latest activation; the counter
    // beside it shows whether there was more than one.
    forwarded = arguments;
    ++activations;
    return report_;
  }
  // Adds up the delay instead of waiting, so a run with 29 sleeps reports 2900 ms but finishes at
  // once.
  void sleepFor(std::chrono::milliseconds delay) override { slept += delay; }
  void debugLine(const std::string& text) override { lines.push_back(text); }
  void showMessage(const std::string& caption, const std::string& text) override { messages.push_back(caption + "|" + text); }

  int tries = 0;
  int activations = 0;
  std::chrono::milliseconds slept{0};
  std::vector<std::string> forwarded, lines, messages;

 private:
  std::deque<InstanceAttempt> attempts_;
  InstanceAttempt rest_;
  ActivationReport report_;
};

TEST(InstanceGuard, DuplicateStartDecisionTable) {
  struct Row {
    S last;
    ActivationReport report;
    DuplicateStartOutcome expected;
  };
  // A window of an unprivileged copy counts as activated even when it did not come to the
  // foreground. A privileged copy must be both visible and in the foreground, and missing either
  // one gives the message. Without a window the lock state decides: denied gives the privileged
  // message, exists the busy one.
  const std::vector<Row> table = {
      {S::exists, {true, false, false, false}, DuplicateStartOutcome::activated},
      {S::denied, {true, false, true, true}, DuplicateStartOutcome::activated},
      {S::exists, {true, true, true, true}, DuplicateStartOutcome::activated},
      {S::exists, {true, true, true, false}, DuplicateStartOutcome::privilegedMessage},
      {S::denied, {true, true, false, true}, DuplicateStartOutcome::privilegedMessage},
      {S::denied, {}, DuplicateStartOutcome::privilegedMessage},
      {S::exists, {}, DuplicateStartOutcome::busyMessage},
  };
  for (const auto& row : table) {
    EXPECT_EQ(decideDuplicateStart(row.last, row.report), row.expected)
        << int(row.last) << row.report.windowFound << row.report.privileged << row.report.visibleAndRestored
        << row.report.foreground;
  }
}

TEST(InstanceGuard, AttemptsRetriesAndOutcomes) {
  // Built with the same functions the guard is expected to use, so the rows check which message is
  // shown and under which caption, not its wording.
  const std::string busy = "bramo|" + busyInstanceMessage();
  const std::string privileged = "bramo|" + privilegedInstanceMessage("bramo");
  struct Row {
    const char* name;
    std::deque<InstanceAttempt> attempts;
    InstanceAttempt rest;
    ActivationReport report;
    GuardOutcome outcome;
    int tries;
    int sleeps;  // of 100 ms
    std::vector<std::string> messages;
    const char* line;  // expected debug line prefix, "" for none
  };
  // Sleeps run two behind the tries once retrying starts, because the first two attempts follow
  // each other directly: 31 tries make 29 sleeps, 3 tries make 1. A failed attempt ends the loop
  // at once, also in the middle of the retries.
  const std::vector<Row> table = {
      {"first attempt acquires", {}, {S::acquired, 0}, {}, GuardOutcome::guarded, 1, 0, {}, ""},
      {"immediate second attempt acquires", {{S::exists, 183}}, {S::acquired, 0}, {}, GuardOutcome::guarded, 2, 0, {}, ""},
      {"third attempt after 100 ms", {{S::exists, 183}, {S::exists, 183}}, {S::acquired, 0}, {}, GuardOutcome::guarded, 3, 1, {}, ""},
      {"failure starts unguarded", {}, {S::failed, 1450}, {}, GuardOutcome::unguarded, 1, 0, {},
       "[Kindelvar] CreateMutexW failed (error 1450), starting without the single-instance guard"},
      {"failure during the retries", {{S::exists, 183}, {S::exists, 183}}, {S::failed, 5}, {}, GuardOutcome::unguarded, 3, 1, {},
       "[Kindelvar] CreateMutexW failed (error 5)"},
      {"running copy activated", {}, {S::exists, 183}, {true, false, true, true}, GuardOutcome::exitDuplicate, 31, 29, {}, ""},
      {"running copy without a window", {}, {S::exists, 183}, {}, GuardOutcome::exitDuplicate, 31, 29, {busy},
       "[Kindelvar] sibling holds mutex but has no window, blocking duplicate startup"},
      {"denied without a window", {}, {S::denied, 5}, {}, GuardOutcome::exitDuplicate, 31, 29, {privileged},
       "[Kindelvar] a more privileged instance holds the mutex and its window could not be activated"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    ScriptedPlatform platform(row.attempts, row.rest, row.report);
    const GuardResult result = runInstanceGuard(platform, {"kindelvar://login?x=1"});
    EXPECT_EQ(result.outcome, row.outcome);
    // The guard's own count must agree with the calls that really reached the platform.
    EXPECT_EQ(result.attempts, row.tries);
    EXPECT_EQ(platform.tries, row.tries);
    EXPECT_EQ(platform.slept, row.sleeps * kInstanceRetryDelay);
    EXPECT_EQ(platform.messages, row.messages);
    EXPECT_EQ(platform.activations, row.outcome == GuardOutcome::exitDuplicate ? 1 : 0);
    if (platform.activations) {
      EXPECT_EQ(platform.forwarded, std::vector<std::string>{"kindelvar://login?x=1"});
    }
    if (std::string(row.line).empty()) {
      EXPECT_TRUE(platform.lines.empty());
    } else {
      // Stops the test here on a wrong count, because the next line reads the first element.
      ASSERT_EQ(platform.lines.size(), 1u);
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test.
      EXPECT_EQ(platform.lines[0].rfind(row.line, 0), 0u) << platform.lines[0];
    }
  }
}

TEST(InstanceGuard, PrivilegedMessageText) {
  EXPECT_EQ(privilegedInstanceMessage("bramo"),
            "bramo 已在运行（以管理员身份）。如果看不到它的窗口，请在任务管理器里结束 bramo 后重新打开。\n\n"
            "bramo is already running as administrator. If you cannot see its window, end bramo in Task Manager and "
            "open it again.");
}

}  // namespace
}  // namespace kq
