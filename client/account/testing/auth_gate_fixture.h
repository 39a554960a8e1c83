#pragma once
// The start-up gate in fake time over a scripted account: the panel's "user.info" as the test
// scripts it, and the gate's parts over the fixture's own state. A test adds to `gateParts()` what
// it watches (marks, the account's clearing steps, notices) and builds its gate from them.
//
//   AuthGateParts p = gateParts();
//   p.mark = [this](const std::string& stage, const std::string&) { marks.push_back(stage); };
//   gate = std::make_unique<AuthGate>(std::move(p));
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/account/auth_gate.h"
#include "client/account/session/session_data_cache.h"
#include "client/account/session/user_api.h"
#include "client/connection/connect_fences.h"
#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

namespace kq::test {

// The panel's answer to "user.info", as the test scripts it.
class ScriptedUsers : public UserApi {
 public:
  enum class Answer { accept, reject, unreachable, hang };
  Answer answer = Answer::accept;
  int calls = 0;
  std::vector<Completer<void>> held;  // requests that wait for an answer

  // Every waiting request gets its answer, or fails as unreachable.
  void release() { endHeld(nullptr); }
  void failHeld() { endHeld(std::make_exception_ptr(SocketException("Connection refused"))); }

  QCoro::Task<UserInfo> getUserInfo() override {
    ++calls;
    switch (answer) {
      case Answer::accept:
        co_return UserInfo{};
      case Answer::reject:
        throw EncryptedHttpException(EncryptedHttpException::Fields{"session expired", 2002, true});
      case Answer::unreachable:
        throw SocketException("Connection refused");
      case Answer::hang:
        break;
    }
    held.emplace_back();
    SharedTask<void> wait = held.back().future();
    co_await wait;
    co_return UserInfo{};
  }

 private:
  void endHeld(const std::exception_ptr& failure) {
    for (Completer<void>& c : std::exchange(held, {})) {
      if (c.isCompleted()) continue;
      if (failure) {
        c.fail(failure);
      } else {
        c.complete();
      }
    }
  }
};

class AuthGateFixture : public ::testing::Test {
 protected:
  AuthGateFixture() { prerequisites.complete(); }

  // A security start-up and HTTP client that are ready, the saved `token`, `lastValidated`, the
  // `airport`, a tunnel that is `connected` and stops when asked (an hour later while
  // `tunnelStops` is false), and the device registrations and auto-connect claims recorded.
  AuthGateParts gateParts() {
    AuthGateParts p{clock, cache, users, fences, prerequisites.future()};
    p.securityInitialize = []() -> QCoro::Task<SecurityOutcome> { co_return SecurityOutcome{true, std::nullopt}; };
    p.httpReady = []() -> QCoro::Task<void> { co_return; };
    p.sessionToken = [this]() -> QCoro::Task<std::optional<std::string>> {
      std::optional<std::string> saved = token;  // g++ 12 would move a member named in co_return
      co_return saved;
    };
    p.readLastValidated = [this] { return lastValidated; };
    p.writeLastValidated = [this](std::int64_t ms) { lastValidated = ms; };
    p.airportId = [this] { return airport; };
    // Not coroutine lambdas: a disconnect past its time bound outlives the copy that started it.
    p.disconnectTunnel = [this] { return disconnect(); };
    p.tunnelActive = [this] { return tunnelActive(); };
    p.registerDevice = [this] { ++registrations; };
    p.autoConnectOnLaunch = [this](int claim) { return autoConnect(claim); };
    p.claims = &claims;
    return p;
  }

  // Every request and sleep still waiting ends, so no coroutine outlives the test.
  void TearDown() override {
    gate.reset();
    users.release();
    clock.advance(std::chrono::hours(2));
    test::drainEvents();
  }

  test::FakeClock clock;
  SessionDataCache cache{clock};
  ScriptedUsers users;
  ConnectFences fences;
  AutoConnectClaims claims;
  Completer<void> prerequisites;
  std::optional<std::string> token = std::string("session-token");
  std::optional<std::int64_t> lastValidated;
  std::string airport = "AIRPORT_0123456789AB";
  bool tunnelStops = true;
  bool connected = false;
  int registrations = 0;
  std::vector<int> autoConnects;  // the claim of each start-up auto-connect
  std::unique_ptr<AuthGate> gate;

 private:
  QCoro::Task<bool> disconnect() {
    if (!tunnelStops) co_await clock.sleep(std::chrono::hours(1));
    connected = false;
    co_return true;
  }
  QCoro::Task<bool> tunnelActive() { co_return connected; }
  QCoro::Task<void> autoConnect(int claim) {
    autoConnects.push_back(claim);
    co_return;
  }
};

}  // namespace kq::test
