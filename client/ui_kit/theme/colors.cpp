/*
 * Does the colour arithmetic of the theme: hex text in and out, opacity, blending, and the choice
 * of readable text. The contrast functions work on relative luminance, which ignores alpha, so a
 * translucent colour has to go through compositeOver first to be judged as it appears.
 */
#include "client/ui_kit/theme/colors.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kq {

std::string Color::hex() const {
  char buf[16];
  if (alpha() == 255)
    std::snprintf(buf, sizeof buf, "#%02X%02X%02X", red(), green(), blue());
  else
    std::snprintf(buf, sizeof buf, "#%02X%02X%02X%02X", alpha(), red(), green(), blue());
  return buf;
}

std::optional<Color> parseHexColor(const std::optional<std::string>& text) {
  // There is no trimming and no short form: #FFF and eight-digit values give none.
  if (!text || text->size() != 7 || (*text)[0] != '#') return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t i = 1; i < 7; ++i) {
    const char c = (*text)[i];
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return Color(0xFF000000u | value);
}

Color colorWithOpacity(Color color, double opacity) {
  const double alpha = opacity <= 1.0 ? opacity * 255.0 : opacity;
  const int a = std::clamp(static_cast<int>(std::floor(alpha + 0.5)), 0, 255);
  return Color::fromArgb(a, color.red(), color.green(), color.blue());
}

Color mix(Color a, Color b, double t) {
  auto lerp = [t](int x, int y) { return std::clamp(static_cast<int>(std::lround(x + (y - x) * t)), 0, 255); };
  return Color::fromArgb(lerp(a.alpha(), b.alpha()), lerp(a.red(), b.red()), lerp(a.green(), b.green()),
                         lerp(a.blue(), b.blue()));
}

Color compositeOver(Color a, Color b) {
  const double alpha = a.alpha() / 255.0;
  auto channel = [alpha](int fg, int bg) { return static_cast<int>(std::lround(fg * alpha + bg * (1 - alpha))); };
  return Color::fromArgb(255, channel(a.red(), b.red()), channel(a.green(), b.green()), channel(a.blue(), b.blue()));
}

double relativeLuminance(Color color) {
  auto linear = [](int channel) {
    const double c = channel / 255.0;
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(color.red()) + 0.7152 * linear(color.green()) + 0.0722 * linear(color.blue());
}

double contrastRatio(Color a, Color b) {
  const double la = relativeLuminance(a), lb = relativeLuminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// At luminance 0.179 black and white contrast about equally, near 4.58, so the colour picked here
// reaches at least 4.5. pickReadableColor can therefore end with it without another check.
Color readableTextColor(Color background) { return relativeLuminance(background) > 0.179 ? kBlack : kWhite; }

Color pickReadableColor(Color preferred, Color background, std::optional<Color> fallback) {
  if (contrastRatio(preferred, background) >= 4.5) return preferred;
  if (fallback && contrastRatio(*fallback, background) >= 4.5) return *fallback;
  return readableTextColor(background);
}

}  // namespace kq
