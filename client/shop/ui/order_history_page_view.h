#pragma once
// The order history sub-page over its state: a progress indicator while loading, the failure with
// a retry, the empty state, or one card per order; a pending order's card offers cancelling (where
// the panel cancels orders) and paying. The page's dialogs and notices are shown over this view.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QtCore/QPointer>
#include <QtWidgets/QFrame>
#include <QtWidgets/QWidget>

#include "client/shop/order_history_page.h"
#include "client/shop/ui/shop_dialogs.h"

class QVBoxLayout;

namespace kq {

class AppLocalizations;

// Cards get denser below this width.
inline constexpr int kOrderHistoryCompactWidth = 600;

// One order: status mark, title, status chip and time, amount; the actions of a pending order.
class OrderCard : public QFrame {
 public:
  struct Actions {
    bool cancelOffered = false;
    bool busy = false;
    std::function<void()> cancel, pay;
  };
  OrderCard(const OrderRecord& record, int position, Actions actions, bool compact, const AppLocalizations& texts,
            QWidget* parent = nullptr);
};

class OrderHistoryPageView : public QWidget, public OrderHistoryDialogs {
 public:
  // `page` takes this view as its dialogs; the view starts it. `icons` loads the payment methods'
  // icons for the chooser (none: the generic mark).
  OrderHistoryPageView(std::function<std::shared_ptr<OrderHistoryPage>(OrderHistoryDialogs&)> makePage,
                       const AppLocalizations& texts, QWidget* parent = nullptr, PaymentIconLoader icons = {});
  ~OrderHistoryPageView() override;

  OrderHistoryPage& page() const { return *page_; }

  QCoro::Task<bool> confirmCancel() override;
  void showProgress(std::optional<std::string> line) override;
  void closeProgress() override;
  QCoro::Task<std::optional<PaymentMethod>> chooseMethod(std::string amountText,
                                                         std::vector<PaymentMethod> methods) override;
  QCoro::Task<bool> paymentRedirect(std::string address, bool openFailed) override;
  void notify(OrderHistoryNotice kind, std::string text) override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void render();

  const AppLocalizations& texts_;
  PaymentIconLoader icons_;
  std::shared_ptr<OrderHistoryPage> page_;
  QVBoxLayout* layout_ = nullptr;
  QPointer<QWidget> content_;
  ProgressDialogHandle progress_;
  bool compact_ = false;
};

}  // namespace kq
