#pragma once
// The shop's dialogs over the app's dialog frame: the payment-method chooser (a dialog from 600 px
// wide, a bottom sheet below), the payment page's dialog with its address, the progress dialog a
// step opens and closes, and the checkout's three dialogs (insufficient balance with its method
// picker, payment opened, payment success).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>
#include <qcoro/qcorotask.h>

#include "client/shop/payment_method.h"
#include "client/shop/payment_method_icon.h"
#include "client/shop/v2board_order_screen.h"
#include "client/ui_kit/controls/app_dialog.h"

namespace kq {

class AppLocalizations;

// Dialog from this width up, sheet below.
inline constexpr int kChooserDialogMinimumWidth = 600;

// The chosen method; none when the chooser was closed or dismissed. With `icons`, a method's row
// shows its icon once loaded, the generic mark until then and when it does not load.
QCoro::Task<std::optional<PaymentMethod>> showPaymentMethodChooser(QWidget* context, const AppLocalizations& texts,
                                                                   std::string amountText,
                                                                   std::vector<PaymentMethod> methods,
                                                                   PaymentIconLoader icons = {});
// True for "I've paid"; false when dismissed.
QCoro::Task<bool> showPaymentRedirectDialog(QWidget* context, const AppLocalizations& texts, std::string address,
                                            bool openFailed);

// A progress dialog that is not dismissible; close() ends it.
class ProgressDialogHandle {
 public:
  void show(QWidget* context, const QString& line);
  void close();
  bool open() const { return !dialog_.isNull(); }

 private:
  QPointer<AppDialog> dialog_;
};

// The checkout's dialogs over the checkout view; with the view gone each answers "dismissed".
class CheckoutDialogsView : public CheckoutDialogs {
 public:
  CheckoutDialogsView(const AppLocalizations& texts) : texts_(texts) {}
  void attach(QWidget* context, std::weak_ptr<V2BoardOrderScreen> page) {
    context_ = context;
    page_ = std::move(page);
  }
  QCoro::Task<std::optional<nlohmann::ordered_json>> chooseMethod(double amount, std::optional<double> balance,
                                                                 std::optional<double> shortfall) override;
  QCoro::Task<bool> paymentOpened(std::string orderId) override;
  QCoro::Task<void> paymentSuccess(std::string message) override;

 private:
  const AppLocalizations& texts_;
  QPointer<QWidget> context_;
  std::weak_ptr<V2BoardOrderScreen> page_;
};

}  // namespace kq
