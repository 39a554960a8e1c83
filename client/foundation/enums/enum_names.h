#pragma once
// Names, positions and wire texts of the application's enumerations. Each enumeration is declared
// once with KQ_ENUM or KQ_WIRE_ENUM, so its value names are the C++ identifiers themselves and can
// never drift from the texts that logs, stored records and messages use. A trailing underscore
// only escapes a C++ keyword ("register_", "public_"); it is not part of the name.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kq {

template <typename E>
struct EnumSpec;  // specialised by the declaring macros below

namespace detail {

constexpr std::size_t enumNameCount(std::string_view list) {
  std::size_t n = list.empty() ? 0 : 1;
  for (char c : list) n += c == ',' ? 1 : 0;
  return n;
}

constexpr std::string_view enumTrim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.remove_suffix(1);
  if (!s.empty() && s.back() == '_') s.remove_suffix(1);
  return s;
}

template <std::size_t N>
constexpr std::array<std::string_view, N> enumSplitNames(std::string_view list) {
  std::array<std::string_view, N> out{};
  std::size_t i = 0;
  while (i < N) {
    std::size_t comma = list.find(',');
    out[i++] = enumTrim(list.substr(0, comma));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace detail

#define KQ_ENUM_STR_(...) #__VA_ARGS__
#define KQ_ENUM_STR(...) KQ_ENUM_STR_(__VA_ARGS__)
#define KQ_ENUM_UNPAREN(...) __VA_ARGS__

// KQ_ENUM(Name, a, b, c): values stored by their value names.
#define KQ_ENUM(Name, ...)                                                                              \
  enum class Name { __VA_ARGS__ };                                                                      \
  template <>                                                                                           \
  struct EnumSpec<Name> {                                                                               \
    static constexpr std::string_view type = #Name;                                                     \
    static constexpr std::size_t count = ::kq::detail::enumNameCount(#__VA_ARGS__);                     \
    static constexpr std::array<std::string_view, count> names =                                        \
        ::kq::detail::enumSplitNames<count>(#__VA_ARGS__);                                              \
    static constexpr std::array<std::string_view, count> wires = names;                                 \
  }

// KQ_WIRE_ENUM(Name, (a, b), "wire_a", "wire_b"): values with a wire text of their own.
#define KQ_WIRE_ENUM(Name, Values, ...)                                                                 \
  enum class Name { KQ_ENUM_UNPAREN Values };                                                           \
  template <>                                                                                           \
  struct EnumSpec<Name> {                                                                               \
    static constexpr std::string_view type = #Name;                                                     \
    static constexpr std::size_t count = ::kq::detail::enumNameCount(KQ_ENUM_STR(KQ_ENUM_UNPAREN Values)); \
    static constexpr std::array<std::string_view, count> names =                                        \
        ::kq::detail::enumSplitNames<count>(KQ_ENUM_STR(KQ_ENUM_UNPAREN Values));                       \
    static constexpr std::array<std::string_view, count> wires{__VA_ARGS__};                            \
    static_assert(::kq::detail::enumNameCount(#__VA_ARGS__) == count, "one wire text per value"); \
  }

template <typename E>
constexpr std::size_t enumCount() {
  return EnumSpec<E>::count;
}

// Position: 0 for the first value, in declaration order.
template <typename E>
constexpr std::size_t enumPosition(E value) {
  return static_cast<std::size_t>(value);
}

template <typename E>
constexpr std::string_view enumName(E value) {
  auto i = enumPosition(value);
  return i < EnumSpec<E>::count ? EnumSpec<E>::names[i] : std::string_view{};
}

// The stored/sent text: the wire text where the enumeration has one, else the value name.
template <typename E>
constexpr std::string_view enumWire(E value) {
  auto i = enumPosition(value);
  return i < EnumSpec<E>::count ? EnumSpec<E>::wires[i] : std::string_view{};
}

// Text form: the enumeration's name, a dot and the value name (e.g. "TunnelMode.systemProxy").
template <typename E>
std::string enumText(E value) {
  std::string out(EnumSpec<E>::type);
  out += '.';
  out += enumName(value);
  return out;
}

template <typename E>
constexpr std::array<E, EnumSpec<E>::count> enumValues() {
  std::array<E, EnumSpec<E>::count> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<E>(i);
  return out;
}

template <typename E>
constexpr std::optional<E> enumFromName(std::string_view name) {
  for (std::size_t i = 0; i < EnumSpec<E>::count; ++i)
    if (EnumSpec<E>::names[i] == name) return static_cast<E>(i);
  return std::nullopt;
}

template <typename E>
constexpr std::optional<E> enumFromWire(std::string_view wire) {
  for (std::size_t i = 0; i < EnumSpec<E>::count; ++i)
    if (EnumSpec<E>::wires[i] == wire) return static_cast<E>(i);
  return std::nullopt;
}

}  // namespace kq
