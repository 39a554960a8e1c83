/*
 * Drives the breadcrumb ring with a hand-set clock, so times are exact, and checks which entries
 * survive overflow and how they look as JSON.
 */
#include "client/foundation/log/diag_breadcrumbs.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kq {
namespace {

using std::chrono::microseconds;
using std::chrono::system_clock;

TEST(DiagBreadcrumbs, KeepsTheNewestFiftyOldestFirst) {
  system_clock::time_point t{};
  DiagBreadcrumbs ring([&] { return t += microseconds(1'500'000); });
  // The 51st add finds 50 entries and drops m1, so the ring holds m2 to m51.
  for (int i = 1; i <= 51; ++i) ring.add("state", "m" + std::to_string(i));
  auto entries = ring.entries();
  ASSERT_EQ(entries.size(), 50u);
  EXPECT_EQ(entries.front().message, "m2");
  EXPECT_EQ(entries.back().message, "m51");
}

TEST(DiagBreadcrumbs, JsonFormAndCategoryHelpers) {
  // One microsecond short of the next second, so rounding instead of truncating would give
  // 1700000001.
  system_clock::time_point t{microseconds(1'700'000'000'999'999)};
  DiagBreadcrumbs ring([&] { return t; });
  ring.addState("startup:entry");
  ring.add("storage", "key_state", BreadcrumbLevel::warning);
  ring.addError("tunnel_cleanup_retry_exhausted");
  ring.addNavigation("Tools");
  ring.userAction("connect");
  auto e = ring.entries();
  ASSERT_EQ(e.size(), 5u);
  // Comparing the dumped text also fixes the key order, which the ordered JSON type keeps as
  // inserted.
  EXPECT_EQ(e[0].toJson().dump(), R"({"t":1700000000,"c":"state","m":"startup:entry"})");
  EXPECT_EQ(e[1].toJson().dump(), R"({"t":1700000000,"c":"storage","m":"key_state","l":"warning"})");
  EXPECT_EQ(e[2].toJson()["l"], "error");
  EXPECT_EQ(e[2].category, "error");
  EXPECT_EQ(e[3].category, "navigation");
  EXPECT_EQ(e[4].category, "user_action");
}

}  // namespace
}  // namespace kq
