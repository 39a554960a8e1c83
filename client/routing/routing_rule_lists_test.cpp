/*
 * Checks the rule list record: freshness, airport match, comparison, list cleaning, replacement of
 * fields, and the two JSON readers. Where many inputs share one check, the cases are tables of
 * JSON text, with a trace naming the failing row. Reading at a fixed instant makes the fallback to
 * the current time testable, since a record without a usable stamp must carry exactly that
 * instant.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/routing/routing_inputs.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;
using std::chrono::system_clock;
using testing::ElementsAre;
using testing::IsEmpty;

// A fixed `now`, so no result depends on when the tests run.
const system_clock::time_point kNow = system_clock::time_point(std::chrono::seconds(1714557600));

TEST(RoutingRuleLists, Freshness) {
  RoutingRuleLists pack;
  // Exactly at the limit: an age of 300 s passes, 300.001 s fails.
  pack.fetchedAt = wideTime(kNow - std::chrono::minutes(5));
  EXPECT_TRUE(RoutingRuleLists::isFresh(pack, std::chrono::minutes(5), kNow));
  EXPECT_FALSE(RoutingRuleLists::isFresh(pack, std::chrono::minutes(5), kNow + std::chrono::milliseconds(1)));
  EXPECT_TRUE(RoutingRuleLists::isFresh(pack, std::chrono::hours(1), kNow));
  // Packs stamped at the far ends of the documents' time range compare without overflow.
  pack.fetchedAt = WideTime(std::chrono::milliseconds(-kMaxWideTimeMilliseconds));
  EXPECT_FALSE(RoutingRuleLists::isFresh(pack, std::chrono::hours(1), kNow));
  pack.fetchedAt = WideTime(std::chrono::milliseconds(kMaxWideTimeMilliseconds));
  EXPECT_TRUE(RoutingRuleLists::isFresh(pack, std::chrono::hours(1), kNow));
}

TEST(RoutingRuleLists, BelongsToAirportComparesTrimmedIds) {
  RoutingRuleLists pack;
  pack.airportId = " ap-1\t";
  EXPECT_TRUE(RoutingRuleLists::belongsToAirport(pack, "ap-1"));
  // The bytes are U+3000, a wide space, so trimming reaches beyond ASCII blanks. The literal is
  // split because \x80 followed by "a" would be read as one longer hex escape.
  EXPECT_TRUE(RoutingRuleLists::belongsToAirport(pack, "\xE3\x80\x80" "ap-1 "));
  EXPECT_FALSE(RoutingRuleLists::belongsToAirport(pack, "AP-1"));
  EXPECT_FALSE(RoutingRuleLists::belongsToAirport(pack, "ap-2"));
}

TEST(RoutingRuleLists, SameListsComparesTheSixListsInOrder) {
  RoutingRuleLists a;
  a.version = "1";
  a.airportId = "x";
  a.directDomains = {"a.lan", "b.lan"};
  a.proxyIps = {"10.0.0.0/8"};
  RoutingRuleLists b = a;
  // All three stamps now differ, so the next check passes only if they are ignored.
  b.version = "2";
  b.airportId = "y";
  b.fetchedAt = wideTime(kNow);
  EXPECT_TRUE(RoutingRuleLists::sameRules(&a, b));
  EXPECT_FALSE(RoutingRuleLists::sameRules(nullptr, b));
  EXPECT_FALSE(RoutingRuleLists::sameRules(nullptr, RoutingRuleLists()));

  // Member pointers let one loop cover the six lists; a comparison that skipped one of them would
  // fail in that round.
  RuleTextList RoutingRuleLists::*const lists[] = {
      &RoutingRuleLists::directDomains, &RoutingRuleLists::directIps, &RoutingRuleLists::blockDomains,
      &RoutingRuleLists::proxyDomains,  &RoutingRuleLists::blockIps,  &RoutingRuleLists::proxyIps};
  for (auto list : lists) {
    // A new copy per round leaves the other five lists equal to `a`.
    RoutingRuleLists c = a;
    std::vector<std::string> longer = c.*list;
    longer.push_back("extra");
    c.*list = std::move(longer);
    EXPECT_FALSE(RoutingRuleLists::sameRules(&a, c));
  }
  RoutingRuleLists reordered = a;
  // The same two texts in another order are another list, since the comparison goes element by
  // element.
  reordered.directDomains = {"b.lan", "a.lan"};
  EXPECT_FALSE(RoutingRuleLists::sameRules(&a, reordered));
}

TEST(RoutingRuleLists, NormalizeRuleList) {
  struct Row {
    const char* json;
    std::vector<std::string> want;
  };
  // In the long row " b.lan " is trimmed first, so the later "b.lan" is the repeat and the first
  // position is kept; null and blanks vanish. In the number row 443 and "443" become one text,
  // while false stays as "false". Case is not folded.
  const Row rows[] = {
      {R"("a.lan")", {}},
      {R"({"a": "b.lan"})", {}},
      {"null", {}},
      {"[]", {}},
      {R"([" b.lan ", "a.lan", "b.lan", "", "  ", null, "a.lan\t", "\u3000c.lan"])", {"b.lan", "a.lan", "c.lan"}},
      {R"([1, 1.5, true, 443, "443", false])", {"1", "1.5", "true", "443", "false"}},
      {R"(["A.lan", "a.lan"])", {"A.lan", "a.lan"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.json);
    EXPECT_EQ(readRuleTextList(Json::parse(row.json)), row.want);
  }
}

TEST(RoutingRuleLists, FromManifestJson) {
  const auto manifest = Json::parse(R"({
    "format": "json", "version": 17, "airport_id": "other",
    "direct_domains": ["d.lan", " d.lan "], "direct_ips": ["10.0.0.0/8"], "block_domains": "x",
    "proxy_domains": ["p.lan"], "block_ips": ["192.0.2.1/32", ""], "proxy_ips": [null]
  })");
  // The number 17 becomes text, "other" gives way to the caller's "ap", a bare string in
  // block_domains is no list, and [null] cleans to nothing.
  const auto pack = RoutingRuleLists::fromPanelJson(manifest, "ap", kNow);
  EXPECT_EQ(pack.version, "17");
  EXPECT_EQ(pack.airportId, "ap");
  EXPECT_EQ(pack.fetchedAt, kNow);
  EXPECT_THAT(pack.directDomains, ElementsAre("d.lan"));
  EXPECT_THAT(pack.directIps, ElementsAre("10.0.0.0/8"));
  EXPECT_THAT(pack.blockDomains, IsEmpty());
  EXPECT_THAT(pack.proxyDomains, ElementsAre("p.lan"));
  EXPECT_THAT(pack.blockIps, ElementsAre("192.0.2.1/32"));
  EXPECT_THAT(pack.proxyIps, IsEmpty());

  // The version is the text form as sent, not trimmed; no version is an empty one.
  EXPECT_EQ(RoutingRuleLists::fromPanelJson(Json::parse(R"({"version": " v2 "})"), "ap", kNow).version, " v2 ");
  EXPECT_EQ(RoutingRuleLists::fromPanelJson(Json::parse(R"({"version": null})"), "ap", kNow).version, "");
  const RoutingRuleLists none = RoutingRuleLists::fromPanelJson(Json::object(), "ap", kNow);
  EXPECT_FALSE(RoutingRuleLists::hasRules(&none));
  EXPECT_FALSE(RoutingRuleLists::hasRules(nullptr));
}

// A new stamp hands the very same lists over; the lists given replace the receiver's.
TEST(RoutingRuleLists, CopyWithTakesListsOver) {
  RoutingRuleLists a;
  a.version = "1";
  a.airportId = "ap";
  a.directDomains = {"a.lan"};
  a.blockIps = {"10.0.0.0/8"};
  // Fields left out of the braces stay nullopt, so only the stamp is replaced.
  const RoutingRuleLists stamped = a.copyWith({.fetchedAt = wideTime(kNow)});
  EXPECT_EQ(stamped.fetchedAt, wideTime(kNow));
  EXPECT_EQ(stamped.version, "1");
  // Shared storage is checked, not just equal content: this is what makes a new stamp cheap for
  // long lists.
  EXPECT_TRUE(stamped.directDomains.sharesTextsWith(a.directDomains));
  EXPECT_TRUE(stamped.blockIps.sharesTextsWith(a.blockIps));

  // An empty list given on purpose replaces the old one; only nullopt means unchanged.
  const RoutingRuleLists moved =
      a.copyWith({.version = "local-1", .directDomains = RuleTextList(), .proxyDomains = RuleTextList{"a.lan"}});
  EXPECT_EQ(moved.version, "local-1");
  EXPECT_EQ(moved.airportId, "ap");
  EXPECT_THAT(moved.directDomains, IsEmpty());
  EXPECT_THAT(moved.proxyDomains, ElementsAre("a.lan"));
  EXPECT_THAT(a.directDomains, ElementsAre("a.lan"));
  EXPECT_TRUE(moved.blockIps.sharesTextsWith(a.blockIps));
}

TEST(RoutingRuleLists, LegacyCacheFetchedAt) {
  struct Row {
    const char* fetchedAt;  // JSON text
    WideTime want;
  };
  const auto at = [](std::int64_t s) { return WideTime(std::chrono::seconds(s)); };
  const WideTime now = wideTime(kNow);
  // Only whole numbers, as JSON integers or as an optional sign with digits, are read as seconds.
  // A fraction, an exponent, a leading blank or a hex form falls back to `now`, not to an error.
  const Row rows[] = {
      // Past the system clock's own range (1677 to 2262), still within the documents' range.
      {"32503680000", at(32503680000)},
      {R"("-8640000000000")", at(-8640000000000)},
      {"8640000000000", at(8640000000000)},
      {"1700000000", at(1700000000)},
      {R"("1700000000")", at(1700000000)},
      {R"("+1700000000")", at(1700000000)},
      {R"("-86400")", at(-86400)},
      {"0", at(0)},
      {"1700000000.0", now},
      {"1.7e9", now},
      {R"(" 1700000000")", now},
      {R"("17e8")", now},
      {R"("0x10")", now},
      {R"("")", now},
      {R"("-")", now},
      {"null", now},
      {"true", now},
      {"[1700000000]", now},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fetchedAt);
    auto cache = Json::parse(R"({"version": "v", "airport_id": "ap"})");
    cache["fetched_at"] = Json::parse(row.fetchedAt);
    const auto pack = RoutingRuleLists::fromCacheJson(cache, kNow);
    ASSERT_TRUE(pack);
    EXPECT_EQ(pack->fetchedAt, row.want);
  }
  // Seconds past the documents' range are not a time at all, whatever their spelling.
  for (const char* far : {"8640000000001", R"("-8640000000001")", "99999999999999", R"("99999999999999")", "18446744073709551615",
                          R"("-999999999999999999999999")"}) {
    // These must throw and not fall back to `now`. The largest uint64 would become -1 under a
    // plain cast, and the last text is longer than int64 can hold, so both test the clamping.
    SCOPED_TRACE(far);
    auto cache = Json::parse(R"({"version": "v", "airport_id": "ap"})");
    cache["fetched_at"] = Json::parse(far);
    EXPECT_THROW(RoutingRuleLists::fromCacheJson(cache, kNow), RangeError);
  }
}

TEST(RoutingRuleLists, LegacyCacheNeedsVersionAndAirport) {
  const auto pack = RoutingRuleLists::fromCacheJson(Json::parse(R"({
    "version": " 2024.1 ", "airport_id": 12, "fetched_at": 1700000000,
    "direct_domains": ["d.lan", "d.lan"], "proxy_domains": ["p.lan"], "block_ips": ["192.0.2.1/32"]
  })"), kNow);
  ASSERT_TRUE(pack);
  // Trimmed here, whereas fromPanelJson keeps the blanks.
  EXPECT_EQ(pack->version, "2024.1");
  EXPECT_EQ(pack->airportId, "12");
  EXPECT_THAT(pack->directDomains, ElementsAre("d.lan"));
  EXPECT_THAT(pack->proxyDomains, ElementsAre("p.lan"));
  EXPECT_THAT(pack->blockIps, ElementsAre("192.0.2.1/32"));
  EXPECT_THAT(pack->proxyIps, IsEmpty());

  // Missing, null and blank all count as absent. An array or a bare text has no keys to look up
  // and gives none instead of throwing.
  for (const char* json : {R"({"airport_id": "ap"})", R"({"version": "v", "airport_id": "  "})",
                           R"({"version": null, "airport_id": "ap"})", R"({"version": "v"})", R"(["v", "ap"])",
                           R"("text")"}) {
    SCOPED_TRACE(json);
    EXPECT_FALSE(RoutingRuleLists::fromCacheJson(Json::parse(json), kNow).has_value());
  }
}

}  // namespace
}  // namespace kq
