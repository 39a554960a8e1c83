// The device manager against the local test panel over the real request path: registration with
// its retries and fences, the heartbeat's clamps, back-off and codes, the shared device list and
// removal while blocked by the device limit. Time is the installation's FakeClock.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "client/device/testing/panel_device.h"
#include "client/foundation/build_config.h"
#include "client/net/net_settings.h"
#include "client/foundation/async/shared_task.h"
#include "tools/test_support/log_capture.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
namespace msg = device_messages;

// The fixture runs one user and one device against a live test panel. A test scripts the panel
// through fault or hold, drives the device manager, then judges by its result, its state and the
// panel's log. A held request follows a fixed order: hold, start the call, awaitHeld, change the
// session, releaseAll.
struct DevicePanelTest : testing::Test {
  // Counts what reached the panel, so an attempt answered with a scripted 503 counts too. The log
  // covers the whole test: where earlier traffic may have used the same action, take the count
  // first and compare the difference.
  std::size_t sent(const std::string& action) const {
    std::size_t n = 0;
    const json log = panel.controlGet("/log");
    for (const json& entry : log["entries"])
      if (entry["action"] == action) ++n;
    return n;
  }
  json fault(json body) const { return panel.control("/faults", body); }
  // Parks the matching request at the panel until releaseAll, which makes "while the panel
  // answers" a fixed point instead of a race.
  void hold(const std::string& action) const { fault({{"kind", "delay"}, {"hold", true}, {"action", action}}); }
  // Without this wait a test could change the session before its request had reached the panel. It
  // expects exactly one held request, so hold one at a time.
  void awaitHeld() const {
    ASSERT_TRUE(test::waitUntil([this] { return panel.controlGet("/faults/held")["held"] == 1; }));
  }
  void releaseAll() const { panel.control("/faults/release", {{"id", nullptr}}); }
  // Returns with the first heartbeat finished, so a heartbeat fault set afterwards meets the
  // test's own beat and is not used up by the first one.
  void registerHere() {
    ASSERT_TRUE(test::waitFor(device.devices.registerDevice(user)).success);
    // The first heartbeat went out at once; a test's own heartbeat must not find it in flight.
    ASSERT_TRUE(test::waitUntil([this] { return !device.devices.heartbeatInFlight(); }));
  }

  // The order of these members matters: the user is created on the panel, and the device needs
  // both. Destruction runs in reverse, so the device goes while its panel still exists.
  test::TestPanel panel;
  const int userId = test::PanelDevice::newUser(panel, "ada@example.test");
  const std::string user = std::to_string(userId);
  test::PanelDevice device{panel, "device-0001", userId};
};

TEST_F(DevicePanelTest, ARegistrationIsListedMarkedAndKeptAlive) {
  // Capture starts before registering because the first heartbeat, counted below, goes out during
  // registerHere.
  test::LogCapture log;
  registerHere();
  EXPECT_TRUE(device.devices.isRegistered());
  EXPECT_TRUE(device.devices.heartbeatScheduled());
  const auto marker = test::waitFor(device.client.store.store->read("device_registered_at"));
  ASSERT_TRUE(marker);
  // regex_match must cover the whole value: seconds of 05.000120 pass, while 05.120 or a trailing
  // zone letter fails.
  EXPECT_TRUE(std::regex_match(*marker, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6})"))) << *marker;
  EXPECT_EQ(test::waitFor(device.client.store.store->read("user_id")), user);
  // The first heartbeat goes out at once.
  ASSERT_TRUE(test::waitUntil([&] { return log.count("[DeviceManager] Heartbeat response → valid=true") == 1; }));

  const DeviceListResult list = test::waitFor(device.devices.listDevices());
  ASSERT_TRUE(list.success);
  ASSERT_EQ(list.devices.size(), 1u);
  const DeviceRecord& me = list.devices.front();
  EXPECT_EQ(me.deviceId, device.deviceId);
  EXPECT_EQ(me.deviceName, "Debian GNU/Linux 12 (bookworm) workstation");
  EXPECT_EQ(me.deviceType, net_settings::kPlatformName) << "the panel keeps the platform the device named";
  EXPECT_EQ(me.clientVersion, std::string(build::kAppVersion));
  EXPECT_TRUE(me.isCurrent);
  EXPECT_TRUE(me.isOnline);
  // This test sets no limit for the user, so the 3 comes from the panel.
  EXPECT_EQ(list.maxDevices, 3);
}

