/*
 * Drives the security start-up with a fake clock and fake services, and checks the marks it
 * writes, the results it returns and the calls it makes. The fakes append a word to a shared call
 * list, and helpers split the timeline's text lines back into stage and detail. Security takes its
 * services by value, so a test fills them in before building the object and steers later behaviour
 * through variables the fakes refer to. Separate tests without the fixture cover detail trimming,
 * the time budgets and the temporary file clean-up, which works on real folders.
 */
#include "client/shell/startup/security_startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "client/foundation/async/shared_task.h"
#include "client/shell/startup/startup_timeline.h"
#include "client/telemetry/testing/recording_crash_report.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using namespace std::chrono_literals;

// An empty detail means the line carried none.
struct Mark {
  std::string stage;
  std::string detail;
};

// Splits at the first two separators, so a further one inside a detail stays in it. "00000 ms |
// security.airport.timeout | elapsed_ms=8000" gives the stage security.airport.timeout and the
// detail elapsed_ms=8000.
std::vector<Mark> marks(const StartupTimeline& timeline) {
  std::vector<Mark> out;
  for (const auto& line : timeline.lines()) {
    // "NNNNN ms | stage[ | detail]"
    const auto first = line.find(" | ");
    // The 3 is the length of the separator. The search result is used as it is, so a line must
    // hold at least one separator.
    const auto rest = line.substr(first + 3);
    const auto second = rest.find(" | ");
    // Without a second separator the search gives npos, and substr then takes the whole rest as
    // the stage.
    out.push_back({rest.substr(0, second), second == std::string::npos ? "" : rest.substr(second + 3)});
  }
  return out;
}

// Keeps the timeline's order, so comparing the list checks the sequence of steps as well as their
// presence.
std::vector<std::string> stages(const StartupTimeline& timeline) {
  std::vector<std::string> out;
  for (const auto& mark : marks(timeline)) out.push_back(mark.stage);
  return out;
}

// Gives the detail of the first mark with this stage; later ones of the same name are not looked
// at. A stage marked without detail gives an empty string and a stage never marked gives none, so
// a test can tell them apart.
std::optional<std::string> detailOf(const StartupTimeline& timeline, const std::string& stage) {
  for (const auto& mark : marks(timeline))
    if (mark.stage == stage) return mark.detail;
  return std::nullopt;
}

// Sets up a V3 build whose fake steps succeed at once; a test replaces the ones it is about.
class SecurityStartupTest : public ::testing::Test {
 protected:
  SecurityStartupTest() : timeline({&clock, &crashes, false, {}}) {
    services.mode = ClientBootstrapTransportMode::v3Required;
    services.secureStorageStatus = [] { return "mode=keyring"; };
    services.airportInitGuarded = [this]() -> QCoro::Task<AirportInitOutcome> {
      calls.push_back("airport");
      // Read when the fake runs, so a test can change the outcome even after Security has taken
      // its copy of the services.
      co_return airport;
    };
    services.deviceManagerInitialize = [this]() -> QCoro::Task<void> {
      calls.push_back("device");
      co_return;
    };
    services.deviceIdSecondPass = []() -> QCoro::Task<std::string> { co_return "migrated"; };
    services.encryptedHttpInitialize = [this]() -> QCoro::Task<void> {
      calls.push_back("key");
      // The call is recorded before this wait, so a key initialisation that is still held back is
      // counted too.
      if (keyGate) co_await keyGate->future();
    };
    services.cleanupOldTempFiles = [this]() -> QCoro::Task<void> {
      calls.push_back("temp");
      co_return;
    };
    services.uploadPendingReports = [this]() -> QCoro::Task<void> {
      calls.push_back("upload");
      co_return;
    };
    services.cleanupStaleCrashReports = [this]() -> QCoro::Task<void> {
      calls.push_back("stale");
      co_return;
    };
  }
  std::size_t count(const std::string& call) const { return std::count(calls.begin(), calls.end(), call); }

