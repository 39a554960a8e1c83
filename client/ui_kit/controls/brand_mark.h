#pragma once
// The airport's logo tile, shared by the boot splash, the sign-in screen and the home screen's
// brand: the app's own icon when the airport names a web logo (the logo itself is never fetched),
// else the name's first letter on a tile. Clipped to rounded corners. The look says the size, the
// corner radius, the letter's size and colours, and the element keys' prefix: the mark is
// "<prefix>_logo" while it shows the icon, else "<prefix>_fallback_surface" with its letter
// "<prefix>_fallback".
#include <optional>
#include <string>

#include <QtGui/QImage>
#include <QtWidgets/QWidget>

#include "client/ui_kit/theme/colors.h"

class QLabel;

namespace kq {

class BrandingTheme;

struct BrandMarkLook {
  int side = 48;
  qreal radius = 14;
  int letterPixelSize = 22;
  int letterWeight = 800;
  Color tile = kBrandColor;
  Color letter = kWhite;
  QString keyPrefix = QStringLiteral("boot_brand");
};

class BrandMark : public QWidget {
 public:
  using Look = BrandMarkLook;

  BrandMark(std::optional<std::string> logoUrl, const std::string& name, QWidget* parent = nullptr,
            QString iconPath = appIconPath(), Look look = {});

  // Absolute http(s) URLs only, after trimming.
  static bool isWebLogo(const std::optional<std::string>& logoUrl);
  // The trimmed name's first code point in upper case; "R" for an empty name.
  static QString letter(const std::string& name);
  // The icon's decoded side for a device pixel ratio: ceil(side × ratio) within 2..512.
  static int decodeSide(qreal devicePixelRatio, int side = 48);
  // The app's icon asset beside the application.
  static QString appIconPath();
  // The branding's "logo_url", or none.
  static std::optional<std::string> logoUrlOf(const BrandingTheme& branding);

  // True when the icon is shown, false when the letter tile is.
  bool showsIcon() const { return !icon_.isNull(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Look look_;
  QImage icon_;
  QLabel* letter_ = nullptr;
};

}  // namespace kq
