#pragma once
// The full-window screen shown while the start-up gate has nothing else to show: the airport's
// brand block (logo tile and name) on a fixed dark background, independent of the chosen theme,
// so the first frames look the same in light and dark mode.
#include <optional>
#include <string>

#include <QtWidgets/QWidget>

class QLabel;

namespace kq {

class BrandingTheme;

// The 48 × 48 logo tile: the app's own icon when the airport names a web logo (the logo itself is
// never fetched), else the name's first letter on the brand fallback colour. Clipped to a rounded
// square of radius 14.
class BrandMark : public QWidget {
 public:
  static constexpr int kSide = 48;

  BrandMark(std::optional<std::string> logoUrl, const std::string& name, QWidget* parent = nullptr,
            QString iconPath = appIconPath());

  // Absolute http(s) URLs only, after trimming.
  static bool isWebLogo(const std::optional<std::string>& logoUrl);
  // The trimmed name's first code point in upper case; "R" for an empty name.
  static QString letter(const std::string& name);
  // The icon's decoded side for a device pixel ratio: ceil(48 × ratio) within 2..512.
  static int decodeSide(qreal devicePixelRatio);
  // The app's icon asset beside the application.
  static QString appIconPath();

  // True when the icon is shown, false when the letter tile is.
  bool showsIcon() const { return !icon_.isNull(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QImage icon_;
  QString letter_;
};

class BootSplash : public QWidget {
 public:
  explicit BootSplash(QWidget* parent = nullptr, const BrandingTheme& branding = defaultBranding(),
                      QString iconPath = BrandMark::appIconPath());

  // The branding's app name trimmed; "bramo" without branding or with a blank name.
  static std::string displayName(const BrandingTheme& branding);
  static std::optional<std::string> logoUrl(const BrandingTheme& branding);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  static const BrandingTheme& defaultBranding();
  void elide();

  QString name_;
  QWidget* block_;
  QLabel* nameLabel_;
  int nameWidth_ = 0;
};

}  // namespace kq
