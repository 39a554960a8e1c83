#pragma once
// The airport's brand above the home screen's canvas: on the desktop layout the sidebar brand
// (mark and name, announced as one element with the service status), on the mobile layout the
// brand row with the connection history button at its end.
#include <functional>
#include <optional>
#include <string>

#include <QtWidgets/QWidget>

#include "client/connection/ui/home_style.h"

class QLabel;
class QToolButton;

namespace kq {

class BrandMark;
class PlainTextLabel;

struct HomeBrand {
  std::string appName;
  std::optional<std::string> logoUrl;
  bool operator==(const HomeBrand&) const = default;
};

// The mark (and, for the mobile row, the history button) follow the brand; `accessibleLabel` is the
// sidebar's service status label.
class HomeBrandBar : public QWidget {
 public:
  enum class Kind { sidebar, mobileRow };

  HomeBrandBar(Kind kind, std::function<void()> onOpenHistory, QString iconPath, QWidget* parent = nullptr);

  void setBrand(const HomeBrand& brand, const QString& accessibleLabel);
  void setOnOpenHistory(std::function<void()> onOpenHistory) { onOpenHistory_ = std::move(onOpenHistory); }

 private:
  Kind kind_;
  std::function<void()> onOpenHistory_;
  ShownState<std::pair<HomeBrand, QString>> shown_;
  QString iconPath_;
  std::string markKey_;
  QWidget* container_;
  QWidget* markSlot_;
  BrandMark* mark_ = nullptr;
  PlainTextLabel* name_;
  QToolButton* history_ = nullptr;
};

}  // namespace kq
