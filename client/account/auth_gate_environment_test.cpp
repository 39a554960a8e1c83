// The gate's start-up issues and their automatic recovery in fake time: the timer retries with
// their back-off, the trigger throttle, the offers that come after 60 s, the waits for the device
// identity and the storage adoption, and the reports with their once-per-launch rule.
#include <gtest/gtest.h>

#include <algorithm>

#include "client/account/auth_gate.h"
#include "client/account/local_identity_reset.h"
#include "client/account/session/session_data_cache.h"
#include "client/account/session/user_api.h"
#include "client/connection/connect_fences.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using namespace std::chrono_literals;
using View = AuthGate::View;
using json = nlohmann::ordered_json;

constexpr const char* kNetwork = "V3 bootstrap failed: timeout";
constexpr const char* kDeviceIdentity = "device identity unavailable";
constexpr const char* kAdoption = "storage adoption deferred";

class NoUsers : public UserApi {
 public:
  QCoro::Task<UserInfo> getUserInfo() override { co_return UserInfo{}; }
};

struct Report {
  std::string kind;
  json fields;
};

class EnvironmentRecoveryTest : public ::testing::Test {
 protected:
  EnvironmentRecoveryTest() {
    prerequisites.complete();
    static int launches = 0;
    launch = "launch-" + std::to_string(++launches);  // the report rule is per launch and process-wide
  }

  void start() {
    AuthGateParts p{clock, cache, users, fences, prerequisites.future()};
    // Not coroutine lambdas: their closures die with the gate while they may still wait.
    p.securityInitialize = [this] { return securityInitialize(); };
    p.sessionToken = []() -> QCoro::Task<std::optional<std::string>> { co_return std::nullopt; };
    p.airportId = [] { return std::string("AIRPORT_0123456789AB"); };
    p.mark = [this](const std::string& stage, const std::string& detail) {
      if (stage == "auth_gate.environment.auto_retry") retries.push_back(seconds() + " " + detail);
      if (stage == "auth_gate.check_auth.start") ++checks;
      marks.push_back(detail.empty() ? stage : stage + "=" + detail);
    };
    p.claims = &claims;
    p.disconnectTunnel = []() -> QCoro::Task<bool> { co_return true; };
    p.tunnelActive = [this]() -> QCoro::Task<bool> { co_return tunnelStuck; };
    gate = std::make_unique<AuthGate>(std::move(p));
    AuthGate::RecoveryParts r;
    r.openRetryTriggers = [this](std::function<void(const std::string&)> listener) {
      trigger = std::move(listener);
      return Subscription([this] { trigger = nullptr; });
    };
    r.uiHidden = [this] { return hidden; };
    r.waitForUnlock = [this](std::chrono::milliseconds timeout) { return waitForUnlock(timeout); };
    r.tryUnlockNow = [this] { return tryUnlockNow(); };
    r.waitForAdoptionCommit = [this](std::chrono::milliseconds timeout) { return waitForAdoptionCommit(timeout); };
    r.needsAdoptionConsent = [this] { return consentNeeded; };
    r.launchId = [this] { return launch; };
    r.storageMode = [] { return std::string("locked"); };
    r.lastBootstrapFailure = [] { return std::string("timeout"); };
    r.reportStartupIssue = [this](std::string kind, std::string, std::exception_ptr, json fields) {
      reports.push_back({kind, fields});
      return QCoro::Task<void>([]() -> QCoro::Task<void> { co_return; }());
    };
    r.resetLocalIdentity = [this](bool allowAbandon, bool consentOnly) { return resetLocalIdentity(allowAbandon, consentOnly); };
    r.waiveDeviceIdentity = [this] { return waive(); };
    gate->setRecoveryParts(std::move(r));
    gate->onChanged = [this] { ++redraws; };
    gate->initState();
    test::drainEvents();
  }

