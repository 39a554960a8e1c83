#pragma once
// The building blocks of the settings page: a section's header, the keyed card that holds its rows,
// the row that opens something, and the row with a switch.
#include <functional>
#include <map>

#include <QtWidgets/QWidget>

#include "client/foundation/ui/glyphs.h"
#include "client/ui_kit/controls/pressable_surface.h"

class QCheckBox;
class QLabel;
class QVBoxLayout;

namespace kq {

class PlainTextLabel;

// The small title above a section.
QLabel* settingsSectionHeader(const QString& text, const QString& key, QWidget* parent);

// The rounded card of a section, keyed, its rows one under the other with a line between them.
class SettingsSection : public QWidget {
 public:
  SettingsSection(const QString& key, QWidget* parent);
  void addRow(QWidget* row);
  // Shows or hides a row with the line above it.
  void setRowShown(QWidget* row, bool shown);

 private:
  QVBoxLayout* rows_;
  std::map<QWidget*, QWidget*> dividers_;
};

// One tap target: icon, title over subtitle, a trailing mark (the chevron unless told). Its spoken
// label is the title, ". " and the subtitle. Without an action it cannot be tapped and is dimmed.
class SettingsNavigationRow : public PressableSurface {
 public:
  struct Look {
    Glyph trailing = Glyph::chevron;
    qreal disabledOpacity = 0.5;
  };

  SettingsNavigationRow(const QString& key, Glyph icon, std::function<void()> action, const QString& subtitle,
                        const QString& title, QWidget* parent, Look look);
  SettingsNavigationRow(const QString& key, Glyph icon, std::function<void()> action, const QString& subtitle,
                        const QString& title, QWidget* parent)
      : SettingsNavigationRow(key, icon, std::move(action), subtitle, title, parent, Look{}) {}

  QString title() const;
  QString subtitle() const;
  void setSubtitle(const QString& subtitle);

 private:
  SettingsNavigationRow(QWidget* face, const QString& key, Glyph icon, std::function<void()> action,
                        const QString& subtitle, const QString& title, QWidget* parent, Look look);
  static Options surfaceOptions(std::function<void()> action, const Look& look);
  void updateSpokenLabel();

  PlainTextLabel* title_ = nullptr;
  PlainTextLabel* subtitle_ = nullptr;
};

// Icon, title over subtitle and a switch showing the value. The switch calls the change action
// with the value the user chose; without an action it is disabled. Setting the value calls nothing.
class SettingsToggleRow : public QWidget {
 public:
  using Change = std::function<void(bool value)>;

  SettingsToggleRow(const QString& key, Glyph icon, Change onChange, const QString& subtitle, const QString& title,
                    bool value, QWidget* parent);

  QCheckBox* toggle() const { return switch_; }
  bool value() const;
  void setValue(bool value);
  void setChangeAction(Change onChange);
  QString subtitle() const;
  void setSubtitle(const QString& subtitle);

 private:
  Change onChange_;
  PlainTextLabel* subtitle_ = nullptr;
  QCheckBox* switch_ = nullptr;
};

// Shared by the rows: the icon on its tinted square.
QLabel* settingsRowIcon(Glyph glyph, QWidget* parent);
// The title over the subtitle (hidden while empty), the subtitle wrapping over as many lines as it needs.
QWidget* settingsRowTexts(const QString& key, const QString& title, const QString& subtitle, QWidget* parent,
                          PlainTextLabel** titleLabel, PlainTextLabel** subtitleLabel);

}  // namespace kq
