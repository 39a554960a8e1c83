#include "client/lanes/entry_pool_pager.h"

#include <gtest/gtest.h>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/lanes/testing/recorded_lane_reasons.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

const Json kProbe{{"backoff_ms", {30000}}, {"failback_successes", 3}, {"dwell_ms", 60000}};

// A page of the paged protocol: one pool "p<cursor>" serving "h<cursor>.example".
Json page(std::int64_t cursor, Json next, bool truncated = false) {
  const std::string pool = "p" + std::to_string(cursor);
  return Json{{"version", "v1"},
              {"pools", {{pool, {{{"addr", "e" + std::to_string(cursor)}, {"port", 443}, {"priority", 1}}}}}},
              {"hosts", {{"h" + std::to_string(cursor) + ".example", pool}}},
              {"probe", kProbe},
              {"ext", {{"page", {{"protocol", "entry-pool-pages@1"}, {"cursor", cursor}, {"snapshot_version", "s1"},
                                 {"truncated", truncated}, {"next_cursor", next}}}}}};
}

struct PagerTest : ::testing::Test {
  EntryPoolPager pager;
  test::RecordedLaneReasons lanes;
  std::function<Json(std::int64_t cursor, const Json& params)> answer;
  std::vector<Json> requests;

  Json fetch(bool forced = false, bool recheck = false) {
    EntryPoolPager::Request request;
    request.forced = forced;
    request.stillCurrent = [] { return true; };
    request.context = EntryNetworkContext{"entry-1", false, recheck};
    request.lanes = &lanes.reasons;
    request.query = [this](std::string, Json params) -> QCoro::Task<Json> {
      requests.push_back(params);
      co_return answer(params["cursor"].get<std::int64_t>(), params);
    };
    return test::waitFor(pager.fetch(std::move(request)));
  }
  std::string failure(bool forced = false, bool recheck = false) {
    try {
      fetch(forced, recheck);
    } catch (const FormatException& e) {
      return e.message();
    }
    return "";
  }
  // Pages 0 .. last, each pointing to the next.
  void chain(std::int64_t last) {
    answer = [last](std::int64_t cursor, const Json&) { return page(cursor, cursor == last ? Json() : Json(cursor + 1)); };
  }
};

TEST_F(PagerTest, AssemblesPagesIntoOneAnswer) {
  chain(63);
  const Json assembled = fetch();
  EXPECT_EQ(assembled["pools"].size(), 64u);
  EXPECT_EQ(assembled["version"], "s1");
  EXPECT_EQ(assembled["ext"]["truncated"], false);
  EXPECT_EQ(requests[1]["snapshot_version"], "s1");
  EXPECT_EQ(requests[1]["page_index"], 1);
  chain(64);
  EXPECT_EQ(failure(), "entry page limit exceeded");
}

TEST_F(PagerTest, APoolRepeatedOnALaterPageKeepsItsPlaceAndTakesTheLaterText) {
  answer = [](std::int64_t cursor, const Json&) {
    Json p = page(cursor, cursor == 2 ? Json() : Json(cursor + 1));
    if (cursor == 2) p["pools"]["p0"] = {{{"addr", "e0"}, {"port", 443}, {"priority", 1}, {"note", "later"}}};
    return p;
  };
  const Json assembled = fetch();
  std::vector<std::string> order;
  for (const auto& [key, value] : assembled["pools"].items()) order.push_back(key);
  EXPECT_EQ(order, (std::vector<std::string>{"p0", "p1", "p2"}));
  EXPECT_EQ(assembled["pools"]["p0"][0]["note"], "later");
  EXPECT_EQ(assembled["hosts"], (Json{{"h0.example", "p0"}, {"h1.example", "p1"}, {"h2.example", "p2"}}));
}

TEST_F(PagerTest, ALargeFetchIsAssembledOffTheUiThreadToTheSameAnswer) {
  // Two pages of 200 pools of 16 members: past the size at which the answer is built on a worker.
  Json expectedPools = Json::object();
  Json expectedHosts = Json::object();
  std::vector<Json> pages;
  for (std::int64_t cursor = 0; cursor < 2; ++cursor) {
    Json p = page(cursor, cursor == 1 ? Json() : Json(1));
    p["pools"] = Json::object();
    p["hosts"] = Json::object();
    for (int i = 0; i < 200; ++i) {
      const std::string pool = "pool-" + std::to_string(cursor) + "-" + std::to_string(i);
      Json members = Json::array();
      for (int m = 0; m < 16; ++m)
        members.push_back({{"addr", "198.51." + std::to_string(i) + "." + std::to_string(m)}, {"port", 443}, {"priority", m}});
      p["pools"][pool] = members;
      p["hosts"]["origin-" + pool + ".example"] = pool;
      expectedPools[pool] = members;
      expectedHosts["origin-" + pool + ".example"] = pool;
    }
    pages.push_back(p);
  }
  ASSERT_GT(pages[0].dump().size() + pages[1].dump().size(), 256u * 1024);
  answer = [&pages](std::int64_t cursor, const Json&) { return pages.at(static_cast<std::size_t>(cursor)); };
  const Json assembled = fetch();
  EXPECT_EQ(assembled["pools"], expectedPools);
  EXPECT_EQ(assembled["hosts"], expectedHosts);
  EXPECT_EQ(assembled["version"], "s1");
}

