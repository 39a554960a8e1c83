// The back-off tables, the cache key's equalities and the node snapshot's codec and bindings.
#include "client/nodes/subscription_cache.h"

#include <gtest/gtest.h>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/sha256_text.h"
#include "client/nodes/clash_entries.h"
#include "client/nodes/subscription_backoff.h"
#include "tools/test_support/fake_clock.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Draws the table's bound itself, so each window shows the bound it was drawn under.
RandomSource highest() {
  return [](std::uint64_t max) { return max; };
}

TEST(SubscriptionBackoffTest, EachKindClimbsItsOwnTableAndTheOtherKindStartsAgain) {
  struct Case {
    const char* name;
    std::string failures;  // t: transient, r: rate limited
    std::chrono::seconds lastBound;
  };
  const Case cases[] = {
      {"first transient", "t", 30s},
      {"second transient", "tt", 60s},
      {"fifth transient", "ttttt", 600s},
      {"sixth and later stay at 600", "ttttttt", 600s},
      {"first rate limit", "r", 300s},
      {"fourth and later rate limits stay at 3600", "rrrrrr", 3600s},
      {"transient after rate limits starts at 30", "rrrt", 30s},
      {"rate limit after transients starts at 300", "tttr", 300s},
  };
  for (const auto& c : cases) {
    test::FakeClock clock;
    SubscriptionBackoff backoff(clock, highest());
    for (char f : c.failures) f == 't' ? backoff.recordTransientFailure() : backoff.recordRateLimit();
    EXPECT_EQ(backoff.remaining(), std::chrono::microseconds(c.lastBound)) << c.name;
    EXPECT_EQ(backoff.remainingSeconds(), c.lastBound.count()) << c.name;
  }
}