// The refusal comes before anything is bound or sent: an unchanged generation shows that work
// already running for the session is not invalidated by a bad call.
TEST_F(DevicePanelTest, ABlankUserIdLeavesTheSessionAlone) {
  const std::int64_t generation = device.devices.generation();
  const DeviceRegisterResult result = test::waitFor(device.devices.registerDevice(" \t"));
  EXPECT_EQ(result.error, DeviceRegisterError::invalidDevice);
  EXPECT_EQ(result.message, msg::kEmptyUserId);
  EXPECT_EQ(device.devices.generation(), generation);
  EXPECT_EQ(sent("device.register"), 0u);
}

// The panel handles the request and the connection then breaks, so the device cannot tell
// acceptance from loss. The manager settles it from the device list, which is why success comes
// with a single register request.
TEST_F(DevicePanelTest, ALostAnswerOfAnAcceptedRegistrationCountsOnceTheListShowsTheDevice) {
  fault({{"kind", "reset_after"}, {"handled", true}, {"action", "device.register"}});
  registerHere();
  EXPECT_EQ(sent("device.register"), 1u) << "no second request";
  EXPECT_TRUE(device.devices.isRegistered());
}

TEST_F(DevicePanelTest, TransientFailuresAreRetriedTwiceWithGrowingWaits) {
  test::LogCapture log;
  // Three failures match the three attempts, so no attempt is left that could succeed.
  fault({{"kind", "status"}, {"status", 503}, {"action", "device.register"}, {"times", 3}});
  // The task must run beside the test: its waits end only when the fake clock is advanced, so
  // waiting for it here would never finish.
  SharedTask<DeviceRegisterResult> registration{device.devices.registerDevice(user)};
  // Reads the wait in milliseconds from the log line of the given attempt. stoll stops at the
  // first character that is not a digit, so the text after the number does not matter. The -1 for
  // a missing line fails the range checks below.
  const auto waited = [&](int attempt) -> std::int64_t {
    const std::string head = "[DeviceManager] registerDevice retry " + std::to_string(attempt) + "/3 in ";
    if (!test::waitUntil([&] { return log.count(head) == 1; })) return -1;
    for (const auto& line : log.lines())
      if (auto at = line.find(head); at != std::string::npos) return std::stoll(line.substr(at + head.size()));
    return -1;
  };
  const std::int64_t first = waited(1);
  EXPECT_GE(first, 500);
  EXPECT_LT(first, 1000);
  // The wait varies within its range, so the clock moves by exactly what was logged: if 734 was
  // announced, 734 ms pass and the second attempt goes out.
  device.clock.advance(std::chrono::milliseconds(first));
  const std::int64_t second = waited(2);
  EXPECT_GE(second, 1000);
  EXPECT_LT(second, 2000);
  device.clock.advance(std::chrono::milliseconds(second));
  const DeviceRegisterResult result = test::waitFor(registration.get());
  EXPECT_EQ(result.error, DeviceRegisterError::networkError);
  EXPECT_EQ(log.count("registerDevice retry 3/3"), 0u) << "no wait after the third failure";
  EXPECT_EQ(sent("device.register"), 3u);
  EXPECT_FALSE(device.devices.isRegistered());
}