  // The timeline is built from the addresses of the clock and the crash recorder, so both must
  // stay declared before it: members are built in this order and destroyed in reverse.
  test::FakeClock clock;
  test::RecordingCrashReport crashes;
  StartupTimeline timeline;
  SecurityServices services;
  AirportInitOutcome airport{true, std::nullopt};
  // While empty, the key initialisation finishes at once; when set, it stays pending until the
  // test completes it.
  std::optional<Completer<void>> keyGate;
  std::vector<std::string> calls;
};

TEST_F(SecurityStartupTest, TheV3PathMarksItsStepsAndDefersTheKeyBehindAFallbackConfiguration) {
  struct Case {
    bool fallback;
    std::vector<std::string> stages;
    std::size_t keyCalls;
  };
  // Both cases begin with these three marks and differ in what follows.
  const std::vector<std::string> head{"security.secure_storage.ready", "security.v3_bootstrap.start",
                                      "security.v3_bootstrap.ready"};
  for (const Case& c : {Case{false,
                             {"security.device_id_migration", "security.v3_key_lifecycle.ready"},
                             2},
                        Case{true,
                             {"security.encrypted_http.start", "security.v3_key_lifecycle.deferred"},
                             1}}) {
    SCOPED_TRACE(c.fallback);
    // The fixture is shared by the two cases, so the call list is emptied and a new timeline used;
    // otherwise the second case would also see the first one's entries.
    calls.clear();
    StartupTimeline fresh({&clock, &crashes, false, {}});
    services.usesFallbackBootstrap = [&] { return c.fallback; };
    keyGate.reset();
    if (c.fallback) keyGate.emplace();  // the deferred key never finishes here
    Security security(fresh, clock, services);
    // In the fallback case the key is still pending here, so this wait ending at all shows that
    // the start-up does not depend on it.
    EXPECT_EQ(test::waitFor(security.initialize()), SecurityInitResult::ok());
    auto expected = head;
    expected.insert(expected.end(), c.stages.begin(), c.stages.end());
    EXPECT_EQ(stages(fresh), expected);
    EXPECT_EQ(detailOf(fresh, "security.v3_bootstrap.start"), "mode=v3-required");
    EXPECT_EQ(detailOf(fresh, "security.secure_storage.ready"), "mode=keyring");
    EXPECT_EQ(count("key"), c.keyCalls);
    if (!c.fallback) {
      EXPECT_EQ(detailOf(fresh, "security.device_id_migration"), "migrated");
    }
    // Housekeeping 3 s after the success.
    clock.advance(2999ms);
    // Together with the next step this pins the delay to exactly 3000 ms: nothing at 2999, one run
    // at 3000.
    EXPECT_EQ(count("temp"), 0u);
    clock.advance(1ms);
    EXPECT_EQ(count("temp"), 1u);
    // Lets the held key call finish before the objects of this round are destroyed.
    if (keyGate) keyGate->complete();
    test::drainEvents();
  }
}

TEST_F(SecurityStartupTest, ABootstrapFailureNamesItsKindAndStopsThere) {
  struct Case {
    std::optional<AirportConfigError> error;
    std::optional<ClientBootstrapFailure> last;
    std::string message;
    std::string detailTail;
  };
  // The second case leaves both optionals empty, which must show as "unknown" for the result and
  // "-" for the failure.
  for (const Case& c : {Case{AirportConfigError::fetchFailed, ClientBootstrapFailure::timeout,
                             "V3 bootstrap failed: fetchFailed", " result=fetchFailed failure=timeout"},
                        Case{std::nullopt, std::nullopt, "V3 bootstrap failed: unknown", " result=unknown failure=-"}}) {
    calls.clear();
    StartupTimeline fresh({&clock, &crashes, false, {}});
    airport = {false, c.error};
    services.lastBootstrapFailure = [&] { return c.last; };
    Security security(fresh, clock, services);
    EXPECT_EQ(test::waitFor(security.initialize()), SecurityInitResult::failure(c.message));
    // The fake clock does not move during the run, so the elapsed time is exactly 0.
    EXPECT_EQ(detailOf(fresh, "security.v3_bootstrap.error"), "elapsed_ms=0" + c.detailTail);
    EXPECT_EQ(count("device"), 0u);
    // Well past the 3 s delay, so a housekeeping run wrongly scheduled after a failure would show
    // in the count.
    clock.advance(10s);
    EXPECT_EQ(count("temp"), 0u);
  }
}

