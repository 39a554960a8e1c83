/*
 * Checks event routing, batch cutting and payload ids as pure functions, with no fakes or files.
 * One helper builds events of a chosen type, user and size, and each test compares results with
 * hand-worked expectations.
 */
#include "client/telemetry/operational_batches.h"

#include <gtest/gtest.h>

namespace kq {
namespace {

using json = nlohmann::ordered_json;
using D = OperationalEventUploadDisposition;

// A null `user` leaves the field out altogether, while an empty string or a number is stored as
// given, so the malformed cases can be built. `pad` adds that many bytes of event data.
json ev(const std::string& type, json user = nullptr, std::size_t pad = 0) {
  json e{{"event_id", "e"}, {"event_type", type}};
  if (!user.is_null()) e["user_id"] = user;
  if (pad) e["event_data"] = {{"pad", std::string(pad, 'x')}};
  return e;
}

// The table pairs each event with the signed-in user. The last two rows show that a user field
// that is present but empty or not a string is discarded, even for the type that could go out
// without any user.
TEST(OperationalDisposition, RoutesByAccountAndType) {
  const std::tuple<json, std::string, D> cases[] = {
      {ev("connection_session_start"), "u1", D::discardWrongAccount},
      {ev("lane_rules"), "u1", D::discardWrongAccount},
      {ev("operational_error"), "u1", D::preAuth},
      {json{{"event_id", "e"}}, "", D::preAuth},
      {ev("connection_session_start", "u1"), "u1", D::authenticated},
      {ev("connection_session_start", "u2"), "u1", D::waitForAccount},
      {ev("operational_error", "u1"), "", D::waitForAccount},
      {ev("operational_error", ""), "u1", D::discardWrongAccount},
      {ev("operational_error", 5), "u1", D::discardWrongAccount},
  };
  for (const auto& [event, user, expected] : cases)
    EXPECT_EQ(operationalDisposition(event, user), expected) << event.dump() << " / " << user;
}

// With limits 2 and 1, three regular events give batches of 2 and 1, and two lane_rules events
// give two batches of 1, placed last although one came first in the input.
TEST(SplitBatches, CountSizeAndLaneRulesLast) {
  std::vector<json> events{ev("lane_rules"), ev("operational_error"), ev("lane_rules"), ev("operational_error"),
                           ev("operational_error")};
  auto batches = splitBatches(events, 2, 1);
  ASSERT_EQ(batches.size(), 4u);
  EXPECT_EQ(batches[0].size(), 2u);
  EXPECT_EQ(batches[1].size(), 1u);
  EXPECT_EQ(batches[2][0]["event_type"], "lane_rules");
  EXPECT_EQ(batches[3][0]["event_type"], "lane_rules");

  // Cut before the event that would pass the byte bound; an oversized one alone.
  const std::size_t third = kOperationalBatchBytes / 3;
  std::vector<json> big{ev("operational_error", nullptr, third), ev("operational_error", nullptr, third),
                        ev("operational_error", nullptr, third), ev("operational_error", nullptr, kOperationalBatchBytes),
                        ev("operational_error")};
  batches = splitBatches(big, 200, 200);
  ASSERT_EQ(batches.size(), 4u);
  EXPECT_EQ(batches[0].size(), 2u);
  EXPECT_EQ(batches[1].size(), 1u);
  EXPECT_EQ(batches[2].size(), 1u);
  EXPECT_EQ(batches[3].size(), 1u);

  // An unencodable event splits its neighbours, giving three batches of one although the count
  // limit is 200.
  json unencodable = ev("operational_error");
  unencodable["event_data"] = {{"bad", std::string("\xFF\xFE")}};
  batches = splitBatches({ev("operational_error"), unencodable, ev("operational_error")}, 200, 200);
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_TRUE(splitBatches({}, 200, 200).empty());
}

// The same events must hash to the same id, while a rebatch number or a different type must change
// it.
TEST(OperationalPayloadId, StableAndDistinctForARebatch) {
  const std::vector<json> events{ev("operational_error")};
  const auto id = operationalPayloadId(events);
  EXPECT_EQ(id.size(), 4u + 32u);
  EXPECT_EQ(id.rfind("ob1-", 0), 0u);
  EXPECT_EQ(operationalPayloadId(events), id);
  EXPECT_NE(operationalPayloadId(events, 1), id);
  EXPECT_NE(operationalPayloadId({ev("lane_rules")}), id);
}

}  // namespace
}  // namespace kq
