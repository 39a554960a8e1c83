#pragma once
// The home screen's routing controls: the route mode switch (global or rule, the rule segment
// refused with its reason while the core cannot route by rules in TUN mode) and the entry that
// opens the management of the user's rule subscriptions. They keep no state: the selected segment
// follows the shell's route mode.
#include <functional>

#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QFrame>

#include "client/connection/ui/home_style.h"
#include "client/foundation/enums/settings_enums.h"
#include "client/foundation/ui/glyphs.h"

namespace kq {

class HomeCardButton;

class RouteModeSegment : public QAbstractButton {
 public:
  RouteModeSegment(const QString& key, QWidget* parent = nullptr);

  // A disabled segment takes no press and names its reason to the pointer and to accessibility.
  void setState(Glyph icon, const QString& label, bool selected, bool enabled, const QString& disabledMessage);
  bool selected() const { return selected_; }

  QSize sizeHint() const override { return {120, 48}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Glyph icon_ = Glyph::globe;
  bool selected_ = false;
};

class RouteModeSwitch : public QFrame {
 public:
  static constexpr const char* kRuleBlockedMessage = "当前内核不支持 TUN 规则模式";

  RouteModeSwitch(std::function<void(RouteMode)> onChanged, QWidget* parent = nullptr);

  void setState(RouteMode mode, bool ruleModeAllowed);
  void setOnChanged(std::function<void(RouteMode)> onChanged) { onChanged_ = std::move(onChanged); }
  RouteModeSegment* segment(RouteMode mode) const { return mode == RouteMode::global ? global_ : rule_; }

 private:
  std::function<void(RouteMode)> onChanged_;
  ShownState<std::pair<RouteMode, bool>> shown_;
  RouteModeSegment* global_;
  RouteModeSegment* rule_;
};

// "管理分流规则" in a Chinese interface, "Manage routing rules" in every other.
class ManageRoutingRulesEntry : public QWidget {
 public:
  ManageRoutingRulesEntry(std::function<void()> onPress, QWidget* parent = nullptr);

  void restyle();
  void setOnPress(std::function<void()> onPress) { onPress_ = std::move(onPress); }
  HomeCardButton* button() const { return button_; }

 private:
  std::function<void()> onPress_;
  ShownState<bool> shown_;
  HomeCardButton* button_;
};

}  // namespace kq
