#pragma once
// The prompt for a newer version: its number, whether it is required, the release notes and one
// button per download link (the first one filled), and "Later" unless the update is required. A
// required update cannot be dismissed; a download keeps the prompt open. Links are checked again
// before they are opened: only https links to the build's download hosts leave the app.
#include <functional>

#include <QtWidgets/QFrame>

#include <qcoro/qcorotask.h>

#include "client/ui_kit/controls/download_link.h"
#include "client/support/update_service.h"

namespace kq {

class AppDialog;

class UpdateDialog : public QFrame {
 public:
  // `skip` runs when "Later" is chosen, before the prompt closes.
  UpdateDialog(AppDialog& dialog, UpdateCheckResult result, std::function<void()> skip, UrlOpener open, QSize window);

  // Completes when the prompt closes; at once, showing nothing, for a required update without a
  // download link (a prompt nobody could close).
  static QCoro::Task<void> show(QWidget* context, UpdateCheckResult result, std::function<void()> skip = {},
                                UrlOpener open = openUrlExternally);

 private:
  QWidget* downloadButton(const UpdateDownloadUrl& download, std::size_t position);

  AppDialog& dialog_;
  UpdateCheckResult result_;
  std::function<void()> skip_;
  UrlOpener open_;
};

}  // namespace kq
