// The local identity reset over scripted services in fake time: an undeliverable sign-out blocks it
// before anything is deleted unless it is given up, slots left behind make it partial, a security
// start-up that does not end fails it, a sign-out outlasting the wait is joined by the next reset,
// and one reset runs at a time.
#include "client/account/local_identity_reset.h"

#include <gtest/gtest.h>

#include "client/account/pending_sign_out_retry.h"
#include "client/foundation/async/shared_task.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using namespace std::chrono_literals;
using Outcome = LocalIdentityResetOutcome;
using json = nlohmann::ordered_json;

// What deletes or forgets something; none of it may run before the reset is sure to go ahead.
const std::vector<std::string> kDeletions = {"forget security", "device manager", "store", "key manager", "http",
                                             "registration"};

class LocalIdentityResetTest : public ::testing::Test {
 protected:
  LocalIdentityResetTest() {
    LocalIdentityResetSteps s;
    s.runningSecurityInitialization = [this]() -> std::optional<QCoro::Task<void>> {
      if (!securityRunning) return std::nullopt;
      return securityInit();
    };
    s.needsAdoptionConsent = [this] { return consentNeeded; };
    s.adoptionPending = [this] { return adoptionPending; };
    s.logoutRevocationPending = [this] { return marker; };
    s.grantAdoptionConsent = step("consent");
    s.ensureStorageInitialized = [this] { return record("ensure initialized"); };
    s.resetRequired = [this] { return resetRequired; };
    s.retryPendingSignOut = [this] { return signOutRetry ? signOutRetry->attempt() : retrySignOut(); };
    s.signOutAttemptRunning = [this] { return signOutRetry ? signOutRetry->running() : signOutRunning; };
    s.nextLoginGeneration = step("next generation");
    s.forgetSecurityInitialization = step("forget security");
    s.resetDeviceManager = step("device manager");
    s.resetStoreIdentity = [this] { return resetStore(); };
    s.wipeKeyManager = step("key manager");
    s.wipeHttpClient = step("http");
    s.resetDeviceRegistration = [this] { return resetRegistration(); };
    s.recordEvent = [this](std::string event, json fields) {
      events.push_back(event + " " + fields.dump());
      return record("event");
    };
    s.mark = [this](const std::string& stage, const std::string& detail) { marks.push_back(stage + "=" + detail); };
    s.clock = &clock;
    reset = std::make_unique<LocalIdentityReset>(std::move(s));
  }

  std::function<void()> step(std::string name) {
    return [this, name] { steps.push_back(name); };
  }
  QCoro::Task<void> record(std::string name) {
    steps.push_back(std::move(name));
    co_return;
  }
  QCoro::Task<void> securityInit() { co_await clock.sleep(securityTakes); }
  QCoro::Task<bool> retrySignOut() {
    steps.push_back("sign-out");
    if (delivered) marker = false;
    co_return delivered;
  }
  QCoro::Task<std::vector<std::string>> resetStore() {
    steps.push_back("store");
    if (storeHold) {
      SharedTask<void> wait = storeHold->future();
      co_await wait;
    }
    if (storeFails) throw StateError("store reset failed");
    std::vector<std::string> left = leftovers;
    co_return left;
  }
  QCoro::Task<void> resetRegistration() {
    steps.push_back("registration");
    if (registrationFails) throw StateError("registration reset failed");
    co_return;
  }

  bool deleted() const {
    for (const std::string& d : kDeletions)
      if (std::find(steps.begin(), steps.end(), d) != steps.end()) return true;
    return false;
  }

  QCoro::Task<Outcome> runAdvancing(bool allowAbandon, bool consentOnly) {
    co_return co_await reset->runOnce(allowAbandon, consentOnly);
  }

  test::FakeClock clock;
  bool securityRunning = false;
  std::chrono::milliseconds securityTakes = 1s;
  bool consentNeeded = false, adoptionPending = false, marker = false, resetRequired = false;
  bool delivered = false, signOutRunning = false, registrationFails = false, storeFails = false;
  std::optional<Completer<void>> storeHold;
  std::optional<PendingSignOutRetry> signOutRetry;  // the real one-attempt-at-a-time retry
  std::vector<std::string> leftovers;
  std::vector<std::string> steps, events, marks;
  std::unique_ptr<LocalIdentityReset> reset;
};

// With a sign-out that cannot be delivered, the first reset deletes nothing; the second, which
// gives the sign-out up, goes ahead and fences the attempt still running.
TEST_F(LocalIdentityResetTest, AnUndeliverableSignOutBlocksUntilGivenUp) {
  marker = true;
  signOutRunning = true;
  EXPECT_THROW(test::waitFor(reset->runOnce(false, false)), LogoutRevocationPendingError);
  EXPECT_FALSE(deleted());
  EXPECT_EQ(steps, (std::vector<std::string>{"ensure initialized", "sign-out"}));
  steps.clear();
  EXPECT_EQ(test::waitFor(reset->runOnce(true, false)), Outcome::complete);
  EXPECT_EQ(steps, (std::vector<std::string>{"ensure initialized", "sign-out", "next generation", "forget security",
                                             "device manager", "store", "key manager", "http", "registration",
                                             "event"}));
  EXPECT_EQ(marks, std::vector<std::string>{"security.local_identity.reset=complete"});
}

