/*
 * Runs TrafficSnapshot::decode over two tables, one of accepted documents with the snapshot they
 * must give and one of rejected documents with the exact error text. Rows are independent, so a
 * new case only needs a new line.
 */
#include "client/core/traffic_snapshot.h"

#include <gtest/gtest.h>

#include <limits>

#include "client/foundation/errors/platform_exceptions.h"

namespace kq {
namespace {

// Two inputs must end at this value by different branches: 1e30 as a double and
// 18446744073709551615 as an unsigned integer.
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();

TEST(TrafficSnapshot, DecodesWhatItKnowsAndSkipsTheRest) {
  struct Row {
    const char* what;
    const char* text;
    TrafficSnapshot want;
  };
  // The row with -2.5 expects -2, which tells truncation toward zero from rounding down to -3.
  const Row rows[] = {
      {"full",
       R"({"snapshot_at_unix":1700000000,"total_upload_bytes":30,"total_download_bytes":70,"extra":[1],)"
       R"("per_tag":{"p0":{"upload_bytes":10,"download_bytes":20},"d0":{"upload_bytes":20}}})",
       {1700000000, {{"p0", {10, 20}}, {"d0", {20, 0}}}}},
      {"no per_tag", R"({"snapshot_at_unix":5})", {5, {}}},
      {"empty object", "{}", {0, {}}},
      {"a tag that is a number is skipped", R"({"per_tag":{"a":5,"b":{"upload_bytes":1},"c":null}})", {0, {{"b", {1, 0}}}}},
      {"numbers are truncated", R"({"snapshot_at_unix":1700000001.9,"per_tag":{"a":{"upload_bytes":-2.5,"download_bytes":3.99}}})",
       {1700000001, {{"a", {-2, 3}}}}},
      {"and held in range", R"({"per_tag":{"a":{"upload_bytes":1e30,"download_bytes":18446744073709551615}}})",
       {0, {{"a", {kMax, kMax}}}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Whole snapshots are compared, so an unexpected extra tag fails the row as well.
    EXPECT_EQ(TrafficSnapshot::decode(row.text), row.want);
  }
}

TEST(TrafficSnapshot, AMistypedKnownKeyMakesTheWholeSnapshotUnreadable) {
  struct Row {
    const char* text;
    const char* message;
  };
  const Row rows[] = {
      {R"({"per_tag":[{"upload_bytes":1}]})", "TrafficSnapshot \"per_tag\" expected object, got array"},
      {R"({"total_upload_bytes":"30"})", "TrafficSnapshot \"total_upload_bytes\" expected number, got string"},
      {R"({"total_download_bytes":null})", "TrafficSnapshot \"total_download_bytes\" expected number, got null"},
      {R"({"snapshot_at_unix":true})", "TrafficSnapshot \"snapshot_at_unix\" expected number, got boolean"},
      {R"({"per_tag":{"p0":{"download_bytes":"1"}}})", "TrafficSnapshot \"per_tag.p0.download_bytes\" expected number, got string"},
      {"[1,2]", "TrafficSnapshot expected JSON object, got array"},
      {"\"text\"", "TrafficSnapshot expected JSON object, got string"},
  };
  for (const Row& row : rows) {
    try {
      TrafficSnapshot::decode(row.text);
      // Reached only when decode did not throw; the failure is recorded and the remaining rows
      // still run.
      ADD_FAILURE() << row.text;
    } catch (const FormatException& e) {
      EXPECT_EQ(e.message(), row.message) << row.text;
    }
  }
  // Only the exception type is checked for broken JSON, because the message includes the JSON
  // library's own wording.
  EXPECT_THROW(TrafficSnapshot::decode(R"({"per_tag":{)"), FormatException);
  EXPECT_THROW(TrafficSnapshot::decode(""), FormatException);
}

}  // namespace
}  // namespace kq
