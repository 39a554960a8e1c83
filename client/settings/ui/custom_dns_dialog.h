#pragma once
// The user's own DNS servers in a dialog: two fields, the second optional; blanks around an entry
// are dropped, an entry that is not an IP address is named under the first field and nothing is
// stored, and both fields empty remove the setting (the airport's DNS applies again). A failure of
// the store keeps the dialog open with the failure text under the first field and reaches the
// application's error handler. UI thread.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QtWidgets/QFrame>

#include <qcoro/qcorotask.h>

#include "client/settings/ui/settings_dialog_parts.h"

namespace kq {

class AppDialog;
class SettingsService;

class CustomDnsDialog : public QFrame {
 public:
  CustomDnsDialog(AppDialog& dialog, SettingsService& settings, bool chinese);
  ~CustomDnsDialog() override;

  // Checks the entries; when they pass, stores them and closes the dialog with true.
  void save();

 private:
  QCoro::Task<void> store(std::vector<std::string> entries);
  void render();

  AppDialog& dialog_;
  SettingsService& settings_;
  bool chinese_;
  DialogField first_, second_;
  std::optional<std::string> error_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// True when the entries were stored, false when the dialog was cancelled or dismissed.
QCoro::Task<bool> showCustomDnsDialog(QWidget* context, SettingsService& settings);

}  // namespace kq
