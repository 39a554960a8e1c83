/*
 * Drives an OutboundFamily through a capabilities source that the tests supply. Each refresh asks
 * that source, and its summary must come back both as the return value and from current(). The
 * first test checks summaries, notifications and log lines over a table; the second gives one
 * family a good answer and then malformed ones.
 */
#include "client/lanes/outbound_family.h"

#include <gtest/gtest.h>

#include "client/foundation/errors/platform_exceptions.h"
#include "tools/test_support/log_capture.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// Stops before the counts and tags, so a row that expects silence rules the warning out whatever
// numbers it would carry.
constexpr const char* kWarning = "[OutboundFamily] airport has no UDP-capable proxy outbound";

TEST(OutboundFamilyTest, SummariesAndTheMissingUdpWarning) {
  struct Case {
    const char* family;  // the "outbound_family" text; empty: the core sends none
    bool proxy;
    bool udpProxy;
    const char* warning;  // the whole line; empty: none
  };
  // Without tag entries the counts decide: tcp=2 udp=0 is a proxy without UDP. With entries, the
  // proxies among them decide: the third row has UDP despite udp=0, the fourth has none despite
  // udp=1, because its UDP entry is direct. There 2.9 reads as 2, the bare 7 is skipped and "
  // proxy " is logged trimmed.
  const Case cases[] = {
      {R"({"tcp": 2, "udp": 0})", true, false, "[OutboundFamily] airport has no UDP-capable proxy outbound (tcp=2 udp=0 tags=)"},
      {R"({"tcp": 0, "udp": 0, "by_tag": []})", false, false, ""},
      {R"({"tcp": 1, "udp": 0, "by_tag": [{"tag": "p0", "kind": " Proxy ", "supports_udp": true}]})", true, true, ""},
      {R"({"tcp": 2.9, "udp": 1, "by_tag": [{"tag": "d0", "kind": "direct", "supports_udp": true}, 7,
          {"tag": " proxy ", "kind": "proxy"}]})",
       true, false, "[OutboundFamily] airport has no UDP-capable proxy outbound (tcp=2 udp=1 tags=d0,proxy)"},
      {"", false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family);
    test::LogCapture log;
    std::optional<Json> capabilities = Json{{"schema_version", 1}};
    if (*c.family) (*capabilities)["outbound_family"] = Json::parse(c.family);
    OutboundFamily family([capabilities] { return capabilities; });
    int heard = 0;
    const auto watch = family.summaries().subscribe([&heard](const OutboundFamilySummary&) { ++heard; });
    const OutboundFamilySummary summary = family.refresh();
    EXPECT_EQ(summary.hasProxyOutbound(), c.proxy);
    EXPECT_EQ(summary.hasUdpProxyOutbound(), c.udpProxy);
    EXPECT_EQ(family.current(), summary);
    // One refresh notifies once, even in the last row, where the core sends no family.
    EXPECT_EQ(heard, 1);
    if (*c.warning) EXPECT_EQ(log.count(c.warning), 1u);
    else EXPECT_EQ(log.count(kWarning), 0u);
  }
}

TEST(OutboundFamilyTest, AMalformedAnswerFailsAndKeepsTheLastSummary) {
  Json capabilities{{"outbound_family", {{"tcp", 1}, {"udp", 1}}}};
  // Captured by reference, so the edits in the loop below reach this same family at its next
  // refresh.
  OutboundFamily family([&capabilities] { return std::optional<Json>(capabilities); });
  const OutboundFamilySummary good = family.refresh();
  // A wrong type fails at every depth: the family itself, a count, the tag list, and a tag or flag
  // inside an entry.
  for (const char* bad : {R"("many")", R"({"tcp": "2"})", R"({"by_tag": {}})", R"({"by_tag": [{"tag": 3}]})",
                          R"({"by_tag": [{"kind": "proxy", "supports_udp": "yes"}]})"}) {
    SCOPED_TRACE(bad);
    capabilities["outbound_family"] = Json::parse(bad);
    EXPECT_THROW(family.refresh(), FormatException);
    EXPECT_EQ(family.current(), good);
  }
  // A core without capabilities: the default summary, no proxy at all.
  OutboundFamily none([] { return std::optional<Json>(); });
  EXPECT_EQ(none.refresh(), OutboundFamilySummary{});
  EXPECT_FALSE(none.current().hasProxyOutbound());
}

}  // namespace
}  // namespace kq
