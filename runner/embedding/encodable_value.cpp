/*
 * Orders and compares channel values, which lets them serve as keys of an EncodableMap. Both
 * operators settle values of different types by variant index, then visit the left value and fetch
 * the right one as the same type. Lists and maps come back to these operators for their elements,
 * so nested values follow the same rules. Doubles go their own way because NaN would break both
 * the ordering and equality.
 */
#include "runner/embedding/encodable_value.h"

#include <algorithm>
#include <cmath>

namespace kq {

namespace {

bool doubleLess(double a, double b) {
  // With a plain less-than, NaN would be equivalent to each number and a map would take them for
  // one key. Here (1, NaN) gives true, while (NaN, 1) and (NaN, NaN) give false.
  if (std::isnan(a) || std::isnan(b)) return !std::isnan(a) && std::isnan(b);
  return a < b;
}

bool pairLess(const EncodableMap::value_type& a, const EncodableMap::value_type& b) {
  if (a.first < b.first) return true;
  if (b.first < a.first) return false;
  return a.second < b.second;
}

bool pairEqual(const EncodableMap::value_type& a, const EncodableMap::value_type& b) {
  return a.first == b.first && a.second == b.second;
}

}  // namespace

bool operator<(const EncodableValue& a, const EncodableValue& b) {
  if (a.index() != b.index()) return a.index() < b.index();
  return std::visit(
      [&b](const auto& left) -> bool {
        using T = std::decay_t<decltype(left)>;
        // The indexes are equal at this point, so getIf cannot return null.
        const T& right = *b.getIf<T>();
        if constexpr (std::is_same_v<T, std::monostate>) {
          return false;
        } else if constexpr (std::is_same_v<T, double>) {
          return doubleLess(left, right);
        } else if constexpr (std::is_same_v<T, EncodableList>) {
          // A list that is a prefix of another sorts first: {1} comes before {1, 2}.
          return std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end(),
                                              [](const EncodableValue& x, const EncodableValue& y) { return x < y; });
        } else if constexpr (std::is_same_v<T, EncodableMap>) {
          return std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end(), pairLess);
        } else {
          return left < right;
        }
      },
      a.variant());
}

bool operator==(const EncodableValue& a, const EncodableValue& b) {
  if (a.index() != b.index()) return false;
  return std::visit(
      [&b](const auto& left) -> bool {
        using T = std::decay_t<decltype(left)>;
        const T& right = *b.getIf<T>();
        if constexpr (std::is_same_v<T, std::monostate>) {
          return true;
        } else if constexpr (std::is_same_v<T, double>) {
          return left == right || (std::isnan(left) && std::isnan(right));
        } else if constexpr (std::is_same_v<T, EncodableList>) {
          // The form with both end iterators returns false for different lengths instead of
          // reading past the shorter list.
          return std::equal(left.begin(), left.end(), right.begin(), right.end(),
                            [](const EncodableValue& x, const EncodableValue& y) { return x == y; });
        } else if constexpr (std::is_same_v<T, EncodableMap>) {
          // Maps iterate in key order, so comparing position by position works whatever the
          // insertion order was.
          return std::equal(left.begin(), left.end(), right.begin(), right.end(), pairEqual);
        } else {
          return left == right;
        }
      },
      a.variant());
}

}  // namespace kq
