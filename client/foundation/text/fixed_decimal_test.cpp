#include "client/foundation/text/fixed_decimal.h"

#include <gtest/gtest.h>

namespace kq {
namespace {

TEST(FixedDecimal, RoundsTheLastDigitHalfAwayFromZero) {
  const struct {
    double value;
    int decimals;
    const char* text;
  } cases[] = {
      {1.25, 1, "1.3"},   {-1.25, 1, "-1.3"}, {0.5, 0, "1"},      {2.5, 0, "3"},       {524.288, 0, "524"},
      {0.05, 1, "0.1"},   {0.04, 2, "0.04"},  {1.999, 2, "2.00"}, {100.0, 1, "100.0"}, {0.0, 2, "0.00"},
      {1e20, 1, "100000000000000000000.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatFixed(c.value, c.decimals), c.text) << c.value << " / " << c.decimals;
}

}  // namespace
}  // namespace kq