// A registration waiting to retry belongs to its session and to its manager: either ending ends
// the wait at once, with no time passing and no frame left suspended behind.
TEST_F(DevicePanelTest, ARegistrationsRetryWaitEndsWithTheSessionOrTheManager) {
  // Each ending takes the pointer itself, not the manager, because the last one destroys the
  // manager.
  const std::vector<std::pair<std::string, std::function<void(std::unique_ptr<DeviceManager>&)>>> ends = {
      {"sign-out", [](std::unique_ptr<DeviceManager>& m) { test::waitFor(m->resetForSignOut()); }},
      {"kick", [](std::unique_ptr<DeviceManager>& m) { m->processKick("kicked"); }},
      {"manager ends", [](std::unique_ptr<DeviceManager>& m) { m.reset(); }},
  };
  for (const auto& [name, end] : ends) {
    SCOPED_TRACE(name);
    test::LogCapture log;
    // One failure is enough to bring the registration into its first wait.
    fault({{"kind", "status"}, {"status", 503}, {"action", "device.register"}, {"times", 1}});
    // A manager of its own for each round, since the fixture's cannot be destroyed midway. It
    // shares the fixture's store, keys and action client.
    auto manager = std::make_unique<DeviceManager>(*device.client.store.store, device.client.keys,
                                                   ClientBootstrapTransportMode::v3Required, device.clock,
                                                   &device.fingerprint, &device.client.store.machine);
    manager->setLinks({&device.client.actions, {}});
    SharedTask<DeviceRegisterResult> registration{manager->registerDevice(user)};
    ASSERT_TRUE(test::waitUntil([&] { return log.count("[DeviceManager] registerDevice retry 1/3") == 1; }));
    end(manager);
    // The fake clock is never advanced here, so only the ending itself can finish the task. In the
    // last round the result is read after the manager is gone.
    ASSERT_TRUE(test::waitUntil([&] { return registration.isDone(); }, std::chrono::seconds(2)));
    EXPECT_EQ(test::waitFor(registration.get()).message, msg::kRegistrationCancelled);
  }
}

TEST_F(DevicePanelTest, ASignOutWhileThePanelAnswersDropsTheRegistration) {
  hold("device.register");
  SharedTask<DeviceRegisterResult> registration{device.devices.registerDevice(user)};
  awaitHeld();
  // The sign-out completes before the release. It removes any stored marker, so the one found at
  // the end must have been written afterwards.
  test::waitFor(device.devices.resetForSignOut());
  releaseAll();
  const DeviceRegisterResult result = test::waitFor(registration.get());
  EXPECT_EQ(result.message, msg::kRegistrationDropped);
  EXPECT_FALSE(device.devices.heartbeatScheduled());
  EXPECT_FALSE(device.devices.isRegistered());
  // The hook wrote the marker when the panel accepted; the answer itself was dropped.
  EXPECT_TRUE(test::waitFor(device.client.store.store->read("device_registered_at")));
}

TEST_F(DevicePanelTest, AtTheLimitTheDeviceIsBlockedUntilAnotherIsRemoved) {
  // The other device fills the single place, so this one arrives as the second and is refused.
  panel.control("/users/device-limit", {{"user_id", userId}, {"limit", 1}});
  panel.control("/devices", {{"user_id", userId}, {"device_id", "device-other"}, {"device_name", "Other"}});
  std::vector<std::string> limits;
  device.devices.setDeviceLimitCallback([&](std::string message) { limits.push_back(message); });

  const DeviceRegisterResult blocked = test::waitFor(device.devices.registerDevice(user));
  EXPECT_EQ(blocked.error, DeviceRegisterError::limitExceeded);
  EXPECT_EQ(blocked.message, "device limit reached (1)");
  // The callback fires once, with the same message the caller receives.
  EXPECT_EQ(limits, std::vector<std::string>{"device limit reached (1)"});
  EXPECT_EQ(sent("device.register"), 1u) << "not retried";
  EXPECT_TRUE(device.devices.isLimitBlocked());
  EXPECT_FALSE(device.devices.heartbeatScheduled());

  // Removing the other device frees the place, and this one takes it before the removal answers.
  const DeviceRemoveResult removed = test::waitFor(device.devices.removeDevice("device-other"));
  EXPECT_TRUE(removed.success);
  EXPECT_TRUE(device.devices.isRegistered());
  EXPECT_FALSE(device.devices.isLimitBlocked());
  const DeviceListResult list = test::waitFor(device.devices.listDevices());
  ASSERT_EQ(list.devices.size(), 1u);
  EXPECT_EQ(list.devices.front().deviceId, device.deviceId);

  const DeviceRemoveResult unknown = test::waitFor(device.devices.removeDevice("device-gone"));
  EXPECT_FALSE(unknown.success);
  EXPECT_TRUE(unknown.message) << "the panel's message";
}

