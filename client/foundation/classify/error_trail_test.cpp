/*
 * Checks the record builder, the bound on the trail and the detail filter against an in-memory
 * trail. Its clock and build values are fixed, so a record can be compared as an exact string;
 * because the JSON type keeps insertion order, the order in which fields are written is under test
 * too.
 */
#include "client/foundation/classify/error_trail.h"

#include <gtest/gtest.h>

namespace kq {
namespace {

using json = nlohmann::ordered_json;

class MemoryTrail : public DiagTrail {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123));
  }
  void persist(const json& record) override { persisted.push_back(record); }
  std::map<std::string, std::string> buildInfo() const override {
    // The blank and "!" in core_version fail buildValueShape, so the key must be absent from each
    // expected record.
    return {{"app_version", "1.2.52"}, {"build", "862"}, {"core_version", "bad value!"}};
  }
  std::vector<json> persisted;
};

TEST(ErrorTrail, RecordKeepsOnlyFieldsThatPassTheirChecks) {
  MemoryTrail trail;
  std::vector<json> hooked;
  trail.setErrorHook([&](const json& r) { hooked.push_back(r); });
  // Left out here: the reason, for its capitals and dash; error_subkind and description, which
  // contain "sub" and "ip"; HTTP_status, for its capitals; and text, whose value holds a blank.
  recordErrorBreadcrumb(trail, {.context = "  Settings   Page ",
                                .code = "KQ-C101",
                                .kind = "cleanup_pending",
                                .stage = "core_start",
                                .reason = "Bad-Reason",
                                .opId = "0123456789",
                                .rid = "0123456789abcdef",
                                .ridOrigin = "local",
                                .visible = true,
                                .detail = json{{"retry_after_s", 5}, {"error_subkind", "x"}, {"description", "y"},
                                               {"HTTP_status", 1}, {"version", "1.2.52"}, {"text", "a b"}}});
  ASSERT_EQ(trail.errorRecords().size(), 1u);
  EXPECT_EQ(trail.errorRecords()[0].dump(),
            R"({"k":"error","t":1700000000123,"code":"KQ-C101","kind":"cleanup_pending","context":"settings-page",)"
            R"("stage":"core_start","op_id":"0123456789","rid":"0123456789abcdef","rid_origin":"local","visible":true,)"
            R"("detail":{"retry_after_s":5,"version":"1.2.52"},"app_version":"1.2.52","build":"862"})");
  ASSERT_EQ(hooked.size(), 1u);
  EXPECT_EQ(trail.persisted.size(), 1u);

  // With context, code and kind all failing their checks, only the fixed keys and the build values
  // remain; visible is written even when false.
  recordErrorBreadcrumb(trail, {.context = "9starts-with-digit", .code = "MW-12345", .kind = "Bad"});
  EXPECT_EQ(trail.errorRecords()[1].dump(),
            R"({"k":"error","t":1700000000123,"visible":false,"app_version":"1.2.52","build":"862"})");
}

TEST(ErrorTrail, BoundedToTwoHundredButEveryRecordPersisted) {
  MemoryTrail trail;
  // The 201st record pushes out the first, c0, so the oldest one left is c1, while persist has
  // seen them all.
  for (int i = 0; i < 201; ++i) recordErrorBreadcrumb(trail, {.context = "c" + std::to_string(i), .kind = "k"});
  auto records = trail.errorRecords();
  ASSERT_EQ(records.size(), 200u);
  EXPECT_EQ(records.front()["context"], "c1");
  EXPECT_EQ(trail.persisted.size(), 201u);
}

TEST(ErrorTrail, SanitizeDetail) {
  struct Case {
    json value;
    std::optional<json> result;
  } cases[] = {
      {json(true), json(true)},
      {json(-3), json(-3)},
      {json(1.5), json(1.5)},
      {json(std::numeric_limits<double>::infinity()), std::nullopt},
      {json("snake-case_1"), json("snake-case_1")},
      {json("Token#12"), json("Token#12")},
      {json("1.2.52"), json("1.2.52")},
      {json("1.2"), json("1.2")},
      {json("1.2.3.4"), std::nullopt},
      {json("a b"), std::nullopt},
      {json("a.b"), std::nullopt},
      {json(nullptr), std::nullopt},
      {json::array({1, "x y", 2}), json::array({1, 2})},
      {json{{"a", json{{"b", json{{"c", 1}}}}}}, json{{"a", json::object()}}},
  };
  // At depth 2 the outer map and "a" may be entered, but the value of "b" arrives at depth 0 and
  // is dropped, leaving "a" as an empty map.
  for (const auto& c : cases) EXPECT_EQ(sanitizeDetail(c.value, 2, 16), c.result) << c.value.dump();
  json numbers = json::array();
  for (int i = 0; i < 20; ++i) numbers.push_back(i);
  EXPECT_EQ(sanitizeDetail(numbers, 1, 16)->size(), 16u);
}

}  // namespace
}  // namespace kq
