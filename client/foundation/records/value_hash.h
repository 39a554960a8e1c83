#pragma once
// Hashing of value records: the hashes of the listed fields combined in declaration order, so two
// equal records always hash alike. A list contributes the combination of its elements' hashes,
// an absent optional 0.
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace kq {

inline void hashCombine(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

template <typename T>
std::size_t hashOf(const T& value) {
  return std::hash<T>{}(value);
}

template <typename T>
std::size_t hashOf(const std::optional<T>& value) {
  return value ? hashOf(*value) : 0;
}

template <typename T>
std::size_t hashOf(const std::vector<T>& list) {
  std::size_t seed = 0;
  for (const auto& item : list) hashCombine(seed, hashOf(item));
  return seed;
}

template <typename... Fields>
std::size_t hashFields(const Fields&... fields) {
  std::size_t seed = 0;
  (hashCombine(seed, hashOf(fields)), ...);
  return seed;
}

}  // namespace kq

// KQ_VALUE_HASH(Type): std::hash<Type> through Type::hashCode().
#define KQ_VALUE_HASH(Type)                                                          \
  template <>                                                                        \
  struct std::hash<Type> {                                                           \
    std::size_t operator()(const Type& value) const noexcept { return value.hashCode(); } \
  }
