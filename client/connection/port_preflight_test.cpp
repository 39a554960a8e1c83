// The connect's port pre-check end to end: real loopback listeners and listener processes, the
// system's owner lookup, a fake clock for the wait and a host standing in for the manager.
#include "client/connection/port_preflight.h"

#include <gtest/gtest.h>

#include "client/connection/testing/port_holders.h"
#include "client/foundation/log/diag_breadcrumbs.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/log_capture.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using std::chrono::milliseconds;
// The address the probes use when nothing is shared on the LAN, so a socket a test holds here
// collides with the pre-check's own binds.
const PortProbeBindAddress kPreflightLoopback = portProbeBindAddresses(false).front();

struct FakeHost : PortPreflightHost {
  std::optional<std::string> lastError;
  bool running = false;
  bool engineRunning = false;
  std::optional<int> lifecycle;
  // Answers of prepareConnect by call number, the last one repeating. It must not be empty:
  // `size() - 1` would wrap around and the index would run past the end.
  std::vector<bool> settles{true};
  int prepareCalls = 0;
  std::optional<milliseconds> sessionDuration;
  std::optional<std::chrono::system_clock::time_point> disconnected;

  void setLastErrorText(std::string text) override { lastError = std::move(text); }
  bool isRunning() const override { return running; }
  bool coreEngineRunning() const override { return engineRunning; }
  std::optional<int> nativeLifecycleState() const override { return lifecycle; }
  QCoro::Task<bool> prepareConnect() override {
    // The increment counts the call and picks its answer: with {false, true}, three calls read
    // indexes 0, 1 and 1.
    const bool settled = settles[std::min<std::size_t>(prepareCalls++, settles.size() - 1)];
    // Keeps the interface's rule that a false result has already set the error text, which lets a
    // test check that the pre-check does not overwrite it.
    if (!settled) lastError = "engine did not settle";
    co_return settled;
  }
  std::optional<milliseconds> lastSessionDuration() const override { return sessionDuration; }
  std::optional<std::chrono::system_clock::time_point> disconnectedAt() const override { return disconnected; }
};

// Searches the process-wide breadcrumb list, so an expected count of 1 holds only while no other
// run in the process leaves the same message.
std::size_t breadcrumbCount(const std::string& message) {
  std::size_t n = 0;
  for (const auto& b : DiagBreadcrumbs::instance().entries())
    if (b.category == "state" && b.message == message) ++n;
  return n;
}

struct PreflightTest : ::testing::Test {
  // The report and prompt slots outlive a test, so records of an earlier one are dropped before
  // each start.
  PreflightTest() { clearPortPreflightRecordsForTesting(); }
  test::FakeClock clock;
  FakeHost host;
  // Pids the pre-check wanted to terminate. They are only recorded, so a test can assert that no
  // process would have been signalled.
  std::vector<int> signalled;
  test::LogCapture log;

  PortProbeEnvironment environment() {
    PortProbeEnvironment env;
    env.clock = &clock;
    env.terminate = [this](int pid) { signalled.push_back(pid); };
    // The lambda captures nothing because a coroutine reads captures through the closure object,
    // which may be gone when it resumes. `lookup` lives in the coroutine's own frame until the
    // awaited result is there.
    env.lookupOwner = [](int port, bool udp) -> QCoro::Task<std::optional<PortOwner>> {
      PortOwnerLookup lookup;  // the system's tools on real time
      co_return co_await lookup.lookup(port, udp);
    };
    return env;
  }
  // Runs the pre-check to its end on the fake clock, so a wait of many seconds costs no such time.
  // Tests that replace part of the environment call driveWithFakeClock themselves.
  std::optional<std::map<int, int>> preflight(PortPreflightRequest request) {
    return test::driveWithFakeClock(clock, preflightLocalPorts(host, std::move(request), environment()));
  }
};

TEST_F(PreflightTest, FreePortsPassSilently) {
  const int base = test::freePortRun(2, 21780);
  const auto before = DiagBreadcrumbs::instance().entries().size();
  const auto started = clock.now();
  // HTTP takes the upper port and SOCKS the lower, which is also tested for UDP.
  const auto remap = preflight({{base + 1, base}, true, false, base});
  // An empty map means go ahead with the requested ports; a refusal would be none, which does not
  // compare equal to it.
  EXPECT_EQ(remap, (std::map<int, int>{}));
  EXPECT_EQ(log.count("Port pre-check"), 0u);
  EXPECT_EQ(DiagBreadcrumbs::instance().entries().size(), before);
  EXPECT_FALSE(lastPortPreflightReport(started));
  EXPECT_FALSE(host.lastError);
  EXPECT_EQ(host.prepareCalls, 0);
}

