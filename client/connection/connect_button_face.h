#pragma once
// The big connect button of the home screen as the connection state decides it: size, label,
// trailing element, colours and whether a press counts. The button itself (ConnectionPrimaryAction)
// draws what this says.
#include <string>

#include "client/connection/home_inputs.h"
#include "client/ui_kit/theme/palettes.h"

namespace kq {

class AppLocalizations;

enum class ConnectButtonTrailing { retryIcon, spinner, knob };

struct ConnectButtonFaceColors {
  Color text, face, ring, brand, border, secondaryText, label, track, knob;
  bool operator==(const ConnectButtonFaceColors&) const = default;
};

struct ConnectButtonFace {
  static constexpr int kHeight = 64;

  bool working = false;  // a connect, switch or disconnect runs
  bool retry = false;    // disconnecting with a retained cleanup: the press retries it
  bool enabled = true;   // presses count only when enabled
  std::string label;     // also the accessible name
  ConnectButtonTrailing trailing = ConnectButtonTrailing::knob;
  bool knobOn = false;  // the knob at the far end (connected)
  int width = 252;
  ConnectButtonFaceColors colors;

  // 232 below 0.8, 252 below 0.95, else 280.
  static int widthFor(double scale);
  static ConnectButtonFace of(const HomeConnectionStatus& status, double scale, const AppLocalizations& texts,
                              const AppPalette& palette);
  bool operator==(const ConnectButtonFace&) const = default;
};

}  // namespace kq
