/*
 * Lets a test step the root shell through its loading and read back what it did. Requests for node
 * lists, user info and the subscription each pass through a gate, which answers at once or parks
 * the caller until the test releases or fails it. The fixture wires gates, fakes and recording
 * vectors into the shell's parts, and the shell is built from those on demand. A test adjusts
 * fields and gates first, builds the shell, then releases held answers; teardown destroys the
 * shell before draining whatever still waits.
 */
#pragma once
// The root shell over scripted parts: gates that answer at once or when a test releases them, the
// real connection model over a scripted connection manager, a fake clock, and records of every
// line, breadcrumb and toast the shell gives.
#include <gtest/gtest.h>

#include <deque>

#include "client/connection/connection_mixin_fixture.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/routing/outbound_builder.h"
#include "client/shell/root_shell/root_shell.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

namespace kq::root_shell_test {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Everything derives from the name, so equal names and ports give equal nodes: "a" yields
// "h-a.example" and "uuid-a" on port 443. The uuid ignores the port.
inline ServerNode node(const std::string& name, int port = 443) {
  return ServerNode("h-" + name + ".example", name, port, "vless", Json::object(), "uuid-" + name);
}
// Id 5 is deliberately absent from the default plan answer, which lists only id 1.
inline Plan proPlan() {
  Plan p;
  p.id = 5;
  p.name = "Pro";
  return p;
}
inline std::vector<ServerNode> nodes(std::initializer_list<const char*> names) {
  std::vector<ServerNode> out;
  for (const char* n : names) out.push_back(node(n));
  return out;
}

// Answers the test hands out one by one; without a pending one, `immediate` answers at once.
template <typename T>
struct Gate {
  int calls = 0;
  // Read when a call arrives: clearing it later does not answer calls already pending.
  bool hold = false;
  std::function<T()> immediate;
  std::deque<Completer<T>> pending;
  QCoro::Task<T> next() {
    // Counted before the branch, so held and failing calls count too.
    ++calls;
    if (!hold) co_return immediate();
    pending.emplace_back();
    // This local keeps the answer reachable after release() or fail() has taken the completer out
    // of the queue.
    SharedTask<T> f = pending.back().future();
    co_return co_await f.get();
  }
  // Answers the oldest held call; with two pending, the first gets the value and the second stays.
  // Needs at least one pending call, since front() on an empty deque is undefined.
  void release(T value) {
    auto c = std::move(pending.front());
    // Popped before completing, because a resumed caller may ask again and append to this same
    // queue.
    pending.pop_front();
    c.complete(std::move(value));
    test::drainEvents();
  }
  void fail(std::exception_ptr e) {
    auto c = std::move(pending.front());
    pending.pop_front();
    c.fail(std::move(e));
    test::drainEvents();
  }
};

struct FakeSubscriptions : SubscriptionNodes {
  Gate<FastLoadResult> fast;
  Gate<std::vector<ServerNode>> fetch;
  int forcedFetches = 0;
  std::function<void()> versionListener;
  QCoro::Task<FastLoadResult> fastLoad() override { return fast.next(); }
  QCoro::Task<std::vector<ServerNode>> fetchNodes(bool force) override {
    // Forced calls share the gate with the others, so they count in both forcedFetches and
    // fetch.calls.
    if (force) ++forcedFetches;
    return fetch.next();
  }
  QCoro::Task<void> clearCache(bool, bool) override { co_return; }
  Subscription onVersionChanged(std::function<void()> listener) override {
    versionListener = std::move(listener);
    return Subscription([this] { versionListener = nullptr; });
  }
};

struct FakeUsers : UserApi {
  Gate<UserInfo> info;
  QCoro::Task<UserInfo> getUserInfo() override { return info.next(); }
};

struct FakeUpdates : UpdateService {
  int checks = 0;
  std::optional<UpdateCheckResult> answer;
  bool fail = false;  // the check fails as a refused connection
  QCoro::Task<std::optional<UpdateCheckResult>> checkForUpdate() override {
    ++checks;
    // Thrown inside a coroutine, so the caller meets it when awaiting the task, not at the call
    // itself.
    if (fail) throw SocketException("connection refused");
    co_return answer;
  }
  std::optional<std::chrono::system_clock::time_point> lastSkipAt() const override { return std::nullopt; }
  void recordSkip(std::chrono::system_clock::time_point) override {}
};

struct Fixture : test::ConnectionMixinFixture {
  FakeSubscriptions subscriptions;
  FakeUsers users;
  FakeUpdates updates;
  ConnectFences fences;
  Gate<ShellSubscription> subscriptionFetch;
  std::string airport = "air-1";
  std::int64_t generation = 1;
  // Its single plan has id 1, matching the planId of the default subscription answer.
  Json planAnswer = Json{{"items", Json::array({Json{{"id", 1}, {"name", "Basic"}}})}};
  int planQueries = 0;
  std::vector<std::string> breadcrumbs, debugLines, appLines, warnings, errors, infos, successes;
  std::vector<std::string> handOvers;  // the sign-in gate's: "reverify", "logout"
  int configRefreshes = 0;
  std::optional<std::string> lastUsed;
  // Declared after the fakes, so it is destroyed before the objects its parts point to.
  std::unique_ptr<RootShell> shell;
  int rebuilds = 0;

