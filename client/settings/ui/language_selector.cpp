#include "client/settings/ui/language_selector.h"

#include <QtCore/QLocale>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStyle>
#include <QtWidgets/QVBoxLayout>

#include "client/connection/ui/home_style.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/ui_kit/controls/control_palette.h"

namespace kq {

std::vector<LanguageChoice> languageChoices(const QString& autoLabel) {
  return {{"auto", autoLabel},
          {"en", QStringLiteral("English")},
          {"zh", QStringLiteral("简体中文")},
          {"zh_TW", QStringLiteral("繁體中文")},
          {"ar", QStringLiteral("العربية")}};
}

LanguageSelector::LanguageSelector(const std::string& selected, std::function<void(const std::string&)> onChipTap,
                                   QWidget* parent)
    : QWidget(parent), onChipTap_(std::move(onChipTap)) {
  setObjectName(QStringLiteral("settings_language_selector"));
  const AppPalette palette = AppPalette::of();
  const AppLocalizations& texts = AppLocalizations::of(locale());
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 14, 16, 14);
  column->setSpacing(10);
  auto* title = new QLabel(QString::fromUtf8(texts.language().data()), this);
  title->setObjectName(QStringLiteral("settings_language_title"));
  styleLabel(title, palette.textPrimary, 15, 500);
  alignToStart(title);
  column->addWidget(title);
  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  const QString sheet = QStringLiteral(
                            "QPushButton { background: transparent; color: %1; border: 1px solid %2; border-radius: 15px;"
                            " padding: 5px 14px; font-size: 13px; font-weight: 500; }"
                            "QPushButton:hover { background: %3; }"
                            "QPushButton[selected=\"true\"] { background: %4; color: %5; border-color: %5; font-weight: 600; }")
                            .arg(cssColor(palette.textPrimary), cssColor(palette.border), cssColor(palette.textPrimary, 0.05),
                                 cssColor(palette.brand, 0.12), cssColor(palette.brand));
  for (const LanguageChoice& choice : languageChoices(QString::fromUtf8(texts.autoAction().data()))) {
    auto* chip = new QPushButton(choice.label, this);
    chip->setObjectName(QStringLiteral("settings_language_chip_") + QString::fromStdString(choice.code));
    chip->setAccessibleName(QStringLiteral("Language: ") + choice.label);
    chip->setCursor(Qt::PointingHandCursor);
    chip->setStyleSheet(sheet);
    connect(chip, &QPushButton::clicked, this, [this, code = choice.code] { onChipTap_(code); });
    row->addWidget(chip);
    chips_.emplace_back(choice.code, chip);
  }
  row->addStretch(1);
  column->addLayout(row);
  setSelected(selected);
}

void LanguageSelector::setSelected(const std::string& code) {
  for (auto& [chipCode, chip] : chips_) {
    const bool selected = chipCode == code;
    if (chip->property("selected").toBool() == selected && chip->property("selected").isValid()) continue;
    chip->setProperty("selected", selected);
    chip->style()->unpolish(chip);
    chip->style()->polish(chip);
  }
}

QPushButton* LanguageSelector::chip(const std::string& code) const {
  for (const auto& [chipCode, chip] : chips_)
    if (chipCode == code) return chip;
  return nullptr;
}

}  // namespace kq