TEST_F(SecurityStartupTest, TheLegacyPathRunsItsThreePhasesAndLeavesAirportAndKeyRunning) {
  services.mode = ClientBootstrapTransportMode::legacy;
  // Stays closed until the end of the test, so the start-up has to report success with the airport
  // initialisation still pending.
  Completer<void> airportGate;
  services.airportInitGuarded = [&]() -> QCoro::Task<AirportInitOutcome> {
    co_await airportGate.future();
    co_return AirportInitOutcome{true, std::nullopt};
  };
  // Both fakes below work on this map by reference, so a delete is visible to later reads and to
  // the final check.
  std::map<std::string, std::string> secure{{"security_rsa_public_key", "OLDKEY123456"},
                                            {"security_master_key", "m"}};
  services.secureRead = [&](std::string key) -> QCoro::Task<std::optional<std::string>> {
    auto it = secure.find(key);
    co_return it == secure.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  services.secureDelete = [&](std::string key) -> QCoro::Task<void> {
    secure.erase(key);
    co_return;
  };
  Security security(timeline, clock, services);
  EXPECT_EQ(test::waitFor(security.initialize()), SecurityInitResult::ok());
  // The whole list is compared, so an extra, missing or moved mark fails. No airport ready mark is
  // in it, because that gate is still closed.
  EXPECT_EQ(stages(timeline),
            (std::vector<std::string>{"security.phase1.start", "security.secure_storage.ready",
                                      "security.device_manager.ready", "security.middleware.bound",
                                      "security.phase2.start", "security.rsa_migration.ready", "security.phase3.start",
                                      "security.encrypted_http.start", "security.encrypted_http.ready",
                                      "security.airport.start", "security.parallel.ready",
                                      "security.initialize.ready"}));
  EXPECT_TRUE(secure.empty());  // keys of the old format are cleared for regeneration
  // An airport initialisation beyond 8 s is reported as a network error and the start-up went on.
  clock.advance(8s);
  // The clock stood at the start of the airport step until now, so the 8 s advance is also the
  // measured time.
  EXPECT_EQ(detailOf(timeline, "security.airport.timeout"), "elapsed_ms=8000");
  EXPECT_EQ(detailOf(timeline, "security.airport.ready"), "elapsed_ms=8000 result=networkError");
  // Ends the coroutine waiting on this local gate before the gate goes out of scope.
  airportGate.complete();
  test::drainEvents();
}

TEST_F(SecurityStartupTest, AnErrorInsideThePhasesBecomesAFailureResult) {
  services.deviceManagerInitialize = []() -> QCoro::Task<void> {
    // The co_return after the throw is never reached but makes the lambda a coroutine, so the
    // error arrives when the task is awaited and not from the call itself.
    throw StateError("store sealed");
    co_return;
  };
  Security security(timeline, clock, services);
  const SecurityInitResult result = test::waitFor(security.initialize());
  EXPECT_FALSE(result.success);
  // The result's text is the fixed prefix, the error's type and its message; the mark checked next
  // carries the same without the prefix.
  EXPECT_EQ(result.message, "Security initialization failed: StateError: store sealed");
  EXPECT_EQ(detailOf(timeline, "security.initialize.error"), "StateError: store sealed");
  EXPECT_EQ(securityFailureError(result).message(), *result.message);
  // A default result is a failure without a message, so the general text is used.
  EXPECT_EQ(securityFailureError(SecurityInitResult{}).message(), "Security initialization failed");
}

TEST_F(SecurityStartupTest, CallersShareOneRunASuccessIsKeptAndAFailureRunsAgain) {
  Completer<void> gate;
  services.airportInitGuarded = [&]() -> QCoro::Task<AirportInitOutcome> {
    calls.push_back("airport");
    co_await gate.future();
    co_return airport;
  };
  airport = {false, AirportConfigError::networkError};
  Security security(timeline, clock, services);
  // Both calls are made while the gate is closed, so the second meets a run in progress.
  auto first = security.initialize();
  auto second = security.initialize();
  ASSERT_TRUE(security.runningStartup().has_value());
  gate.complete();
  EXPECT_FALSE(test::waitFor(std::move(first)).success);
  EXPECT_FALSE(test::waitFor(std::move(second)).success);
  EXPECT_EQ(count("airport"), 1u);
  EXPECT_FALSE(security.runningStartup().has_value());

  // The gate stays completed, so the next run passes it without waiting and picks up this new
  // outcome.
  airport = {true, std::nullopt};
  EXPECT_TRUE(test::waitFor(security.initialize()).success);
  EXPECT_TRUE(test::waitFor(security.initialize()).success);
  // Four calls to initialize made two runs: the first pair shared the failed one, the third call
  // ran again and the fourth got the kept success.
  EXPECT_EQ(count("airport"), 2u);
}

TEST_F(SecurityStartupTest, AStartDuringAnIdentityResetWaitsForItsEndEvenAFailedOne) {
  auto reset = std::make_shared<Completer<void>>();
  std::optional<SharedTask<void>> inProgress = reset->future();
  // Answers from the local variable at the time of the call, so clearing it later makes the reset
  // look finished.
  services.identityResetInProgress = [&] { return inProgress; };
  Security security(timeline, clock, services);
  auto start = security.initialize();
  test::drainEvents();
  EXPECT_EQ(count("airport"), 0u);
  // Cleared before the reset is failed, so a start-up that asks again finds none in progress.
  inProgress.reset();
  reset->fail(std::make_exception_ptr(StateError("reset failed")));
  EXPECT_TRUE(test::waitFor(std::move(start)).success);
  EXPECT_EQ(count("airport"), 1u);
}

TEST_F(SecurityStartupTest, CrashReportHousekeepingFollowsTheSetting) {
  struct Case {
    std::optional<bool> setting;
    std::size_t runs;
  };
  // A setting that was never made counts as on; an explicit false is what skips the uploads and
  // the clean-up.
  for (const Case& c : {Case{std::nullopt, 1}, Case{true, 1}, Case{false, 0}}) {
    calls.clear();
    services.crashReportSetting = [&] { return c.setting; };
    Security security(timeline, clock, services);
    // Called directly, so neither a start-up nor the 3 s delay is needed.
    test::waitFor(security.runBackgroundTasks());
    test::drainEvents();
    EXPECT_EQ(count("upload"), c.runs);
    EXPECT_EQ(count("stale"), c.runs);
  }
}

TEST(SecurityStartupBudgets, TrimDetailAndTheSessionVerifyBudget) {
  struct Trim {
    std::size_t length;
    std::string expected;
  };
  // 241 characters stay whole although they exceed 240; 242 are cut to 240 plus three dots, 243 in
  // all.
  for (const Trim& c : {Trim{241, std::string(241, 'a')}, Trim{242, std::string(240, 'a') + "..."},
                        Trim{0, ""}}) {
    EXPECT_EQ(trimDetail(std::string(c.length, 'a')), c.expected) << c.length;
  }
  struct Budget {
    std::chrono::milliseconds elapsed;
    std::optional<std::chrono::milliseconds> budget;
  };
  // The rows fit 14000 ms minus the elapsed time, capped at 12000: 4000 leaves 10000 and 13000
  // leaves 1000. At 13500 only 500 would remain, and the answer is none.
  for (const Budget& c : {Budget{0ms, 12000ms}, Budget{1000ms, 12000ms}, Budget{4000ms, 10000ms},
                          Budget{13000ms, 1000ms}, Budget{13500ms, std::nullopt}, Budget{30000ms, std::nullopt}}) {
    EXPECT_EQ(sessionVerifyBudget(c.elapsed), c.budget) << c.elapsed.count();
  }
}

TEST(SecurityStartupBudgets, AStepBeyondTwentySecondsFailsWithTheBarrierTimeout) {
  test::FakeClock clock;
  Completer<int> never;
  // The task starts when it is created, so its time limit is already running when the clock is
  // advanced.
  auto wait = withStartupStepTimeout(never.future().get(), clock);
  clock.advance(20s);
  try {
    test::waitFor(std::move(wait));
    // Reached if the wait returns without an error. Another exception type would pass the handler
    // below and fail the test as well.
    FAIL();
  } catch (const StartupStepTimeout& error) {
    EXPECT_EQ(error.limit(), 20s);
  }
  never.complete(1);
}

// Sets both the access and the change time. For a link the flag ages the link itself; without it
// the call would follow the link and change its target. The assertion ends this helper, not the
// calling test.
void touchAged(const std::filesystem::path& path, std::chrono::hours age, bool link = false) {
  const auto when = std::chrono::system_clock::now() - age;
  const auto seconds = std::chrono::system_clock::to_time_t(when);
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, link ? AT_SYMLINK_NOFOLLOW : 0), 0) << path;
}