  Fixture() {
    // The node identity the lists are compared by, as the app wires it.
    setNodeOutboundBuilder(&CoreOutboundBuilder::buildForNode);
    subscriptions.fast.immediate = [] { return FastLoadResult{nodes({"a", "b"}), false}; };
    subscriptions.fetch.immediate = [] { return nodes({"a", "b"}); };
    users.info.immediate = [] { return UserInfo{"u@example.com", "uuid", 1250}; };
    subscriptionFetch.immediate = [] {
      ShellSubscription s;
      s.planId = 1;
      s.entitlementVersion = 7;
      return s;
    };
  }

  RootShellParts parts() {
    RootShellParts p = RootShellParts::unavailable(clock);
    // Read afresh on every call, so a test can change the airport or generation while the shell
    // runs.
    p.airportId = [this] { return airport; };
    p.loginGeneration = [this] { return generation; };
    p.subscriptions = &subscriptions;
    p.users = &users;
    p.updates = &updates;
    p.fences = &fences;
    p.fetchSubscription = [this] { return subscriptionFetch.next(); };
    p.queryAction = [this](std::string action) -> QCoro::Task<Json> {
      // A mismatch marks the test failed but does not stop it; the query is still counted and
      // answered.
      EXPECT_EQ(action, "plan.list");
      ++planQueries;
      co_return planAnswer;
    };
    p.connection = mixinSetup();
    // Must follow the mixinSetup() assignment, which would otherwise overwrite it.
    p.connection.accountUsage = nullptr;  // the shell's own: its loaded subscription
    p.entryPool = &pool;
    p.tunnelMode = [this] { return storedMode; };
    p.lastUsedNode = [this] { return lastUsed; };
    p.addNavigation = [this](const std::string& s) { breadcrumbs.push_back(s); };
    p.debugLog = [this](const std::string& s) { debugLines.push_back(s); };
    p.appLog = [this](const std::string& s) { appLines.push_back(s); };
    p.showWarning = [this](const std::string& s) { warnings.push_back(s); };
    p.showError = [this](const std::string& s) { errors.push_back(s); };
    p.showInfo = [this](const std::string& s) { infos.push_back(s); };
    p.showSuccess = [this](const std::string& s) { successes.push_back(s); };
    p.nodeChoice.onSessionRejected = [this] { handOvers.push_back("reverify"); };
    p.nodeChoice.onLogout = [this] { handOvers.push_back("logout"); };
    p.nodeChoice.refreshAirportConfig = [this]() -> QCoro::Task<void> {
      ++configRefreshes;
      co_return;
    };
    return p;
  }
  // The shell goes before the connection manager it presents.
  void TearDown() override {
    shell.reset();
    // Lets every wait of the released shell finish, so nothing stays suspended.
    for (int round = 0; round < 20; ++round) {
      while (!subscriptions.fast.pending.empty()) subscriptions.fast.release({});
      while (!subscriptions.fetch.pending.empty()) subscriptions.fetch.release({});
      while (!users.info.pending.empty()) users.info.release({});
      while (!subscriptionFetch.pending.empty()) subscriptionFetch.release({});
      releaseDisconnect();
      // A released wait can run on into another gate or timed wait, hence the repeated rounds;
      // together they move the clock 140 hours.
      clock.advance(7h);
    }
    test::ConnectionMixinFixture::TearDown();
    setNodeOutboundBuilder(nullptr);
  }
  RootShell& make() {
    shell = std::make_unique<RootShell>(parts());
    // Attached after construction, so changes reported from within the constructor are not in
    // rebuilds.
    shell->onChanged = [this] { ++rebuilds; };
    return *shell;
  }
  bool logged(const std::vector<std::string>& lines, const std::string& prefix) const {
    for (const auto& l : lines)
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
};

}  // namespace kq::root_shell_test
