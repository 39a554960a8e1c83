// The gate's background registration on a FakeClock: where the user id comes from, the two
// bounded waits and the timeline marks of each outcome.
#include "client/device/device_gate_registration.h"

#include <gtest/gtest.h>

#include "client/foundation/async/shared_task.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
using Candidates = std::vector<json>;

// Adapts a shared task to the plain task type the parts return. The shared task is taken by value,
// so the coroutine holds its own handle while it is suspended.
template <typename T>
QCoro::Task<T> awaitShared(SharedTask<T> task) {
  co_return co_await task;
}

// Scripted parts around two completers, so a test decides when the user load and the registration
// finish. The lambdas capture the fixture, and what they record adds up over all runs of one test.
struct GateRegistration : testing::Test {
  GateRegistrationParts parts() {
    GateRegistrationParts p;
    p.clock = &clock;
    p.airportId = [] { return std::string("AIRPORT_00000000000A"); };
    p.recentUserInfo = [this] { return recent; };
    p.loadUserCandidates = [this] { return awaitShared(loaded.future()); };
    p.registerDevice = [this](std::string user) {
      // Recorded before the answer is awaited, so a registration shows up here even while it is
      // pending.
      registered.push_back(user);
      return awaitShared(registration.future());
    };
    p.mark = [this](const std::string& stage, const std::string& detail) { marks.push_back(stage + "|" + detail); };
    p.onDeviceLimit = [this](std::string message) { limits.push_back(message); };
    p.reportIssue = [this](std::string kind, std::string, std::exception_ptr) { issues.push_back(kind); };
    return p;
  }
  // Shared, so that a test can look at isDone() and still wait for the same run.
  SharedTask<void> start() { return SharedTask<void>(registerDeviceForGate(parts())); }

  test::FakeClock clock;
  // Empty by default, which sends a run to the loaded candidates.
  std::optional<json> recent;
  Completer<Candidates> loaded;
  Completer<DeviceRegisterResult> registration;
  std::vector<std::string> registered, marks, limits, issues;
};

TEST(GateRegistrationUserId, TheFirstUsableCandidateOtherThanTheAirport) {
  const std::string airport = "AIRPORT_00000000000A";
  // Text is trimmed and a number becomes its decimal text, so both forms compare as strings.
  EXPECT_EQ(resolveRegistrationUserId(airport, {json(" 17 ")}), "17");
  EXPECT_EQ(resolveRegistrationUserId(airport, {json(42)}), "42");
  // "0", "NULL", blank text and false count as no user id and are passed over until the e-mail
  // fits.
  EXPECT_EQ(resolveRegistrationUserId(airport, {json("0"), json("NULL"), json(" "), json(false), json("ada@x.test")}),
            "ada@x.test");
  // The airport id is well formed, yet it names no user, so the next candidate is taken.
  EXPECT_EQ(resolveRegistrationUserId(airport, {json(airport), json("u-1")}), "u-1");
  // An over-long id is refused, not shortened.
  EXPECT_EQ(resolveRegistrationUserId(airport, {json(std::string(513, 'a'))}), std::nullopt);
  EXPECT_EQ(resolveRegistrationUserId(airport, {}), std::nullopt);
}

TEST_F(GateRegistration, ARecentUserRegistersAndMarksReady) {
  // The load is never completed in this test, so the run can finish only if the recent id makes it
  // unnecessary.
  recent = json{{"id", 17}};
  auto run = start();
  registration.complete(DeviceRegisterResult::ok());
  test::waitFor(run.get());
  EXPECT_EQ(registered, std::vector<std::string>{"17"});
  // Each mark is stage, "|" and detail; an empty detail leaves the bar at the end.
  EXPECT_EQ(marks, (std::vector<std::string>{"device.register.resolve_user.start|", "device.register.request.start|",
                                             "device.register.request.ready|"}));
}

TEST_F(GateRegistration, TheLoadedUserIsWaitedForFiveSeconds) {
  auto run = start();
  // One millisecond before the limit the run must still be waiting; the next one reaches the full
  // 5 s.
  clock.advance(std::chrono::milliseconds(4999));
  EXPECT_FALSE(run.isDone());
  clock.advance(std::chrono::milliseconds(1));
  test::waitFor(run.get());
  EXPECT_EQ(marks.back(), "device.register.no_user|");
  EXPECT_TRUE(registered.empty());
  loaded.complete(Candidates{json("late")});  // a late answer is dropped
  // Lets the late continuation run before the check, which would otherwise pass too early.
  test::drainEvents();
  EXPECT_TRUE(registered.empty());
}

TEST_F(GateRegistration, OutcomesOfTheRegistration) {
  {
    auto run = start();
    // Both candidates are usable, so the order decides and the uuid wins over the e-mail.
    loaded.complete(Candidates{json("uuid-1"), json("ada@x.test")});
    test::drainEvents();
    ASSERT_EQ(registered, std::vector<std::string>{"uuid-1"});
    registration.complete(DeviceRegisterResult::failure(DeviceRegisterError::limitExceeded, "limit (1)"));
    test::waitFor(run.get());
    EXPECT_EQ(marks.back(), "device.register.limit_exceeded|limit (1)");
    EXPECT_EQ(limits, std::vector<std::string>{"limit (1)"});
  }
  {
    recent = json{{"id", 17}};
    // A completer serves one answer, so each further run gets a fresh one.
    registration = Completer<DeviceRegisterResult>();
    auto run = start();
    // The recent id needs no waiting, so the whole 15 s count against the registration.
    clock.advance(std::chrono::seconds(15));
    test::waitFor(run.get());
    EXPECT_EQ(marks.back(), "device.register.timeout|");
    registration.complete(DeviceRegisterResult::ok());  // the registration itself went on
    test::drainEvents();
  }
  {
    registration = Completer<DeviceRegisterResult>();
    auto run = start();
    registration.complete(DeviceRegisterResult::failure(DeviceRegisterError::networkError, "网络错误"));
    test::waitFor(run.get());
    EXPECT_EQ(marks.back(), "device.register.failed|网络错误");
  }
  {
    GateRegistrationParts p = parts();
    // The co_return after the throw makes this lambda a coroutine, so the error is kept in the
    // task and surfaces when it is awaited.
    p.registerDevice = [](std::string) -> QCoro::Task<DeviceRegisterResult> {
      throw std::runtime_error("store locked");
      co_return DeviceRegisterResult::ok();
    };
    test::waitFor(registerDeviceForGate(std::move(p)));
    EXPECT_EQ(issues, std::vector<std::string>{"startup_device_register_failure"});
  }
  // Still the one call from the first block: a timeout, a network error and a thrown error do not
  // reach the limit handler.
  EXPECT_EQ(limits.size(), 1u);
}

}  // namespace
}  // namespace kq