// Unlike a sign-out, this ends only the registration: the marker and the heartbeat go, the user
// stays bound.
TEST_F(DevicePanelTest, RemovingThisDeviceEndsItsRegistration) {
  registerHere();
  const DeviceRemoveResult removed = test::waitFor(device.devices.removeDevice(device.deviceId));
  EXPECT_TRUE(removed.success);
  EXPECT_FALSE(device.devices.isRegistered());
  EXPECT_FALSE(device.devices.heartbeatScheduled());
  EXPECT_EQ(device.devices.userId(), user) << "still bound";
  EXPECT_EQ(test::waitFor(device.client.store.store->read("device_registered_at")), std::nullopt);
}

TEST_F(DevicePanelTest, ScreensOpeningAtOnceShareOneListAndASessionChangeDropsIt) {
  registerHere();
  const std::size_t before = sent("device.list");
  // Both calls start before either is awaited; awaited one after the other, they would have no
  // request in flight to share.
  SharedTask<DeviceListResult> first{device.devices.listDevices()};
  SharedTask<DeviceListResult> second{device.devices.listDevices()};
  EXPECT_TRUE(test::waitFor(first.get()).success);
  EXPECT_TRUE(test::waitFor(second.get()).success);
  EXPECT_EQ(sent("device.list"), before + 1);

  hold("device.list");
  SharedTask<DeviceListResult> stale{device.devices.listDevices()};
  awaitHeld();
  // Binding another user while the answer is held makes it belong to a past session, so it is
  // dropped even though the panel answered properly.
  device.devices.bindSession("someone-else");
  releaseAll();
  EXPECT_EQ(test::waitFor(stale.get()).message, msg::kListDropped);
  EXPECT_TRUE(test::waitFor(device.devices.listDevices()).success) << "a fresh request for the new session";
}

TEST_F(DevicePanelTest, TheHeartbeatFollowsThePanelsPeriodWithinItsClamp) {
  registerHere();
  struct Case {
    int requested;
    int interval;
  };
  // The period is clamped to 30 to 300: 10 becomes 30, 900 becomes 300, 45 passes. Zero and
  // negative values leave the interval as it was, here the 45 of the case before, so the order of
  // the cases matters.
  for (const Case c : {Case{10, 30}, Case{900, 300}, Case{45, 45}, Case{0, 45}, Case{-5, 45}}) {
    panel.control("/heartbeat", {{"next_heartbeat", c.requested}});
    const HeartbeatResult result = test::waitFor(device.devices.sendHeartbeat());
    EXPECT_TRUE(result.valid) << c.requested;
    EXPECT_EQ(device.devices.heartbeatInterval(), c.interval) << c.requested;
  }
  // The version follows the subscription; each answered heartbeat hands it on.
  panel.control("/heartbeat", {{"user_id", userId}, {"subscription_version", "v7"}});
  test::waitFor(device.devices.sendHeartbeat());
  ASSERT_FALSE(device.versions.empty());
  EXPECT_EQ(device.versions.back(), "v7");
}

TEST_F(DevicePanelTest, FailedHeartbeatsBackOffAndAlwaysClearTheInFlightFlag) {
  registerHere();
  fault({{"kind", "status"}, {"status", 500}, {"action", "device.heartbeat"}, {"times", 3}});
  // The first failure gives 300, the second 600, and the third stays at 600.
  const std::vector<int> intervals = {300, 600, 600};
  for (std::size_t i = 0; i < intervals.size(); ++i) {
    const HeartbeatResult result = test::waitFor(device.devices.sendHeartbeat());
    EXPECT_FALSE(result.valid);
    // The result carries 60 in each round, whatever interval the manager itself keeps.
    EXPECT_EQ(result.nextInterval, 60);
    EXPECT_EQ(device.devices.heartbeatFailures(), int(i + 1));
    EXPECT_EQ(device.devices.heartbeatInterval(), intervals[i]);
    EXPECT_FALSE(device.devices.heartbeatInFlight());
    EXPECT_TRUE(device.devices.heartbeatScheduled()) << "heartbeats go on after any number of failures";
  }
  EXPECT_TRUE(test::waitFor(device.devices.sendHeartbeat()).valid);
  EXPECT_EQ(device.devices.heartbeatFailures(), 0);
  EXPECT_EQ(device.devices.heartbeatInterval(), 300) << "the answer's period brings it back";
}

