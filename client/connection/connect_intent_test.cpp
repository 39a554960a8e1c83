/*
 * The tests drive the registry through whole session lives: an intent is registered, may get its
 * node, is claimed or withdrawn, counts events and is drained at sign-out. Every fixture test
 * starts with an empty registry of its own that reads the fake clock beside it, so times can be
 * compared exactly. Results are checked both on what a call returns and on what the registry holds
 * afterwards, because some return values alone do not tell two outcomes apart.
 */
#include "client/connection/connect_intent.h"

#include <gtest/gtest.h>

#include <regex>

#include "client/nodes/model/server_node.h"
#include "tools/test_support/fake_clock.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

class ConnectIntentRegistryTest : public ::testing::Test {
 protected:
  // Must stay above the registry, which takes the clock by reference: members are built in this
  // order and destroyed in reverse.
  test::FakeClock clock;
  ConnectIntentRegistry registry{clock};

  // Everything but the id is fixed and no node is given, so a test sees only the effect of the
  // requested id.
  ConnectIntent registerWith(std::optional<std::string> id) {
    return registry.registerIntent("Linux", "global", "system_proxy", nullptr, std::move(id));
  }
};

// The tag followed by a lower-case version 4 UUID: the third group opens with the version digit 4,
// the fourth with the variant digit 8, 9, a or b.
bool isNewSessionId(const std::string& id) {
  static const std::regex pattern("^connection-session-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(id, pattern);
}

TEST(ConnectIntentTextTest, LimitsTextsToTheirLengthAndCharacters) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string limited;
  };
  // The 16 and 17 letter texts pin the limit as inclusive, and show that a longer text is replaced
  // rather than cut. Blanks around a text are dropped, but one inside it makes the whole text
  // unknown. The last text is short enough and fails on its characters alone.
  const Case cases[] = {
      {"Windows", 32, "windows"},         {" Linux ", 32, "linux"},
      {"SYSTEM_PROXY", 32, "system_proxy"}, {"rule", 16, "rule"},
      {std::string(16, 'g'), 16, std::string(16, 'g')}, {std::string(17, 'g'), 16, "unknown"},
      {"", 16, "unknown"},                {"two words", 32, "unknown"},
      {"v2.1:tls-x_y", 32, "v2.1:tls-x_y"}, {"模式", 16, "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(limitIntentText(c.text, c.max), c.limited) << c.text;
}

TEST_F(ConnectIntentRegistryTest, RegistersAPendingIntent) {
  const ServerNode node("h.example", "HK 1", 443, "VLESS", json{{"hubrin_id", 42}});
  // Moves the time on after the registry was built, so the creation time checked below can only
  // come from the moment of registering.
  clock.advance(std::chrono::seconds(5));
  const auto intent = registry.registerIntent("Linux", "rule", "TUN", &node);
  EXPECT_TRUE(isNewSessionId(intent.id)) << intent.id;
  EXPECT_EQ(intent.nodeId, "hubrin_id:42");
  EXPECT_EQ(intent.protocol, "vless");
  EXPECT_EQ(intent.routeMode, "rule");
  EXPECT_EQ(intent.tunnelMode, "tun");
  EXPECT_EQ(intent.platform, "linux");
  EXPECT_EQ(intent.createdAt, clock.now());
  EXPECT_EQ(intent.claimedAt, std::nullopt);
  EXPECT_EQ(intent.eventSequence, 0);
  // Compares every field through the defaulted operator==, so the returned copy and the stored
  // intent must agree completely.
  EXPECT_EQ(registry.pending(intent.id), intent);

  const auto bare = registry.registerIntent("Windows", "global", "proxy_only");
  EXPECT_EQ(bare.nodeId, "pending");
  EXPECT_EQ(bare.protocol, "pending");
  EXPECT_EQ(bare.platform, "windows");
}

TEST_F(ConnectIntentRegistryTest, KeepsAUsableRequestedIdAndReplacesOthers) {
  const auto adopted = registerWith("adopted-Session:1");
  EXPECT_EQ(adopted.id, "adopted-Session:1");  // neither trimmed nor lower-cased
  // The claim makes this id the active one, while the next stays pending, so the loop below can
  // ask for an id taken in each of the two ways.
  registry.claim(adopted.id);
  const auto pending = registerWith("pending-1");
  EXPECT_EQ(pending.id, "pending-1");

  // Each round leaves one more pending intent behind. That does not disturb later rounds, as
  // "pending-1" stays registered and keeps its id taken.
  for (const std::optional<std::string>& requested :
       {std::optional<std::string>("adopted-Session:1"), std::optional<std::string>("pending-1"),
        std::optional<std::string>(""), std::optional<std::string>(std::string(129, 'a')),
        std::optional<std::string>("has blank"), std::optional<std::string>(" padded"),
        std::optional<std::string>(std::nullopt)}) {
    const auto intent = registerWith(requested);
    EXPECT_TRUE(isNewSessionId(intent.id)) << requested.value_or("<none>") << " -> " << intent.id;
  }
  // The longest id that is kept; the loop above showed 129 characters being replaced.
  EXPECT_EQ(registerWith(std::string(128, 'a')).id, std::string(128, 'a'));
}

TEST_F(ConnectIntentRegistryTest, ClaimWithdrawAndTheCurrentSession) {
  EXPECT_EQ(registry.currentSessionId(), std::nullopt);
  EXPECT_EQ(registry.nextEventSequence(), std::nullopt);

  const auto first = registerWith("first");
  const auto second = registerWith("second");
  EXPECT_EQ(registry.currentSessionId(), "second");

  clock.advance(std::chrono::seconds(2));
  // An empty result can also mean that the id was not pending, so the next line looks at the
  // active intent to prove that the claim took place.
  EXPECT_EQ(registry.claim("first"), std::nullopt);  // nothing was active before
  EXPECT_EQ(registry.active()->claimedAt, clock.now());
  EXPECT_EQ(registry.currentSessionId(), "second");  // a pending intent still comes first
  const auto previous = registry.claim("second");
  ASSERT_TRUE(previous);
  EXPECT_EQ(previous->id, "first");
  EXPECT_EQ(registry.currentSessionId(), "second");
  // Here the empty result is the refusal: the intent left the pending list with its first claim,
  // and the active one stays as it was.
  EXPECT_EQ(registry.claim("second"), std::nullopt);  // no longer registered
  EXPECT_EQ(registry.active()->id, "second");

  const auto third = registerWith("third");
  EXPECT_TRUE(registry.withdraw("third"));
  EXPECT_FALSE(registry.withdraw("third"));
  // With no pending intent left, the current session falls back to the active one.
  EXPECT_EQ(registry.currentSessionId(), "second");
}

TEST_F(ConnectIntentRegistryTest, SetNodeOnlyReachesAPendingIntent) {
  const ServerNode node("h.example", "HK 1", 443, " VLESS ", json{{"hubrin_id", 42}});
  // The blanks inside this protocol text make it "unknown", whereas the padding around the one
  // above is merely trimmed.
  const ServerNode odd("h.example", "HK 2", 443, "vless over tls", json{{"hubrin_id", 43}});
  registerWith("a");
  EXPECT_TRUE(registry.setNode("a", node));
  EXPECT_EQ(registry.pending("a")->nodeId, "hubrin_id:42");
  EXPECT_EQ(registry.pending("a")->protocol, "vless");
  // A node can be replaced for as long as the intent is pending; the last one set counts.
  EXPECT_TRUE(registry.setNode("a", odd));
  EXPECT_EQ(registry.pending("a")->protocol, "unknown");

  registry.claim("a");
  EXPECT_FALSE(registry.setNode("a", node));  // claimed: no longer pending
  // Still the id of the second node, so the refused call above did not reach the claimed intent.
  EXPECT_EQ(registry.active()->nodeId, "hubrin_id:43");
  EXPECT_FALSE(registry.setNode("gone", node));
}

TEST_F(ConnectIntentRegistryTest, EventSequenceCountsPerSession) {
  registerWith("a");
  // The number is handed out before it is raised, so a session's first event gets 0.
  EXPECT_EQ(registry.nextEventSequence(), 0);
  EXPECT_EQ(registry.nextEventSequence(), 1);
  EXPECT_EQ(registry.nextEventSequence(), 2);
  registry.claim("a");
  EXPECT_EQ(registry.nextEventSequence(), 3);  // the same session, now active
  registerWith("b");
  // The pending "b" now comes before the active "a" and counts from its own 0; the count of "a" is
  // kept in its own intent.
  EXPECT_EQ(registry.nextEventSequence(), 0);
}

TEST_F(ConnectIntentRegistryTest, DrainEmptiesTheRegistry) {
  registerWith("a");
  registry.claim("a");
  registerWith("b");
  registerWith("c");
  const auto snapshot = registry.drain();
  ASSERT_TRUE(snapshot.active);
  EXPECT_EQ(snapshot.active->id, "a");
  ASSERT_EQ(snapshot.pending.size(), 2u);
  EXPECT_EQ(snapshot.pending[0].id, "b");
  EXPECT_EQ(snapshot.pending[1].id, "c");
  EXPECT_EQ(registry.currentSessionId(), std::nullopt);
  // The id was the active one until the drain and would have been replaced by a new tag; now it is
  // free again.
  EXPECT_EQ(registerWith("a").id, "a");
}

}  // namespace
}  // namespace kq
