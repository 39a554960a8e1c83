#pragma once
// The language row: its title over five chips (follow the system, English, Simplified Chinese,
// Traditional Chinese, Arabic). The chip of the selected code is drawn selected; every tap calls
// back with the chip's code, a tap on the selected chip too.
#include <functional>
#include <string>
#include <vector>

#include <QtWidgets/QWidget>

class QPushButton;

namespace kq {

struct LanguageChoice {
  std::string code;
  QString label;
};

// "auto", "en", "zh", "zh_TW", "ar" with their labels; the first one's from the text tables.
std::vector<LanguageChoice> languageChoices(const QString& autoLabel);

class LanguageSelector : public QWidget {
 public:
  LanguageSelector(const std::string& selected, std::function<void(const std::string& code)> onChipTap, QWidget* parent);

  void setSelected(const std::string& code);
  // The chip keyed "settings_language_chip_" + code.
  QPushButton* chip(const std::string& code) const;

 private:
  std::function<void(const std::string&)> onChipTap_;
  std::vector<std::pair<std::string, QPushButton*>> chips_;
};

}  // namespace kq