  QCoro::Task<SecurityOutcome> securityInitialize() {
    if (hold) {
      SharedTask<void> wait = hold->future();
      co_await wait;
    }
    std::optional<std::string> message = failure;
    co_return SecurityOutcome{!message, message};
  }
  QCoro::Task<bool> waitForUnlock(std::chrono::milliseconds timeout) {
    ++unlockWaits;
    if (!unlocked) co_await clock.sleep(timeout);
    co_return unlocked;
  }
  QCoro::Task<bool> tryUnlockNow() { co_return unlocked; }
  // The commit signal, looked for every second.
  QCoro::Task<bool> waitForAdoptionCommit(std::chrono::milliseconds timeout) {
    for (auto waited = 0ms; !committed && waited < timeout; waited += 1s) co_await clock.sleep(1s);
    co_return committed;
  }

  // The local identity reset: refused while a sign-out is undeliverable, unless given up.
  QCoro::Task<LocalIdentityResetOutcome> resetLocalIdentity(bool allowAbandon, bool consentOnly) {
    resets.push_back({allowAbandon, consentOnly});
    if (signOutUndeliverable && !allowAbandon) throw LogoutRevocationPendingError();
    failure.reset();  // the check after the reset reaches the sign-in screen
    co_return LocalIdentityResetOutcome::complete;
  }
  QCoro::Task<void> waive() {
    ++waivers;
    failure.reset();
    co_return;
  }

  void advance(std::chrono::milliseconds d) {
    for (auto step = 1s; d > 0ms; d -= step) {
      clock.advance(std::min<std::chrono::milliseconds>(d, step));
      test::drainEvents();
    }
  }
  void fire(const std::string& name) {
    ASSERT_TRUE(trigger);
    trigger(name);
    test::drainEvents();
  }
  std::string seconds() const {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(clock.monotonicNow() - started).count());
  }
  bool marked(const std::string& mark) const { return std::find(marks.begin(), marks.end(), mark) != marks.end(); }

  void TearDown() override {
    gate.reset();
    if (hold && !hold->isCompleted()) hold->complete();
    clock.advance(2h);
    test::drainEvents();
  }

  test::FakeClock clock;
  std::chrono::steady_clock::time_point started = clock.monotonicNow();
  SessionDataCache cache{clock};
  NoUsers users;
  ConnectFences fences;
  AutoConnectClaims claims;
  Completer<void> prerequisites;
  std::optional<std::string> failure = std::string(kNetwork);
  std::optional<Completer<void>> hold;
  std::string launch;
  bool hidden = false, unlocked = false, committed = false, consentNeeded = false;
  int unlockWaits = 0, checks = 0, redraws = 0, waivers = 0;
  bool signOutUndeliverable = false, tunnelStuck = false;
  std::vector<std::pair<bool, bool>> resets;
  std::function<void(const std::string&)> trigger;
  std::vector<std::string> retries, marks;
  std::vector<Report> reports;
  std::unique_ptr<AuthGate> gate;
};