TEST_F(PreflightTest, APortReleasedWhileWaiting) {
  const int port = test::freePortRun(1, 21880);
  // Plays the listener of a session that is still closing: while it is open, each probe of the
  // port reports a conflict.
  auto previousSession = bindPortProbeSocket(kPreflightLoopback, port);
  std::vector<std::optional<std::vector<int>>> seen;
  auto subscription = portsAwaitingRelease().subscribe([&](const auto& ports) { seen.push_back(ports); });
  // Two seconds before the start; with the 3000 ms of waiting, the report's since_disconnect_ms
  // becomes 5000.
  host.disconnected = clock.now() - std::chrono::seconds(2);
  host.sessionDuration = milliseconds(65000);
  const auto started = clock.now();

  // The previous session lets go of its listener just before the fourth pass.
  auto env = environment();
  // One port means one probe per pass, so this counts passes. The socket closes before the fourth
  // probe runs, and that pass already finds the port free.
  int passes = 0;
  env.probePort = [&](int p, bool udp) {
    if (++passes == 4) previousSession.close();
    return probeLocalPort(p, false, udp);
  };
  const auto remap = test::driveWithFakeClock(clock, preflightLocalPorts(host, {{port}, true, false, std::nullopt}, env));
  EXPECT_EQ(remap, (std::map<int, int>{}));
  // The awaited ports while waiting, none once the wait is over.
  EXPECT_EQ(seen, (std::vector<std::optional<std::vector<int>>>{std::vector<int>{port}, std::nullopt}));
  // Four passes have three pauses between them, 3000 ms in all. The last pass was free, so no
  // error, address or owner is left to name.
  const std::string detail = "action=waited attempts=4 waited_ms=3000 errno=null bind=null owner=null";
  EXPECT_EQ(log.count("[MirdCore] Port pre-check passed after " + detail), 1u);
  EXPECT_EQ(breadcrumbCount("port_preflight waited"), 1u);
  const auto report = lastPortPreflightReport(started);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->toDetails().dump(),
            R"({"port_action":"waited","port_retry_count":4,"port_wait_ms":3000,"prev_session_ms":65000,)"
            R"("since_disconnect_ms":5000})");
  EXPECT_FALSE(lastPortPreflightReport(clock.now() + std::chrono::seconds(1)));  // older than that attempt
}

TEST_F(PreflightTest, SocksPortHeldByAnotherProgram) {
  // Three ports in a row: SOCKS, HTTP above it, and one more that the replacement search can land
  // on.
  const int socks = test::freePortRun(3, 21080);
  const int http = socks + 1;
  // The holder is a separate process, because a socket of the test itself would be classed as
  // self_current and not as external.
  auto holder = test::PortHoldingProcess::python(socks);
  ASSERT_TRUE(holder);
  const auto started = clock.now();

  // System-proxy mode: replacement ports for this connect; the requested HTTP port is skipped.
  const auto remap = preflight({{http, socks}, true, false, socks});
  ASSERT_TRUE(remap);
  // HTTP is free and so is missing from the map. Above the taken port, socks + 1 is already
  // promised to HTTP, which leaves socks + 2.
  EXPECT_EQ(*remap, (std::map<int, int>{{socks, socks + 2}}));
  const std::string s = std::to_string(socks);
  // The conflict never clears, so the wait runs out: 19 passes with 18 pauses give 18000 ms. The
  // errno 98 is Linux's address-in-use code and ties this text to that system.
  EXPECT_EQ(log.count("[MirdCore] Port pre-check: " + s + " held by another program \u2014 using " + s + "->" +
                      std::to_string(socks + 2) + " for this connect only (settings unchanged; action=auto_port "
                      "attempts=19 waited_ms=18000 errno=98 bind=loopback_v4 owner=external)"),
            1u);
  EXPECT_EQ(breadcrumbCount("port_preflight auto_port"), 1u);
  // A conflict solved by a replacement port must not leave a prompt, or the shell could show a
  // dialog for a connect that went ahead.
  EXPECT_FALSE(pendingPortConflictPrompt(started));
  EXPECT_TRUE(signalled.empty());

  // Proxy-only mode (or LAN credentials on): refused, with the dialog's prompt.
  const auto refused = preflight({{http, socks}, false, false, socks});
  EXPECT_FALSE(refused);
  EXPECT_EQ(host.lastError, "Local proxy port already in use: " + s +
                                ". Close the conflicting app or change the port in Settings \u2192 Local Proxy.");
  const auto prompt = pendingPortConflictPrompt(started);
  ASSERT_TRUE(prompt);
  // The prompt lists just the port in conflict, not the free HTTP port of the same request.
  EXPECT_EQ(prompt->ports, std::vector<int>{socks});
  ASSERT_TRUE(prompt->ownerName);
  // A substring is enough, as the interpreter's process name can carry a version suffix.
  EXPECT_NE(prompt->ownerName->find("python"), std::string::npos);
  EXPECT_EQ(log.count("[MirdCore] Port conflict: occupied=[" + s + "] (action=prompt_user attempts=19 "
                      "waited_ms=18000 errno=98 bind=loopback_v4 owner=external). Refusing to start (strict binding)."),
            1u);
  EXPECT_EQ(lastPortPreflightReport(started)->toDetails()["port_owner"], "external");
  EXPECT_TRUE(signalled.empty());

  // The next pre-check clears the prompt when it begins.
  holder.reset();
  EXPECT_EQ(preflight({{http, socks}, false, false, socks}), (std::map<int, int>{}));
  EXPECT_FALSE(pendingPortConflictPrompt(started));
  // `started` lies before all three runs, so the time filter hides nothing here: the free pass
  // really has emptied the slot.
  EXPECT_FALSE(lastPortPreflightReport(started));
}