// During a pending adoption the marker blocks before the store is even opened.
TEST_F(LocalIdentityResetTest, APendingAdoptionWithAPendingSignOutIsRefusedFirst) {
  adoptionPending = marker = true;
  EXPECT_THROW(test::waitFor(reset->runOnce(false, false)), LogoutRevocationPendingError);
  EXPECT_TRUE(steps.empty());
  delivered = true;
  EXPECT_EQ(test::waitFor(reset->runOnce(true, false)), Outcome::complete);
  EXPECT_EQ(std::vector<std::string>(steps.begin(), steps.begin() + 3),
            (std::vector<std::string>{"consent", "ensure initialized", "sign-out"}));
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "next generation"), 0);  // it was delivered
}

TEST_F(LocalIdentityResetTest, OutcomesAndTheirRecords) {
  const struct {
    const char* name;
    std::vector<std::string> leftovers;
    bool registrationFails;
    Outcome outcome;
    const char* event;
  } cases[] = {
      {"clean", {}, false, Outcome::complete, "reset_local_identity {}"},
      {"left behind", {"auth_api_token", "user_id"}, false, Outcome::partial,
       R"(reset_local_identity {"partial":true,"leftover":["auth_api_token","user_id"]})"},
      {"registration reset fails", {}, true, Outcome::complete, "reset_local_identity {}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    leftovers = c.leftovers;
    registrationFails = c.registrationFails;
    EXPECT_EQ(test::waitFor(reset->runOnce(false, false)), c.outcome);
    EXPECT_EQ(events, std::vector<std::string>{c.event});
  }
}

TEST_F(LocalIdentityResetTest, AConsentOnlyResetThatIsNotNeededTouchesNothing) {
  for (const bool pending : {false, true}) {
    SCOPED_TRACE(pending);
    steps.clear();
    adoptionPending = consentNeeded = pending;  // needed, but the store says no reset is required
    EXPECT_EQ(test::waitFor(reset->runOnce(false, true)), Outcome::notNeeded);
    EXPECT_FALSE(deleted());
  }
}

TEST_F(LocalIdentityResetTest, ASecurityStartUpThatDoesNotEndFailsTheReset) {
  securityRunning = true;
  securityTakes = 16s;
  auto run = runAdvancing(false, false);
  test::drainEvents();
  clock.advance(15s);
  try {
    test::waitFor(std::move(run));
    FAIL() << "no error";
  } catch (const StateError& e) {
    EXPECT_EQ(e.message(), "security initialization still running");
  }
  EXPECT_TRUE(steps.empty());
  clock.advance(1h);
  securityTakes = 14s;
  auto second = runAdvancing(false, false);
  test::drainEvents();
  clock.advance(14s);
  EXPECT_EQ(test::waitFor(std::move(second)), Outcome::complete);
}

// A sign-out that outlasts the 15 s wait is left running: the reset refuses, and the next one joins
// that same attempt instead of sending another, then gives it up and fences it.
TEST_F(LocalIdentityResetTest, ASignOutOutlastingTheWaitKeepsRunningAndTheNextResetJoinsIt) {
  marker = true;
  int sends = 0;
  Completer<void> panel;
  signOutRetry.emplace(PendingSignOutRetry::Parts{[&]() -> QCoro::Task<void> {
                                                    ++sends;
                                                    SharedTask<void> answer = panel.future();
                                                    co_await answer;
                                                  },
                                                  [this] { return marker; }});
  auto first = runAdvancing(false, false);
  test::drainEvents();
  clock.advance(15s);
  EXPECT_THROW(test::waitFor(std::move(first)), LogoutRevocationPendingError);
  EXPECT_TRUE(signOutRetry->running());
  EXPECT_FALSE(deleted());

  auto second = runAdvancing(true, false);
  test::drainEvents();
  clock.advance(15s);
  EXPECT_EQ(test::waitFor(std::move(second)), Outcome::complete);
  EXPECT_EQ(sends, 1);
  EXPECT_NE(std::find(steps.begin(), steps.end(), "next generation"), steps.end());
  panel.complete();
  test::drainEvents();
  EXPECT_FALSE(signOutRetry->running());
}

TEST_F(LocalIdentityResetTest, ASecondRequestJoinsTheRunningReset) {
  storeHold.emplace();
  auto first = reset->runOnce(false, false);
  auto second = reset->runOnce(true, false);
  test::drainEvents();
  storeHold->complete();
  EXPECT_EQ(test::waitFor(std::move(first)), Outcome::complete);
  EXPECT_EQ(test::waitFor(std::move(second)), Outcome::complete);
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "store"), 1);
}

// What the security start-up waits for: the running reset, done once it ends, also when it fails;
// nothing before a reset starts or after it ended.
TEST_F(LocalIdentityResetTest, TheResetInProgressIsThereExactlyWhileItRuns) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failing" : "completing");
    steps.clear();
    storeFails = fails;
    EXPECT_FALSE(reset->inProgress());
    storeHold.emplace();
    auto running = reset->runOnce(true, false);
    test::drainEvents();
    std::optional<SharedTask<void>> waited = reset->inProgress();
    ASSERT_TRUE(waited);
    EXPECT_FALSE(waited->isDone());
    storeHold->complete();
    test::waitFor(waited->get());  // never raises, whatever the reset ended with
    if (fails) {
      EXPECT_THROW(test::waitFor(std::move(running)), StateError);
    } else {
      EXPECT_EQ(test::waitFor(std::move(running)), Outcome::complete);
    }
    EXPECT_FALSE(reset->inProgress());
  }
}

}  // namespace
}  // namespace kq