// A network issue retries every 20 s while the window is shown and backs off while it is hidden;
// after 12 counted retries only a connectivity change retries, uncounted.
TEST_F(EnvironmentRecoveryTest, NetworkRetrySchedule) {
  const struct {
    bool hidden;
    std::vector<std::string> expected;
  } cases[] = {
      {false, {"20 attempt=1", "40 attempt=2", "60 attempt=3", "80 attempt=4", "100 attempt=5", "120 attempt=6",
               "140 attempt=7", "160 attempt=8", "180 attempt=9", "200 attempt=10", "220 attempt=11",
               "240 attempt=12"}},
      {true, {"20 attempt=1", "60 attempt=2", "140 attempt=3", "300 attempt=4", "600 attempt=5", "900 attempt=6",
              "1200 attempt=7", "1500 attempt=8", "1800 attempt=9", "2100 attempt=10", "2400 attempt=11",
              "2700 attempt=12"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hidden ? "hidden" : "shown");
    TearDown();
    retries.clear();
    started = clock.monotonicNow();
    hidden = c.hidden;
    start();
    ASSERT_EQ(gate->view(), View::issue);
    advance(c.hidden ? 3600s : 600s);
    EXPECT_EQ(retries, c.expected);
    EXPECT_FALSE(gate->autoRetryScheduled());
    EXPECT_EQ(gate->networkAutoRetries(), 12);
    retries.clear();
    fire("window_focused");  // counts only below the limit
    EXPECT_TRUE(retries.empty());
    fire("network_changed");
    ASSERT_EQ(retries.size(), 1u);
    EXPECT_EQ(retries[0].substr(retries[0].find(' ') + 1), "signal_retry after=12 trigger=network_changed");
    EXPECT_EQ(gate->view(), View::issue);
  }
}

TEST_F(EnvironmentRecoveryTest, TheHiddenBackOffReachesFiveMinutes) {
  const std::vector<std::pair<int, std::chrono::seconds>> table = {
      {0, 20s}, {1, 40s}, {2, 80s}, {3, 160s}, {4, 300s}, {5, 300s}, {11, 300s}};
  for (const auto& [n, delay] : table) EXPECT_EQ(AuthGate::autoRetryDelay(n), delay) << n;
}

// While the 20 s throttle runs a trigger only becomes the pending one (a later focus does not
// replace a pending connectivity change); the throttle's end retries once, uncounted, in place of
// the timer retry.
TEST_F(EnvironmentRecoveryTest, TriggersWaitForTheThrottle) {
  hidden = true;
  start();
  advance(20s);  // attempt 1; the next timer retry waits 40 s, the throttle 20 s
  ASSERT_EQ(retries, std::vector<std::string>{"20 attempt=1"});
  advance(5s);
  fire("window_focused");
  fire("network_changed");
  fire("window_focused");
  EXPECT_EQ(gate->pendingTrigger(), "network_changed");
  EXPECT_EQ(retries.size(), 1u);
  advance(15s);
  EXPECT_EQ(retries.back(), "40 signal_retry after=1 trigger=network_changed");
  advance(40s);
  EXPECT_EQ(retries, (std::vector<std::string>{"20 attempt=1", "40 signal_retry after=1 trigger=network_changed",
                                                "80 attempt=2"}));
}

// A connectivity change during a running check becomes the pending trigger when that check ends
// in a network issue.
TEST_F(EnvironmentRecoveryTest, AConnectivityChangeDuringACheckRetriesAfterIt) {
  hidden = true;
  start();
  hold.emplace();
  advance(20s);  // attempt 1 hangs in the security start-up
  ASSERT_TRUE(gate->loading());
  fire("network_changed");
  hold->complete();
  test::drainEvents();
  EXPECT_EQ(gate->pendingTrigger(), "network_changed");
  hold.reset();
  advance(20s);
  EXPECT_EQ(retries.back(), "40 signal_retry after=1 trigger=network_changed");
}

// A silent retry that ends in the same issue keeps the view as it is; a different issue redraws.
// A Retry pressed meanwhile runs once, after it.
TEST_F(EnvironmentRecoveryTest, SilentRetriesAndAQueuedRetry) {
  start();
  const int before = redraws;
  advance(20s);  // the same issue again
  EXPECT_EQ(retries.size(), 1u);
  EXPECT_EQ(redraws, before);
  failure = kAdoption;
  advance(20s);
  EXPECT_GT(redraws, before);

  failure = kNetwork;
  hold.emplace();
  advance(20s);
  ASSERT_EQ(gate->view(), View::keptIssue);
  gate->retry();
  gate->retry();
  const int checksBefore = checks;
  hold->complete();
  test::drainEvents();
  EXPECT_EQ(checks, checksBefore + 1);  // the queued Retry, once
  EXPECT_EQ(gate->view(), View::issue);
}

// A device-identity issue: the waiver after 60 s, never Reset, one report per launch; once the
// store unlocks, the check runs again.
TEST_F(EnvironmentRecoveryTest, TheDeviceIdentityWait) {
  failure = kDeviceIdentity;
  start();
  EXPECT_FALSE(gate->issueModel().waiverOffered);
  advance(59s);
  EXPECT_FALSE(gate->issueModel().waiverOffered);
  advance(1s);
  EXPECT_TRUE(gate->issueModel().waiverOffered);
  EXPECT_FALSE(gate->issueModel().resetOffered);
  EXPECT_FALSE(gate->autoRetryScheduled());
  gate->retry();  // an unlock attempt, then the check: the same issue again
  test::drainEvents();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].fields["issue_class"], "locked");
  EXPECT_TRUE(gate->issueModel().waiverOffered);  // armed once until cleared
  failure.reset();
  unlocked = true;
  advance(15s);
  EXPECT_TRUE(std::any_of(marks.begin(), marks.end(), [](const std::string& m) {
    return m.rfind("auth_gate.environment.device_identity_ready=wakeups=", 0) == 0;
  }));
  EXPECT_EQ(gate->view(), View::signIn);
}

