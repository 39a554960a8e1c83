/*
 * Puts one list of mixed-case, repeated headers through all four readers, to show where their
 * answers differ for the same name.
 */
#include "client/foundation/text/http_header_lines.h"

#include <gtest/gtest.h>

namespace kq {
namespace {

using Values = std::vector<std::string>;

TEST(HttpHeaderLines, EachReaderPicksItsLines) {
  // "retry-after" has exact lines, so "2" and "3" are its values although "Retry-After" comes
  // first; only the any-case reader gives "1". "etag" has no exact line, so the first spelling,
  // "ETAG", is taken and the "Etag" line is ignored.
  const HttpHeaderLines headers = {{"Retry-After", "1"}, {"retry-after", "2"}, {"ETAG", "\"x\""},
                                   {"retry-after", "3"}, {"Etag", "\"y\""},    {"RETRY-AFTER", "4"}};
  struct Row {
    std::string_view name;
    Values values;                         // exact name first, else the first name in any case
    std::optional<std::string> anyCase;    // the first line in any case
    std::optional<std::string> joined;
  };
  const std::vector<Row> rows = {
      {"retry-after", {"2", "3"}, "1", "2, 3"},
      {"etag", {"\"x\""}, "\"x\"", "\"x\""},
      {"date", {}, std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name));
    EXPECT_EQ(headerValueIgnoreCase(headers, row.name), row.values);
    EXPECT_EQ(firstHeaderValue(headers, row.name),
              row.values.empty() ? std::nullopt : std::optional<std::string>(row.values.front()));
    EXPECT_EQ(firstHeaderLineAnyCase(headers, row.name), row.anyCase);
    EXPECT_EQ(joinedHeaderValue(headers, row.name), row.joined);
  }
}

}  // namespace
}  // namespace kq
