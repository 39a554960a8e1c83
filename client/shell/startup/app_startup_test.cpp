/*
 * Checks the start-up sequence with a fake clock and with hooks in place of the real work. The
 * fixture's hooks mark stages on a StartupTimeline, and the tests read the stage names back to
 * judge the order. A gate holds the prerequisites open and the first-frame callback is kept aside,
 * so a test decides when each goes on. Work that runStartup() queues is run by draining the
 * events.
 */
#include "client/shell/startup/app_startup.h"

#include <gtest/gtest.h>

#include <fstream>

#include "client/foundation/log/app_log.h"
#include "client/foundation/log/debug_log_session.h"
#include "client/foundation/log/sealed_line.h"
#include "client/shell/startup/startup_timeline.h"
#include "client/telemetry/testing/recording_crash_report.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using namespace std::chrono_literals;

// Coroutines take what they use as parameters: a capturing coroutine lambda would read its
// captures from a closure that may be gone when it resumes.
QCoro::Task<void> prerequisitesUntil(StartupTimeline& timeline, SharedTask<void> gate) {
  timeline.mark("prefs.recovery.start");
  co_await gate;
  timeline.mark("startup.prerequisites.data_ready");
}

QCoro::Task<void> sleepFor(Clock& clock, std::chrono::milliseconds delay) { co_await clock.sleep(delay); }

class AppStartupTest : public ::testing::Test {
 protected:
  AppStartupTest() : timeline({&clock, &crashes, false, {}}) {
    hooks.runPrerequisites = [this] { return prerequisitesUntil(timeline, gate.future()); };
    hooks.runApp = [this](SharedTask<void> ready) {
      timeline.mark("test.root_app");
      prerequisites.emplace(std::move(ready));
    };
    hooks.afterFirstFrame = [this](std::function<void()> callback) { firstFrame = std::move(callback); };
  }

  // Lets a held prerequisites coroutine finish while the timeline it marks still exists, since
  // this body runs before the members are destroyed. A gate the test has already completed is left
  // alone.
  ~AppStartupTest() override {
    if (!gate.isCompleted()) gate.complete();
  }

  // The stage names in the order they were marked.
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (const auto& line : timeline.lines()) {
      // The stage is the text between the first two separators. In "a | main.enter | b" the first
      // is at 1, so start is 4; the next is at 14, which gives the 10 characters of main.enter.
      const auto start = line.find(" | ") + 3;
      out.push_back(line.substr(start, line.find(" | ", start) - start));
    }
    return out;
  }

  // The clock and the crash report come before the timeline, which is built with their addresses
  // and has to be destroyed first.
  test::FakeClock clock;
  test::RecordingCrashReport crashes;
  StartupTimeline timeline;
  HttpReadiness readiness;
  AppStartupHooks hooks;
  Completer<void> gate;  // holds the prerequisites
  std::optional<SharedTask<void>> prerequisites;
  std::function<void()> firstFrame;
};

TEST_F(AppStartupTest, MarksComeInTheirFixedOrderAndTheQueuedWorkFollows) {
  int httpInits = 0;
  hooks.initializeHttpClient = [&]() -> QCoro::Task<void> {
    ++httpInits;
    co_return;
  };
  AppStartup startup(timeline, clock, hooks, readiness);
  startup.runStartup();
  // The prerequisites start before the root app and stop at the gate, so their data_ready mark is
  // absent from this list.
  EXPECT_EQ(stages(), (std::vector<std::string>{"startup.begin", "main.enter", "plomtar.binding.ready",
                                                "startup.error_handlers.ready", "http_overrides.init.schedule",
                                                "prefs.recovery.start", "test.root_app", "plomtar.run_app"}));
  EXPECT_EQ(httpInits, 0) << "the HTTP overrides wait for the synchronous body to return";
  ASSERT_TRUE(prerequisites && !prerequisites->isDone()) << "the prerequisites run on, unawaited";

  test::drainEvents();
  EXPECT_EQ(stages().back(), "http_overrides.init.ready");
  EXPECT_TRUE(readiness.isComplete());
  ASSERT_TRUE(firstFrame);
  firstFrame();
  EXPECT_EQ(stages().back(), "plomtar.first_frame");
  // No events are drained before the next check: completing the gate has to run the waiting
  // coroutine to its end at once.
  gate.complete();
  EXPECT_TRUE(prerequisites->isDone());

  test::waitFor(startup.installHttpOverrides());
  EXPECT_EQ(httpInits, 1) << "installed once per process";
}