// A deferred adoption retries every 20 s and offers Reset after 60 s only when the store needs
// consent; an adoption that commits reruns the check.
TEST_F(EnvironmentRecoveryTest, TheAdoptionWait) {
  for (const bool consent : {false, true}) {
    SCOPED_TRACE(consent);
    TearDown();
    retries.clear();
    marks.clear();
    started = clock.monotonicNow();
    failure = kAdoption;
    consentNeeded = consent;
    committed = false;
    start();
    advance(40s);
    EXPECT_EQ(retries, (std::vector<std::string>{"20 attempt=1 adoption_deferred", "40 attempt=2 adoption_deferred"}));
    EXPECT_FALSE(gate->issueModel().resetOffered);
    advance(20s);
    EXPECT_EQ(gate->issueModel().resetOffered, consent);
    failure.reset();
    committed = true;
    advance(2s);
    EXPECT_TRUE(marked("auth_gate.environment.adoption_committed"));
    EXPECT_EQ(retries.size(), 3u);  // the one at 60 s; the commit came before the next
    EXPECT_EQ(gate->view(), View::signIn);
  }
}

// Reports: a network issue the first time for its class and once more when the retries are
// exhausted, with its stage, cause and bootstrap failure.
TEST_F(EnvironmentRecoveryTest, NetworkReportsAndTheirFields) {
  start();
  advance(600s);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].kind, "startup_environment_failure");
  EXPECT_EQ(reports[0].fields["launch_id"], launch);
  EXPECT_EQ(reports[0].fields["storage_mode"], "locked");
  EXPECT_EQ(reports[0].fields["issue_class"], "network");
  EXPECT_EQ(reports[0].fields["auto_retries"], 0);
  EXPECT_EQ(reports[0].fields["auto_retries_exhausted"], false);
  EXPECT_EQ(reports[0].fields["network_stage"], "v3_bootstrap");
  EXPECT_EQ(reports[0].fields["network_cause"], "bootstrap_timeout");
  EXPECT_EQ(reports[0].fields["bootstrap_failure"], "timeout");
  EXPECT_EQ(reports[1].fields["auto_retries"], 12);
  EXPECT_EQ(reports[1].fields["auto_retries_exhausted"], true);
}

TEST_F(EnvironmentRecoveryTest, NetworkCause) {
  const std::pair<const char*, const char*> table[] = {
      {"ApiRealityRequestUncertain: lost", "request_uncertain"},
      {"HTTP request may have been sent", "request_uncertain"},
      {"TimeoutException after 8s", "timeout"},
      {"HandshakeException: bad cert", "tls"},
      {"TlsException", "tls"},
      {"SocketException: refused", "socket"},
      {"RhttpNetworkException", "rhttp_network"},
      {"V3 key operation HTTP failure (503)", "http_status"},
      {"V3 bootstrap failed: dns_error and more", "bootstrap_dns_error"},
      {"V3 bootstrap failed: ", "other"},
      {"SocketException inside V3 bootstrap failed: x", "socket"},
      {"something else", "other"},
  };
  for (const auto& [text, cause] : table) EXPECT_EQ(AuthGate::networkCause(text), cause) << text;
}