TEST(SubscriptionBackoffTest, TheWindowIsDrawnUpToTheBoundAndClosesOnTime) {
  test::FakeClock clock;
  std::uint64_t drawnMax = 0;
  SubscriptionBackoff backoff(clock, [&drawnMax](std::uint64_t max) {
    drawnMax = max;
    return max / 2;
  });
  backoff.recordRateLimit();
  EXPECT_EQ(drawnMax, 300'000'000u);  // whole microseconds up to the bound
  EXPECT_TRUE(backoff.isOpen());
  EXPECT_EQ(backoff.remainingSeconds(), 150);
  clock.advance(149'500ms);
  EXPECT_EQ(backoff.remainingSeconds(), 0);           // rounded down for the log
  EXPECT_EQ(backoff.remainingSecondsAtLeastOne(), 1);  // never "retry in 0s"
  clock.advance(500ms);
  EXPECT_FALSE(backoff.isOpen());
  EXPECT_EQ(backoff.remaining(), 0us);

  // A zero draw opens no window; a reset forgets the step.
  SubscriptionBackoff zero(clock, [](std::uint64_t) { return 0; });
  zero.recordTransientFailure();
  EXPECT_FALSE(zero.isOpen());
  zero.recordTransientFailure();
  zero.reset();
  EXPECT_EQ(zero.kind(), SubscriptionBackoff::Kind::none);
  EXPECT_EQ(zero.step(), 0);
}

TEST(SubscriptionCacheKeyTest, SameSubscriptionSameKeyAndOtherwiseNot) {
  const std::string base = "https://sub.example/api/v1/client/subscribe?token=abc&flag=clash";
  struct Case {
    const char* name;
    std::string a;
    std::string b;
    bool equal;
  };
  const Case cases[] = {
      {"cache busting parameters", "https://s.example/sub?id=1&_t=1&timestamp=9&nonce=x&cb=2",
       "https://s.example/sub?id=1&_t=2&rand=7&random=3&_=1&v=4", true},
      {"parameter order", "https://s.example/sub?a=1&b=2&format=clash", "https://s.example/sub?format=clash&b=2&a=1",
       true},
      {"user info and fragment", "https://u:p@s.example/sub?a=1#top", "https://s.example/sub?a=1", true},
      {"format differs", "https://s.example/sub?a=1&format=clash", "https://s.example/sub?a=1&format=v2ray", false},
      {"token decides a token URL", base, "https://other.example/x?token=abc", true},
      {"other token", base, "https://sub.example/api/v1/client/subscribe?token=abd&flag=clash", false},
      {"path differs", "https://s.example/a", "https://s.example/b", false},
      {"busting names are case-sensitive", "https://s.example/sub?T=1", "https://s.example/sub?T=2", false},
      {"raw text", std::string(kRawSourcePrefix) + "x", std::string(kRawSourcePrefix) + "y", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(subscriptionCacheKey(c.a, "A1") == subscriptionCacheKey(c.b, "A1"), c.equal) << c.name;
  }
  EXPECT_NE(subscriptionCacheKey(base, "A1"), subscriptionCacheKey(base, "A2"));
  EXPECT_EQ(subscriptionCacheKey(base, " A1 "), subscriptionCacheKey(base, "A1"));

  // The key is the digest of its five fields.
  const std::string key = subscriptionCacheKey("https://s.example/sub?format=Clash", "A1");
  EXPECT_EQ(key, sha256Hex("A1|url|" + sha256Hex("https://s.example/sub?format=Clash").substr(0, 16) + "|clash|clash"));
  EXPECT_EQ(cacheKeyPreview(key), key.substr(0, 12));
}

TEST(SubscriptionCacheKeyTest, SourceKindsFormatsAndFlavours) {
  EXPECT_EQ(subscriptionSourceKind("vantel-v2-raw://abc"), "raw");
  EXPECT_EQ(subscriptionSourceKind("vless://u@h:1#n"), "protocol");
  EXPECT_EQ(subscriptionSourceKind("https://s.example/x?token=t"), "token");
  EXPECT_EQ(subscriptionSourceKind("https://s.example/x?key=t"), "url");
  EXPECT_EQ(normaliseSubscriptionSource("https://s.example:8443/x?b=a b&a=%26"),
            "https://s.example:8443/x?a=%26&b=a+b");
  EXPECT_EQ(subscriptionFormatOf("https://s.example/x"), "auto");
  EXPECT_EQ(subscriptionFormatOf("https://s.example/x?format="), "auto");
  const std::pair<const char*, const char*> flavours[] = {
      {"ClashForWindows/0.20.39", "clash"}, {"Stash/2", "stash"},       {"v2rayNG/1", "v2rayng"},
      {"v2rayN/6", "v2rayn"},               {"sing-box 1.8", "singbox"}, {"curl/8", "default"}};
  for (const auto& [agent, flavour] : flavours) EXPECT_EQ(clientFlavourOf(agent), flavour) << agent;
}

const SubscriptionIdentity kAda{"7", sha256Hex("token-ada"), "A1", "device-1"};
const auto kAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'772'352'930'250));

std::vector<ServerNode> twoNodes() {
  return {fromClashConfig({{"name", "Tokyo"}, {"type", "trojan"}, {"server", "t.example"}, {"port", 443},
                           {"password", "p"}}),
          fromClashConfig({{"name", "Osaka"}, {"type", "vless"}, {"server", "o.example"}, {"port", 8443},
                           {"uuid", "11111111-2222-3333-4444-555555555555"}})};
}

TEST(NodeSnapshotTest, EncodesTheRecordInItsOrderAndReadsItBack) {
  const std::string text = encodeNodeSnapshot("A1", kAda, kAt, "content", twoNodes());
  const Json snapshot = Json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : snapshot.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "airport_id", "account_owner", "device_id", "token_sha256",
                                            "cached_at", "content", "nodes"}));
  EXPECT_EQ(snapshot["v"], 2);
  EXPECT_EQ(snapshot["cached_at"], "2026-03-01T08:15:30.250Z");
  EXPECT_EQ(snapshot["nodes"].size(), 2u);

  const auto decoded = decodeNodeSnapshot(text, "A1");
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(snapshotBindingsHold(*decoded, kAda));
  EXPECT_EQ(snapshotCachedAt(*decoded), kAt);
  EXPECT_EQ(snapshotContent(*decoded), "content");
  const auto nodes = snapshotNodeMaps(*decoded);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[1].name(), "Osaka");
  EXPECT_EQ(nodes[1].port(), 8443);

  // An identity without a device id writes none.
  SubscriptionIdentity noDevice = kAda;
  noDevice.deviceId.reset();
  EXPECT_FALSE(Json::parse(encodeNodeSnapshot("A1", noDevice, kAt, "", {})).contains("device_id"));
}

