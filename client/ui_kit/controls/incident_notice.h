#pragma once
// The service pause notice. While the operator's remote kill switch is engaged it covers its
// parent (the window's overlay) with a barrier that takes every input meant for the window, and
// shows a card: the reason's pictograph, "Service paused", why, for what scope, under which
// incident id, and an acknowledge button that changes nothing. Its host inserts it and removes it
// when the switch is released; it is built anew from the switch, the language and the core flag
// each time and holds no state of its own.
#include <optional>
#include <string>

#include <QtWidgets/QWidget>

#include "client/ui_kit/theme/palettes.h"

class QFrame;
class QPushButton;

namespace kq {

// What the notice reads of the engaged switch; any field may be absent.
struct IncidentNoticeSwitch {
  std::optional<std::string> switchId, reasonCode, userMessage, scope, scopeValue;
};

class IncidentNotice : public QWidget {
 public:
  // coreOutdated: a signed release of the switch arrived that this core cannot apply.
  IncidentNotice(IncidentNoticeSwitch incident, bool chinese, bool coreOutdated, QWidget* parent = nullptr);

  // "Incident ID: <id>"; none without an id.
  static std::optional<std::string> incidentLine(const IncidentNoticeSwitch& incident, bool chinese);
  // The lockdown badge's text; none without a scope.
  static std::optional<std::string> scopeText(const IncidentNoticeSwitch& incident, bool chinese);
  // The user message, else the reason code's text; the update sentence after it when coreOutdated.
  static std::string reasonText(const IncidentNoticeSwitch& incident, bool chinese, bool coreOutdated);
  static std::string reasonIcon(const IncidentNoticeSwitch& incident);
  // Black at 82 % over the card colour.
  static Color barrierColor(const AppPalette& palette);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  bool event(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool focusNextPrevChild(bool next) override;

 private:
  bool isOurs(const QObject* object) const;
  void placeCard();

  QFrame* card_;
  QPushButton* acknowledge_;
};

}  // namespace kq
