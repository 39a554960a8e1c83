#pragma once
// The panel that takes a page's place when its content failed to load: a tinted icon, the
// message, a copy button for the message's diagnostic code (when it has one and the panel offers
// copying) and the retry action.
#include <functional>

#include <QtWidgets/QScrollArea>

#include "client/foundation/ui/glyphs.h"

namespace kq {

class ErrorPanel : public QScrollArea {
 public:
  struct Config {
    Glyph glyph = Glyph::errorMark;
    bool muted = false;  // icon in the muted text colour instead of the danger colour
    QString message;
    QString actionLabel;
    std::function<void()> action;
    QString actionKey;
    bool offerCopy = true;
  };

  ErrorPanel(Config config, QWidget* parent = nullptr);

  // The general panel: error mark in the danger colour, copy offered.
  static ErrorPanel* general(const QString& message, const QString& actionLabel, std::function<void()> action,
                             const QString& actionKey, QWidget* parent = nullptr);
  // The announcements panel: its own muted mark, key "announcement_refresh_button", no copy.
  static ErrorPanel* announcements(const QString& message, const QString& actionLabel, std::function<void()> action,
                                   QWidget* parent = nullptr);
};

}  // namespace kq