TEST(NodeSnapshotTest, VersionAirportAndShapeDecideWhetherItIsKept) {
  EXPECT_THROW(decodeNodeSnapshot("{not json", "A1"), FormatException);  // stays stored
  struct Case {
    const char* name;
    Json snapshot;
    bool usable;
  };
  const Case cases[] = {
      {"version 2", {{"v", 2}, {"airport_id", "A1"}}, true},
      {"version 1", {{"v", 1}, {"airport_id", "A1"}}, true},
      {"version 3", {{"v", 3}, {"airport_id", "A1"}}, false},
      {"version as text", {{"v", "2"}, {"airport_id", "A1"}}, false},
      {"another airport", {{"v", 2}, {"airport_id", "A2"}}, false},
      {"no airport", {{"v", 2}}, false},
      {"a list", Json::array({1}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeNodeSnapshot(c.snapshot.dump(), "A1").has_value(), c.usable) << c.name;
}

TEST(NodeSnapshotTest, OwnerDeviceAndSessionMustAllMatch) {
  const Json good = Json::parse(encodeNodeSnapshot("A1", kAda, kAt, "", {}));
  const auto with = [&good](const char* key, Json value) {
    Json s = good;
    if (value.is_null()) {
      s.erase(key);
    } else {
      s[key] = std::move(value);
    }
    return s;
  };
  struct Case {
    const char* name;
    Json snapshot;
    SubscriptionIdentity identity;
    bool holds;
  };
  SubscriptionIdentity otherSession = kAda;
  otherSession.tokenSha256 = sha256Hex("token-2");
  SubscriptionIdentity signedOut;
  SubscriptionIdentity noDevice = kAda;
  noDevice.deviceId.reset();
  Json legacy = with("account_owner", nullptr);
  legacy["v"] = 1;
  legacy["user_id"] = "7";
  const Case cases[] = {
      {"same account", good, kAda, true},
      {"owner trimmed", with("account_owner", " 7 "), kAda, true},
      {"another owner", with("account_owner", "8"), kAda, false},
      {"owner as number", with("account_owner", 7), kAda, false},
      {"another session", good, otherSession, false},
      {"signed out", good, signedOut, false},
      {"another device", with("device_id", "device-2"), kAda, false},
      {"no stored device", with("device_id", nullptr), kAda, true},
      {"stored device, identity without", good, noDevice, false},
      {"version 1 falls back to user_id", legacy, kAda, true},
      {"version 2 does not", with("account_owner", nullptr), kAda, false},
  };
  for (const auto& c : cases) EXPECT_EQ(snapshotBindingsHold(c.snapshot, c.identity), c.holds) << c.name;
}

TEST(NodeSnapshotTest, StoredMapsAreReadOneByOne) {
  Json snapshot = Json::parse(encodeNodeSnapshot("A1", kAda, kAt, "", twoNodes()));
  Json deep = Json::object();
  Json* at = &deep;
  for (int i = 0; i < 40; ++i) at = &((*at)["n"] = Json::object());
  Json nested = snapshot["nodes"][0];
  nested["ws-opts"] = deep;
  snapshot["nodes"] = Json::array({nested, "text", 5, snapshot["nodes"][1],
                                   {{"name", "剩余流量：10 GB"}, {"type", "trojan"}, {"server", "i"}, {"port", 1}},
                                   {{"name", "odd"}, {"type", "carrier-pigeon"}, {"server", "p"}, {"port", 1}}});
  const auto nodes = snapshotNodeMaps(snapshot);
  ASSERT_EQ(nodes.size(), 1u);  // the deep map, the non-maps, the notice and the unknown type go
  EXPECT_EQ(nodes[0].name(), "Osaka");
  EXPECT_TRUE(snapshotNodeMaps(Json{{"nodes", "x"}}).empty());

  // "cached_at" must parse; its text form is read.
  EXPECT_FALSE(snapshotCachedAt(Json{{"cached_at", "yesterday"}}));
  EXPECT_FALSE(snapshotCachedAt(Json::object()));
  EXPECT_EQ(snapshotCachedAt(Json{{"cached_at", "2026-03-01T08:15:30.250Z"}}), kAt);
}

}  // namespace
}  // namespace kq