TEST_F(PreflightTest, RefusalsAndTheirTexts) {
  const int port = test::freePortRun(1, 21980);
  auto ourListener = bindPortProbeSocket(kPreflightLoopback, port);

  // Our own listener (no other process holds it) never clears: refused after the wait.
  EXPECT_FALSE(preflight({{port}, true, false, std::nullopt}));
  EXPECT_EQ(host.lastError, "Local proxy port already in use: " + std::to_string(port) +
                                ". Close the conflicting app or change the port in Settings \u2192 Local Proxy.");
  EXPECT_EQ(log.count("owner=self_current). Refusing to start (strict binding)."), 1u);
  // Looking back an hour rules out the time filter as the cause: a port held by this process
  // leaves no prompt at all.
  EXPECT_FALSE(pendingPortConflictPrompt(clock.now() - std::chrono::hours(1)));

  // An engine that will not settle ends the pre-check at once, with the guard's own text.
  host.engineRunning = true;
  // The listener is still open, so the first pass meets a conflict, finds an engine to settle and
  // gets false from the host.
  host.settles = {false};
  host.lastError.reset();
  EXPECT_FALSE(preflight({{port}, true, false, std::nullopt}));
  EXPECT_EQ(host.lastError, "engine did not settle");
  // The first refusal above saw no running engine and no lifecycle state, so it never called the
  // guard.
  EXPECT_EQ(host.prepareCalls, 1);
  EXPECT_EQ(log.count("[MirdCore] Port pre-check: in-process engine still holds or is releasing listeners \u2014 "
                      "settling it first"),
            1u);

  // A known, non-zero lifecycle state while not running counts as an engine releasing listeners.
  host.engineRunning = false;
  host.lifecycle = 3;
  host.settles = {true};
  // With the port free on the first pass, the lifecycle state set above has no effect and the
  // guard's count stays at 1.
  ourListener.close();
  EXPECT_EQ(preflight({{port}, true, false, std::nullopt}), (std::map<int, int>{}));
  EXPECT_EQ(host.prepareCalls, 1);  // free at once: nothing to settle
  // The port is taken again and the state is still 3, but a running session stops that state from
  // counting as an engine to settle.
  host.running = true;
  auto again = bindPortProbeSocket(kPreflightLoopback, port);
  EXPECT_FALSE(preflight({{port}, true, false, std::nullopt}));
  EXPECT_EQ(host.prepareCalls, 1);  // a running session's state is no leftover
}

TEST_F(PreflightTest, BindRefusedWithoutConflict) {
  auto env = environment();
  // Code 10013 is no address-in-use code and `occupied` is false, so isBindError() holds. Waiting
  // cannot help then, hence one attempt and 0 ms.
  env.probePort = [](int port, bool) { return PortProbeEntry{port, 10013, "loopback_v4", false, false}; };
  env.lookupOwner = [](int, bool) -> QCoro::Task<std::optional<PortOwner>> { co_return std::nullopt; };
  const auto started = clock.now();
  // Replacement ports are allowed here, yet the result is a refusal: they answer conflicts, not
  // bind errors.
  const auto result = test::driveWithFakeClock(clock, preflightLocalPorts(host, {{21080}, true, false, std::nullopt}, env));
  EXPECT_FALSE(result);
  EXPECT_EQ(host.lastError, "Local proxy listener bind refused: errno=10013 (loopback_v4)");
  EXPECT_EQ(log.count("[MirdCore] Port pre-check failed without EADDRINUSE (action=bind_error attempts=1 waited_ms=0 "
                      "errno=10013 bind=loopback_v4 owner=null) \u2014 not a port conflict"),
            1u);
  // Values that are not known leave no key at all: there is no owner, session length or disconnect
  // time in this text.
  EXPECT_EQ(lastPortPreflightReport(started)->toDetails().dump(),
            R"({"port_action":"bind_error","port_retry_count":1,"port_wait_ms":0,"port_errno":10013,)"
            R"("port_bind_address":"loopback_v4"})");

  // A set `bind` without a code is still a bind error, and the text then says "unknown" in place
  // of a number.
  env.probePort = [](int port, bool) { return PortProbeEntry{port, std::nullopt, "any_v4", false, false}; };
  EXPECT_FALSE(test::driveWithFakeClock(clock, preflightLocalPorts(host, {{21080}, true, true, std::nullopt}, env)));
  EXPECT_EQ(host.lastError, "Local proxy listener bind refused: errno=unknown (any_v4)");
}

}  // namespace
}  // namespace kq