// The trigger stream is open while a network issue is shown and closed when the check succeeds.
TEST_F(EnvironmentRecoveryTest, TheTriggerStreamFollowsTheNetworkIssue) {
  start();
  EXPECT_TRUE(gate->retryTriggersOpen());
  failure.reset();
  advance(20s);
  EXPECT_EQ(gate->view(), View::signIn);
  EXPECT_FALSE(gate->retryTriggersOpen());
  EXPECT_FALSE(trigger);
}

// With a sign-out that cannot be delivered the first reset changes nothing and says so; the view
// then explains that the next reset gives the sign-out up, and the second goes ahead.
TEST_F(EnvironmentRecoveryTest, AResetBlockedByASignOutThenGoesAhead) {
  failure = "identity storage not ready";
  signOutUndeliverable = true;
  start();
  ASSERT_TRUE(gate->issueModel().resetOffered);
  EXPECT_EQ(test::waitFor(gate->resetSignIn()), StartupSignInResetResult::logoutPending);
  EXPECT_TRUE(gate->issueModel().logoutRevocationPending);
  EXPECT_TRUE(marked("auth_gate.environment.identity_reset_failed=logout_revocation_pending"));
  EXPECT_EQ(gate->view(), View::issue);  // no new check
  EXPECT_FALSE(gate->busy());
  EXPECT_FALSE(gate->logoutInProgress());
  EXPECT_EQ(test::waitFor(gate->resetSignIn()), StartupSignInResetResult::reset);
  EXPECT_EQ(resets, (std::vector<std::pair<bool, bool>>{{false, false}, {true, false}}));
  EXPECT_TRUE(marked("auth_gate.environment.identity_reset=complete"));
  EXPECT_FALSE(gate->logoutRevocationPending());
  EXPECT_EQ(gate->view(), View::signIn);
}

// A reset that is not offered, or asked for while a check runs, or whose tunnel does not stop,
// fails without touching the identity.
TEST_F(EnvironmentRecoveryTest, AResetThatCannotRunFails) {
  const struct {
    const char* name;
    const char* failure;
    bool tunnelStuck;
    bool checking;
    const char* mark;
  } cases[] = {
      {"network issue: not offered", kNetwork, false, false, nullptr},
      {"device identity: not offered", kDeviceIdentity, false, false, nullptr},
      {"while a check runs", "identity storage not ready", false, true, nullptr},
      {"tunnel still up", "identity storage not ready", true, false,
       "auth_gate.environment.identity_reset_failed=tunnel_not_stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    marks.clear();
    resets.clear();
    failure = c.failure;
    tunnelStuck = c.tunnelStuck;
    start();
    if (c.checking) {
      hold.emplace();
      gate->retry();
      test::drainEvents();
      ASSERT_TRUE(gate->loading());
    }
    EXPECT_EQ(test::waitFor(gate->resetSignIn()), StartupSignInResetResult::failed);
    EXPECT_TRUE(resets.empty());
    if (c.mark) {
      EXPECT_TRUE(marked(c.mark));
    }
    if (hold) {
      hold->complete();
      test::drainEvents();
      hold.reset();
    }
  }
}

// The waiver runs only once it is offered, 60 s into a device-identity issue, and is followed by a
// new check.
TEST_F(EnvironmentRecoveryTest, TheWaiverOnlyOnceOffered) {
  failure = kDeviceIdentity;
  start();
  test::waitFor(gate->waiveDeviceIdentity());
  EXPECT_EQ(waivers, 0);
  advance(60s);
  ASSERT_TRUE(gate->issueModel().waiverOffered);
  test::waitFor(gate->waiveDeviceIdentity());
  EXPECT_EQ(waivers, 1);
  EXPECT_TRUE(marked("auth_gate.environment.device_identity_waived"));
  EXPECT_EQ(gate->view(), View::signIn);
  test::waitFor(gate->waiveDeviceIdentity());  // no issue any more
  EXPECT_EQ(waivers, 1);
}

}  // namespace
}  // namespace kq
