#pragma once
// How the machine's traffic reaches the local proxy: three mode cards side by side from 620 pixels
// of width on, one under the other below that; and, in system proxy mode, the notice that UDP
// (browser WebRTC) bypasses the proxy.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <QtWidgets/QFrame>

#include "client/foundation/enums/settings_enums.h"
#include "client/foundation/ui/glyphs.h"
#include "client/ui_kit/controls/pressable_surface.h"

class QBoxLayout;
class QLabel;
class QVariantAnimation;

namespace kq {

class AppLocalizations;
class PlainTextLabel;

// One choice of the selector.
struct TunnelModeOption {
  TunnelMode mode = TunnelMode::systemProxy;
  std::string title;
  std::string subtitle;
  Glyph icon = Glyph::globe;
  bool enabled = true;
};

// System proxy, proxy only and TUN, all enabled, in that order.
std::vector<TunnelModeOption> tunnelModeOptions(const AppLocalizations& texts, bool chinese);

// One card, keyed "settings_tunnel_mode_" and the mode's name. A disabled choice cannot be tapped
// and is drawn at 45 % opacity.
class TunnelModeCard : public PressableSurface {
 public:
  static constexpr std::chrono::milliseconds kLookChange{180};

  TunnelModeCard(TunnelModeOption option, bool narrow, bool selected, const QString& spokenPrefix,
                 std::function<void()> onTap, QWidget* parent);

  const TunnelModeOption& option() const { return option_; }
  bool selected() const { return selected_; }
  void setSelected(bool selected);

 private:
  class Face;
  TunnelModeCard(Face* face, TunnelModeOption option, bool narrow, bool selected, const QString& spokenPrefix,
                 std::function<void()> onTap, QWidget* parent);
  void applyLook();

  TunnelModeOption option_;
  bool narrow_;
  bool selected_;
  QString spokenPrefix_;
  Face* face_;
  QLabel* icon_ = nullptr;
  PlainTextLabel* title_ = nullptr;
  QLabel* check_ = nullptr;
  QVariantAnimation* look_ = nullptr;
};

// The three cards, laid out by the width they are given.
class TunnelModeSelector : public QWidget {
 public:
  static constexpr int kSideBySideFrom = 620;
  static constexpr int kGap = 8;

  TunnelModeSelector(std::vector<TunnelModeOption> options, TunnelMode selected,
                     std::function<void(const TunnelModeOption&)> onTap, QWidget* parent);

  void setSelected(TunnelMode mode);
  // Side by side when the available width is at least 620.
  void setAvailableWidth(int width);
  bool sideBySide() const { return sideBySide_; }
  std::vector<TunnelModeCard*> cards() const { return cards_; }

 private:
  void build();

  std::vector<TunnelModeOption> options_;
  TunnelMode selected_;
  std::function<void(const TunnelModeOption&)> onTap_;
  bool sideBySide_ = true;
  QBoxLayout* layout_ = nullptr;
  std::vector<TunnelModeCard*> cards_;
};

// The information mark with the text that UDP traffic is not proxied in system proxy mode.
class WebRtcLeakNotice : public QFrame {
 public:
  explicit WebRtcLeakNotice(QWidget* parent);
};

}  // namespace kq