TEST_F(PagerTest, ProtocolViolations) {
  using Change = std::function<void(std::int64_t cursor, Json& page)>;
  const struct {
    const char* what;
    Change change;
    const char* message;
  } cases[] = {
      {"cursor not advancing", [](std::int64_t c, Json& p) { if (c == 0) p["ext"]["page"]["next_cursor"] = 0; }, "invalid entry cursor"},
      {"cursor at the limit", [](std::int64_t c, Json& p) { if (c == 0) p["ext"]["page"]["next_cursor"] = 16384; }, "invalid entry cursor"},
      {"truncated page with a next", [](std::int64_t c, Json& p) { if (c == 0) p["ext"]["page"]["truncated"] = true; }, "invalid entry cursor"},
      {"no next_cursor key", [](std::int64_t c, Json& p) { if (c == 1) p["ext"]["page"].erase("next_cursor"); }, "invalid entry page"},
      {"other protocol", [](std::int64_t, Json& p) { p["ext"]["page"]["protocol"] = "x"; }, "invalid entry page"},
      {"snapshot changed", [](std::int64_t c, Json& p) { if (c == 1) p["ext"]["page"]["snapshot_version"] = "s2"; }, "entry snapshot changed"},
      {"duplicate host", [](std::int64_t c, Json& p) { if (c == 1) p["hosts"] = {{"h0.example", "p1"}}; }, "duplicate entry host"},
      {"conflicting pool", [](std::int64_t c, Json& p) {
         if (c == 1) p["pools"]["p0"] = {{{"addr", "other"}, {"port", 443}, {"priority", 1}}};
       }, "conflicting entry pool"},
      {"pool repeated with another priority", [](std::int64_t c, Json& p) {
         if (c == 1) p["pools"]["p0"] = {{{"addr", "e0"}, {"port", 443}, {"priority", 2}}};
       }, "conflicting entry pool"},
      {"dropped pool", [](std::int64_t c, Json& p) { if (c == 1) p["pools"]["empty"] = Json::array(); }, "invalid entry contents"},
      {"policy changed", [](std::int64_t c, Json& p) { if (c == 1) p["probe"]["dwell_ms"] = 0; }, "entry policy changed"},
      {"policy missing", [](std::int64_t, Json& p) { p.erase("probe"); }, "invalid entry policy"},
      {"page too large", [](std::int64_t c, Json& p) { if (c == 1) p["ext"]["pad"] = std::string(262144, 'x'); }, "entry page too large"},
      {"network on one page only", [](std::int64_t c, Json& p) {
         if (c == 0)
           p["ext"]["network"] = {{"protocol", "entry-network@1"}, {"request_id", "entry-1"}, {"policy_enabled", false},
                                  {"source_region", "mainland_cn"}, {"observation", "fresh"}};
       }, "invalid entry network metadata"},
      {"network of another request", [](std::int64_t, Json& p) {
         p["ext"]["network"] = {{"protocol", "entry-network@1"}, {"request_id", "entry-2"}, {"policy_enabled", false},
                                {"source_region", "mainland_cn"}, {"observation", "fresh"}};
       }, "entry network request mismatch"},
  };
  for (const auto& c : cases) {
    answer = [&c](std::int64_t cursor, const Json&) {
      Json p = page(cursor, cursor == 1 ? Json() : Json(cursor + 1));
      c.change(cursor, p);
      return p;
    };
    EXPECT_EQ(failure(), c.message) << c.what;
  }
}

TEST_F(PagerTest, PageSizeLimitIsInclusive) {
  answer = [](std::int64_t cursor, const Json&) {
    Json p = page(cursor, Json());
    p["ext"]["pad"] = "";
    p["ext"]["pad"] = std::string(EntryPoolPager::kMaxPageBytes - p.dump().size(), 'x');
    return p;
  };
  EXPECT_EQ(failure(), "");
}

TEST_F(PagerTest, UnchangedPagesReuseTheLastCompleteFetch) {
  chain(1);
  fetch();
  answer = [](std::int64_t cursor, const Json& params) {
    Json p = page(cursor, cursor == 1 ? Json() : Json(cursor + 1));
    if (params["known_version"] == "v1") {
      p["unchanged"] = true;
      p["pools"] = Json::object();
      p["hosts"] = Json::object();
    }
    return p;
  };
  const Json assembled = fetch();
  EXPECT_EQ(assembled["pools"].size(), 2u);
  EXPECT_EQ(requests.back()["known_version"], "v1");
  EXPECT_EQ(failure(false, true), "manual entry recheck unchanged");
  answer = [](std::int64_t cursor, const Json&) {
    Json p = page(cursor, cursor == 1 ? Json() : Json(cursor + 1));
    p["unchanged"] = true;
    p["pools"] = Json::object();
    p["hosts"] = Json::object();
    return p;
  };
  EXPECT_EQ(failure(true), "missing entry delta base");  // a forced run has no base
}

TEST_F(PagerTest, RecheckWhoseLastPageIsTruncatedFails) {
  answer = [](std::int64_t cursor, const Json&) { return page(cursor, Json(), true); };
  EXPECT_EQ(failure(false, false), "");
  EXPECT_EQ(failure(true, true), "manual entry recheck truncated");
}

}  // namespace
}  // namespace kq
