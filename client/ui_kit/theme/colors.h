#pragma once
// Colours as 32-bit ARGB values and the contrast rules that pick readable text colours
// (relative luminance and contrast ratio as WCAG 2 defines them).
#include <cstdint>
#include <optional>
#include <string>

namespace kq {

struct Color {
  std::uint32_t argb = 0xFF000000;

  constexpr Color() = default;
  constexpr explicit Color(std::uint32_t value) : argb(value) {}
  constexpr int alpha() const { return static_cast<int>((argb >> 24) & 0xFF); }
  constexpr int red() const { return static_cast<int>((argb >> 16) & 0xFF); }
  constexpr int green() const { return static_cast<int>((argb >> 8) & 0xFF); }
  constexpr int blue() const { return static_cast<int>(argb & 0xFF); }
  static constexpr Color fromArgb(int a, int r, int g, int b) {
    return Color((static_cast<std::uint32_t>(a) << 24) | (static_cast<std::uint32_t>(r) << 16) |
                 (static_cast<std::uint32_t>(g) << 8) | static_cast<std::uint32_t>(b));
  }
  constexpr bool operator==(const Color&) const = default;
  std::string hex() const;  // "#RRGGBB" (alpha dropped), or "#AARRGGBB" when not opaque
};

inline constexpr Color kWhite{0xFFFFFFFF};
inline constexpr Color kBlack{0xFF000000};
inline constexpr Color kBrandColor{0xFF5B59C9};

// "#RRGGBB" (either case) as an opaque colour; none otherwise.
std::optional<Color> parseHexColor(const std::optional<std::string>& text);

// An opacity of at most 1 is a fraction of 255; a larger value is an alpha byte. Rounded, clamped.
Color colorWithOpacity(Color color, double opacity);
// Per-channel linear interpolation from a (t = 0) to b (t = 1).
Color mix(Color a, Color b, double t);
// a drawn over an opaque b.
Color compositeOver(Color a, Color b);

double relativeLuminance(Color color);
double contrastRatio(Color a, Color b);
// Black when the background's luminance is above 0.179, else white.
Color readableTextColor(Color background);
Color pickReadableColor(Color preferred, Color background, std::optional<Color> fallback = std::nullopt);

}  // namespace kq
