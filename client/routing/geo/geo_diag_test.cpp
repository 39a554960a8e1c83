// The geo health line: issues, counts, and silence while the geo data stays the same.
#include "client/routing/geo/geo_diag.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kq {
namespace {

using json = nlohmann::ordered_json;

TEST(GeoDiagTest, OneLinePerChangeWithItsIssues) {
  std::vector<std::string> lines;
  GeoDiag diag([&](std::string_view line) { lines.emplace_back(line); });
  int heard = 0;
  diag.addListener([&](const GeoDiagSnapshot&) { ++heard; });
  // The healthy document mixes forms on purpose: a count as text, a fraction that is cut to 12,
  // and "CN" in capitals that must still satisfy the required "cn".
  const json healthy = json::parse(R"({"geo":{"ip":{"loaded":true,"country_count":"250"},
      "site":{"loaded":true,"category_count":12.9,
              "available_categories":["CN","apple-cn","google-cn","tld-cn","category-games@cn"]}}})");
  const struct {
    json doc;
    const char* line;  // nullptr: nothing logged
  } rows[] = {
      {json::parse(R"({"core":"no geo"})"), nullptr},
      {healthy, "[GeoDiag] ok: rd_countries=250, rs_categories=12"},
      {healthy, nullptr},
      {json::parse(R"({"geo":{"ip":{"loaded":false},"site":{"loaded":true,"category_count":"x",
                     "available_categories":["cn",3,"tld-cn"]}}})"),
       "[GeoDiag] ISSUE: rd.bin not loaded; missing categories=apple-cn,google-cn,category-games@cn "
       "(rd_countries=0, rs_categories=0)"},
      {json::parse(R"({"geo":{"ip":"bad","site":null}})"),
       "[GeoDiag] ISSUE: rd.bin not loaded; rs.bin not loaded; missing categories=cn,apple-cn,google-cn,tld-cn,"
       "category-games@cn (rd_countries=0, rs_categories=0)"},
  };
  // Grows only for rows that expect a line, so a stray line in a silent row fails there.
  std::size_t expected = 0;
  for (const auto& row : rows) {
    diag.report(row.doc);
    if (row.line) {
      ASSERT_EQ(lines.size(), ++expected) << row.doc.dump();
      EXPECT_EQ(lines.back(), row.line);
    } else {
      EXPECT_EQ(lines.size(), expected) << row.doc.dump();
    }
  }
  // Of the five rows, the one without a geo block and the repeated healthy one are silent, which
  // leaves three changes for the listener.
  EXPECT_EQ(heard, 3);
  // The last row has no category list, so the categories of earlier reports must not linger in the
  // snapshot.
  EXPECT_EQ(diag.last()->categories, std::vector<std::string>{});
}

TEST(GeoDiagTest, CountsFromNumbersAndDecimalTexts) {
  const struct {
    json value;
    // Fractions are cut toward zero, so -3.7 gives -3 and not -4. Values beyond the int64 range,
    // such as 1e300 or UINT64_MAX, stop at its nearest end.
    std::int64_t count;
  } rows[] = {{7, 7}, {-3.7, -3}, {9.99, 9}, {"42", 42}, {"4x", 0}, {"", 0}, {true, 0}, {nullptr, 0},
                {1e300, INT64_MAX}, {-1e300, INT64_MIN}, {UINT64_MAX, INT64_MAX}};
  for (const auto& row : rows) EXPECT_EQ(GeoDiag::toCount(row.value), row.count) << row.value.dump();
}

}  // namespace
}  // namespace kq
