#pragma once
// The full-window screen shown while the start-up gate has nothing else to show: the airport's
// brand block (logo tile and name) on a fixed dark background, independent of the chosen theme,
// so the first frames look the same in light and dark mode.
#include <optional>
#include <string>

#include <QtWidgets/QWidget>

#include "client/ui_kit/controls/brand_mark.h"

class QLabel;

namespace kq {

class BrandingTheme;

class BootSplash : public QWidget {
 public:
  explicit BootSplash(QWidget* parent = nullptr, const BrandingTheme& branding = defaultBranding(),
                      QString iconPath = BrandMark::appIconPath());

  // The branding's app name trimmed; "bramo" without branding or with a blank name.
  static std::string displayName(const BrandingTheme& branding);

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
