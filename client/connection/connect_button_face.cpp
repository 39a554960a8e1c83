/*
 * Works out the connect button's look and whether it can be pressed from the connection status
 * alone, keeping nothing between calls. The flags are settled first, then one chain of cases picks
 * label and trailing element, and the colours follow from the flags and the palette.
 */
#include "client/connection/connect_button_face.h"

#include "client/foundation/l10n/app_localizations.h"

namespace kq {

int ConnectButtonFace::widthFor(double scale) {
  // The limits belong to the wider size: exactly 0.8 gives 252 and exactly 0.95 gives 280.
  if (scale < 0.8) return 232;
  if (scale < 0.95) return 252;
  return 280;
}

ConnectButtonFace ConnectButtonFace::of(const HomeConnectionStatus& status, double scale, const AppLocalizations& texts,
                                        const AppPalette& palette) {
  ConnectButtonFace f;
  f.working = status.busy || status.disconnecting;
  f.retry = status.disconnecting && status.cleanupPending;
  // A running operation blocks presses, except when a disconnect has a cleanup pending.
  f.enabled = !f.working || f.retry;
  f.width = widthFor(scale);
  f.knobOn = status.connected;
  // The order decides when several flags are set: retry comes before busy, and busy before
  // disconnecting. The last two cases keep the default knob.
  if (f.retry) {
    f.label = texts.text(TextKey::retryButton);
    f.trailing = ConnectButtonTrailing::retryIcon;
  } else if (status.busy) {
    f.label = texts.text(TextKey::connecting2);
    f.trailing = ConnectButtonTrailing::spinner;
  } else if (status.disconnecting) {
    f.label = std::string(texts.text(TextKey::disconnect)) + "…";
    f.trailing = ConnectButtonTrailing::spinner;
  } else if (status.connected) {
    f.label = texts.text(TextKey::disconnectSecureConnection);
  } else {
    f.label = texts.text(TextKey::startSecureConnection);
  }

  ConnectButtonFaceColors& c = f.colors;
  c.text = palette.textPrimary;
  c.face = palette.raised;
  c.ring = status.connected ? colorWithOpacity(palette.brand, 0.42) : palette.border;
  c.brand = palette.brand;
  c.border = palette.border;
  c.secondaryText = palette.textSecondary;
  // Follows working, not enabled, so the retry label is dimmed although it can be pressed.
  c.label = f.working ? palette.textSecondary : palette.textPrimary;
  c.track = status.connected ? colorWithOpacity(palette.brand, 0.35) : palette.border;
  c.knob = status.connected ? palette.brand : palette.textMuted;
  return f;
}

}  // namespace kq