TEST(TempFileCleanup, DeletesOnlyOurOwnOldTemporaryFiles) {
  test::TempDir tmp;
  test::TempDir outside;
  struct Case {
    std::string name;
    std::string kind;  // file, dir, link, foreign
    int ageHours;
    bool deleted;
  };
  // The first row meets the conditions for deletion; the others break them by age, name, ending,
  // file type or owner.
  const std::vector<Case> cases{
      {"tessoran_old.tmp", "file", 25, true},
      {"tessoran_new.tmp", "file", 23, false},
      {"other_old.tmp", "file", 25, false},
      {"tessoran_old.log", "file", 25, false},
      {"tessoran_dir.tmp", "dir", 25, false},
      // A link planted in the shared folder must not take a file elsewhere with it.
      {"tessoran_link.tmp", "link", 25, false},
      {"tessoran_foreign.tmp", "foreign", 25, false},
  };
  const bool root = ::geteuid() == 0;
  const auto target = outside.path() / "precious.txt";
  std::ofstream(target) << "keep";
  // Old enough to be deleted itself, so its age could not be what protects it if the link were
  // followed.
  touchAged(target, std::chrono::hours(48));
  for (const Case& c : cases) {
    const auto path = tmp.path() / c.name;
    if (c.kind == "dir") {
      std::filesystem::create_directory(path);
    } else if (c.kind == "link") {
      std::filesystem::create_symlink(target, path);
    } else {
      if (c.kind == "foreign" && !root) continue;  // only root can own a file for another user
      std::ofstream(path) << "x";
      if (c.kind == "foreign") {
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
      }
    }
    // Must come after the file is written, since writing sets the change time to now.
    touchAged(path, std::chrono::hours(c.ageHours), c.kind == "link");
  }
  TempFileTracker tracker;
  tracker.track(tmp.path() / "tessoran_old.tmp");
  cleanupOldTempFiles(tmp.path(), std::chrono::system_clock::now(), tracker);
  for (const Case& c : cases) {
    // Without root this file was never made, and its absence would look like a deletion.
    if (c.kind == "foreign" && !root) continue;
    // symlink_status looks at the link itself, so the check does not depend on whether its target
    // exists.
    EXPECT_EQ(!std::filesystem::exists(std::filesystem::symlink_status(tmp.path() / c.name)), c.deleted) << c.name;
  }
  EXPECT_TRUE(std::filesystem::exists(target));
  EXPECT_FALSE(tracker.isTracked(tmp.path() / "tessoran_old.tmp"));
  // A folder that cannot be listed ends the clean-up silently.
  EXPECT_NO_THROW(cleanupOldTempFiles(tmp.path() / "missing", std::chrono::system_clock::now(), tracker));
}

}  // namespace
}  // namespace kq
