// A signed-in account's end under the fake clock with a real intent registry: the drain records
// each connect session's end and hands exactly those sessions, once, to the telemetry flush.
#include "client/account/connect_intent_drain.h"

#include <gtest/gtest.h>

#include <vector>

#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using namespace std::chrono_literals;
using Type = ConnectionSessionEventType;

TEST(ConnectIntentDrain, EndsEverySessionAtOneMomentAndHandsThemToTheFlushOnce) {
  test::FakeClock clock;
  clock.setNow(std::chrono::system_clock::now());
  ConnectIntentRegistry registry(clock);
  std::vector<ConnectionSessionEvent> recorded;
  ConnectIntentDrain drain(registry, clock, [&](ConnectionSessionEvent event) { recorded.push_back(std::move(event)); });

  const ConnectIntent active = registry.registerIntent("linux", "rule", "proxy_only", nullptr, std::string("session-active"));
  clock.advance(3s);
  registry.claim(active.id);
  ASSERT_TRUE(registry.active());
  clock.advance(5s);
  registry.registerIntent("linux", "rule", "proxy_only", nullptr, std::string("session-pending-1"));
  clock.advance(1s);
  registry.registerIntent("linux", "rule", "proxy_only", nullptr, std::string("session-pending-2"));
  clock.advance(2s);

  test::waitFor(drain.drain("auth_logout"));
  ASSERT_EQ(recorded.size(), 3u);
  const struct {
    Type type;
    const char* id;
    std::int64_t durationMs;
  } expected[] = {{Type::failed, "session-pending-1", 3000}, {Type::failed, "session-pending-2", 2000},
                  {Type::ended, "session-active", 8000}};
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    SCOPED_TRACE(expected[i].id);
    EXPECT_EQ(recorded[i].type, expected[i].type);
    EXPECT_EQ(recorded[i].intent.id, expected[i].id);
    EXPECT_EQ(recorded[i].reason, "auth_logout");
    EXPECT_EQ(recorded[i].at, clock.now());
    EXPECT_EQ(recorded[i].durationMs, expected[i].durationMs);
  }
  EXPECT_FALSE(registry.active());
  EXPECT_FALSE(registry.currentSessionId());

  // The flush after the drain gets the drained sessions, the active one first, and the reason.
  const AccountBoundaryTeardown handed = drain.take();
  EXPECT_EQ(handed.sessionIds, (std::vector<std::string>{"session-active", "session-pending-1", "session-pending-2"}));
  EXPECT_EQ(handed.outcome, "auth_logout");
  // Handed over once: a later flush without a drain of its own names no session.
  EXPECT_TRUE(drain.take().sessionIds.empty());

  // A drain with nothing pending hands over its reason alone, and replaces what was not taken.
  registry.registerIntent("linux", "rule", "proxy_only", nullptr, std::string("session-untaken"));
  test::waitFor(drain.drain("auth_logout"));
  test::waitFor(drain.drain("session_rejected"));
  const AccountBoundaryTeardown empty = drain.take();
  EXPECT_TRUE(empty.sessionIds.empty());
  EXPECT_EQ(empty.outcome, "session_rejected");
}

}  // namespace
}  // namespace kq