TEST_F(AppStartupTest, ASlowHttpClientMissesTheBudgetYetCompletesTheReadinessLater) {
  hooks.initializeHttpClient = [this] { return sleepFor(clock, 3s); };
  AppStartup startup(timeline, clock, hooks, readiness);
  startup.runStartup();
  test::drainEvents();
  // The client sleeps for 3 s. At 2 s the step is already marked as an error, and one more second
  // lets the client finish and complete the readiness.
  clock.advance(2s);
  test::drainEvents();
  EXPECT_EQ(stages().back(), "http_overrides.init.error");
  EXPECT_FALSE(readiness.isComplete());
  clock.advance(1s);
  test::drainEvents();
  EXPECT_TRUE(readiness.isComplete());
}

TEST_F(AppStartupTest, AFailingStepStopsTheRestOfTheBody) {
  hooks.installErrorHandlers = [] { throw std::runtime_error("handlers"); };
  AppStartup startup(timeline, clock, hooks, readiness);
  EXPECT_THROW(startup.runStartup(), std::runtime_error);
  EXPECT_EQ(stages().back(), "plomtar.binding.ready");
  EXPECT_FALSE(prerequisites.has_value());
}

TEST_F(AppStartupTest, AFailingHttpClientStillCompletesTheReadiness) {
  // The co_return is never reached but makes the lambda a coroutine, so the exception travels in
  // the task and is not thrown by the call itself.
  hooks.initializeHttpClient = []() -> QCoro::Task<void> { throw std::runtime_error("no client"); co_return; };
  AppStartup startup(timeline, clock, hooks, readiness);
  startup.runStartup();
  test::drainEvents();
  EXPECT_EQ(stages().back(), "http_overrides.init.ready");
  EXPECT_TRUE(readiness.isComplete());
}

TEST_F(AppStartupTest, LinesOfADebugLogSessionAreSealedAndNeverPrinted) {
  test::TempDir dir;
  const auto file = dir.path() / "debug.log.enc";
  std::array<std::uint8_t, 32> key{};
  key.fill(7);
  std::vector<std::string> printed;
  setDebugPrint([&](std::string_view line) { printed.emplace_back(line); });
  DebugLogSession::begin(key, file, DebugLogSessionType::localDiagnostic,
                         std::chrono::system_clock::now() + std::chrono::hours(1));
  AppStartup startup(timeline, clock, hooks, readiness);
  startup.runStartup();
  test::drainEvents();  // the queued HTTP overrides log too
  appLog("[Test] after the start-up");
  DebugLogSession::end();

  // The streamed front() is evaluated only when the check fails, which is when there is a line to
  // show.
  EXPECT_TRUE(printed.empty()) << printed.front();
  std::ifstream in(file);
  std::vector<std::string> opened;
  // A line the key does not open becomes "?", which matches neither text looked for below.
  for (std::string line; std::getline(in, line);) opened.push_back(openSealedLogLine(line, key).value_or("?"));
  const auto has = [&](const std::string& text) {
    return std::any_of(opened.begin(), opened.end(), [&](const auto& line) { return line.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(has("ms ensureInitialized done"));
  EXPECT_TRUE(has("[Test] after the start-up"));
}

}  // namespace
}  // namespace kq