TEST_F(DevicePanelTest, AHeartbeatAnsweredAfterASignOutTouchesNothing) {
  registerHere();
  hold("device.heartbeat");
  SharedTask<HeartbeatResult> beat{device.devices.sendHeartbeat()};
  awaitHeld();
  test::waitFor(device.devices.resetForSignOut());
  releaseAll();
  const HeartbeatResult result = test::waitFor(beat.get());
  EXPECT_FALSE(result.valid);
  // A dropped beat reports 0, not the 60 of a failed one, and is not counted as a failure, so it
  // cannot slow the next session's heartbeats.
  EXPECT_EQ(result.nextInterval, 0);
  EXPECT_FALSE(device.devices.heartbeatInFlight());
  EXPECT_EQ(device.devices.heartbeatFailures(), 0);
}

TEST_F(DevicePanelTest, TheHeartbeatsCodes) {
  // Registered first, this device keeps the only place when the limit later falls to 1, and the
  // device under test is the one beyond it.
  panel.control("/devices", {{"user_id", userId}, {"device_id", "device-earlier"}});
  registerHere();
  int kicks = 0;
  std::vector<std::string> limits;
  device.devices.setKickedCallback([&](std::string) { ++kicks; });
  device.devices.setDeviceLimitCallback([&](std::string message) { limits.push_back(message); });

  // Unknown to the panel: registered again, one re-registration.
  fault({{"kind", "inner"}, {"code", 3003}, {"action", "device.heartbeat"}});
  const std::size_t registrations = sent("device.register");
  const HeartbeatResult unknown = test::waitFor(device.devices.sendHeartbeat());
  EXPECT_TRUE(unknown.notFound);
  EXPECT_EQ(sent("device.register"), registrations + 1);
  EXPECT_TRUE(device.devices.isRegistered());
  // Registering again sends a heartbeat of its own, which must finish before the test sends the
  // next.
  ASSERT_TRUE(test::waitUntil([this] { return !device.devices.heartbeatInFlight(); }));

  // Beyond a lowered limit, the device registered later goes offline; the session stays bound.
  panel.control("/users/device-limit", {{"user_id", userId}, {"limit", 1}});
  const std::int64_t generation = device.devices.generation();
  const HeartbeatResult offline = test::waitFor(device.devices.sendHeartbeat());
  EXPECT_FALSE(offline.valid);
  EXPECT_EQ(limits.size(), 1u);
  EXPECT_TRUE(device.devices.isLimitBlocked());
  EXPECT_FALSE(device.devices.heartbeatScheduled());
  EXPECT_EQ(device.devices.generation(), generation);
  EXPECT_EQ(device.devices.userId(), user);
  // Valid does not prove that the panel was asked: an unregistered device gets it without a
  // request.
  EXPECT_TRUE(test::waitFor(device.devices.sendHeartbeat()).valid) << "not registered: nothing is sent";

  // Kicked: the session ends once, both stored entries go.
  panel.control("/users/device-limit", {{"user_id", userId}, {"limit", 3}});
  // With room again, a plain registration is enough to leave the blocked state.
  registerHere();
  panel.control("/devices/kicked", {{"device_id", device.deviceId}});
  const HeartbeatResult kicked = test::waitFor(device.devices.sendHeartbeat());
  EXPECT_TRUE(kicked.kicked);
  EXPECT_EQ(kicks, 1);
  EXPECT_EQ(device.devices.userId(), std::nullopt);
  EXPECT_FALSE(device.devices.heartbeatScheduled());
  test::drainEvents();
  // The user is unbound by the time the heartbeat returns, but the stored entries may go a little
  // later, so the store is polled.
  EXPECT_TRUE(test::waitUntil([&] {
    return !test::waitFor(device.client.store.store->read("user_id")) &&
           !test::waitFor(device.client.store.store->read("device_registered_at"));
  }));
}

}  // namespace
}  // namespace kq
