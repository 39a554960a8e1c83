#pragma once
// The Invite tab's widgets over its state: a progress indicator while it loads, the failure panel
// with its retry, or the statistics, the code card and the steps (stacked below 600 px, side by
// side from there), and the QR dialog of the invite link. It redraws on every state change; closing
// it tells the state that no one is looking any more.
#include <memory>

#include <QtWidgets/QWidget>

#include "client/shop/invite_page.h"

class QVBoxLayout;

namespace kq {

class AppLocalizations;

class InvitePageView : public QWidget {
 public:
  static constexpr int kCompactBelow = 600;

  // Starts the page's load. The notices and the clipboard of the parts are filled here.
  InvitePageView(InvitePageParts parts, QWidget* parent = nullptr);
  ~InvitePageView() override;

  InvitePage& page() const { return *page_; }
  // The QR dialog of the invite link over this page.
  void openQrDialog();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void render();
  QWidget* buildContent(bool compact);
  QWidget* buildStats(QWidget* parent);
  QWidget* buildCodeCard(bool compact, QWidget* parent);
  QWidget* buildSteps(QWidget* parent);
  void share();

  std::shared_ptr<InvitePage> page_;
  const AppLocalizations& texts_;
  QVBoxLayout* outer_ = nullptr;
  QWidget* shown_ = nullptr;
  bool compact_ = false;
};

}  // namespace kq
