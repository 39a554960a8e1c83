/*
 * Assembles two shop pages from process-wide services: it fills a page's inputs and service
 * callbacks, creates the page object and wraps it in a widget. The checkout is built here in full
 * and started once its view and dialogs are connected. The order history instead hands its view a
 * factory, because that page needs the dialogs the view passes in. The texts are picked from the
 * parent's locale, so the parent must not be null.
 */
#include "client/shop/ui/shop_pages.h"

#include <memory>

#include <QtCore/QLocale>
#include <QtWidgets/QWidget>

#include "client/account/session/auth_api.h"
#include "client/account/session/session_data_cache.h"
#include "client/foundation/async/clock.h"
#include "client/foundation/classify/present_error.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/foundation/log/app_log.h"
#include "client/net/platform_http_client_defaults.h"
#include "client/panel/action_client.h"
#include "client/shop/order_history_page.h"
#include "client/shop/plan_order_fence.h"
#include "client/shop/ui/order_history_page_view.h"
#include "client/shop/ui/shop_dialogs.h"
#include "client/shop/ui/v2board_order_screen_view.h"
#include "client/shop/v2board_order_screen.h"
#include "client/support/error_diagnostic_text.h"

namespace kq {

using Json = nlohmann::ordered_json;

namespace {

// Compares only the first two characters, so "zh" and longer tags that begin with it both count as
// Chinese.
bool chineseTexts(const AppLocalizations& texts) { return texts.localeName().substr(0, 2) == "zh"; }

QCoro::Task<bool> notOpened() { co_return false; }

// The returned function is not a coroutine itself: it hands its captures on as arguments and
// returns the task it gets. Without a launcher that task completes with false, so callers have one
// result to handle either way.
std::function<QCoro::Task<bool>(std::string)> paymentOpener(UrlLauncher* urls, PaymentLastResort lastResort) {
  return [urls, lastResort](std::string address) {
    if (!urls) return notOpened();
    return launchPaymentPage(std::move(address), *urls, lastResort, {});
  };
}

std::optional<Json> panelCapabilities() { return SessionDataCache::instance().capabilities(); }

QCoro::Task<Json> panelQuery(std::string action, Json params) {
  return ActionClient::instance().query(std::move(action), std::move(params));
}

}  // namespace

QWidget* makeCheckoutPage(Plan plan, CheckoutPageLinks links, QWidget* parent) {
  const AppLocalizations& texts = AppLocalizations::of(parent->locale());
  // The dialogs live as long as the page's steps, which may outlast the view.
  auto dialogs = std::make_shared<CheckoutDialogsView>(texts);
  CheckoutInputs inputs;
  inputs.plan = std::move(plan);
  inputs.currentPlanId = links.currentPlanId;
  inputs.subscriptionActive = links.subscriptionActive;
  inputs.onCompleted = std::move(links.onCompleted);
  inputs.onOpenOrders = std::move(links.onOpenOrders);
  inputs.airportScope = std::move(links.airportScope);
  inputs.accountScope = std::move(links.accountScope);
  CheckoutServices services;
  // The capture of `dialogs` looks unused but keeps them alive: `services.dialogs` below is a raw
  // pointer, and this callback holds the shared ownership behind it.
  services.query = [dialogs](std::string action, Json params) { return panelQuery(std::move(action), std::move(params)); };
  services.capabilities = &panelCapabilities;
  services.loadUserInfo = [] { return AuthApi::AccountReads::instance().loadUserInfoShared(); };
  services.launchPaymentPage = paymentOpener(links.urls, links.lastResort);
  // An error with no message to show gives an empty string, without a diagnostic line on its own.
  services.presentRecoveryError = [&texts](std::exception_ptr error) -> std::string {
    const UserVisibleError presented = presentError(error, std::string("plan-order-recovery"));
    if (presented.message.empty()) return {};
    return presented.message + "\n" + presented.diagnosticLine(chineseTexts(texts));
  };
  services.fence = &PlanOrderFence::instance();
  services.dialogs = dialogs.get();
  services.texts = &texts;
  bool couponCheck = false;
  try {
    couponCheck = supportsFeature(panelCapabilities(), "coupon_check");
  } catch (...) {
    // A malformed flag offers no coupon field.
  }
  auto page = V2BoardOrderScreen::create(std::move(inputs), std::move(services));
  auto* view = new V2BoardOrderScreenView(page, texts, couponCheck, parent);
  // The view exists only after the page, so the dialogs get both here, before the checkout starts
  // and may ask for one. They hold the page weakly; a strong pointer would form a cycle through
  // `services.query`.
  dialogs->attach(view, page);
  page->startCheckout();
  return view;
}

QWidget* makeOrderHistoryPage(OrderHistoryLinks links, QWidget* parent) {
  const AppLocalizations& texts = AppLocalizations::of(parent->locale());
  // `links` is copied into the factory, so it stays valid after this function returns. The dialogs
  // are passed on by address and must outlive the page made here.
  auto make = [&texts, links](OrderHistoryDialogs& dialogs) {
    OrderHistoryServices services;
    services.query = &panelQuery;
    services.capabilities = &panelCapabilities;
    services.launchPaymentPage = paymentOpener(links.urls, {});
    services.withDiagnostic = [&texts](std::exception_ptr error, const std::string& stage, const std::string& message) {
      return formatErrorWithDiagnostic(error, stage, message, chineseTexts(texts) ? "诊断码" : "Diagnostic code");
    };
    services.log = [](const std::string& line) { appLog(line); };
    services.onPaid = links.onPaid;
    services.dialogs = &dialogs;
    services.texts = &texts;
    return OrderHistoryPage::create(std::move(services));
  };
  PaymentIconLoader icons = [](std::string url) {
    return fetchPaymentMethodIcon(QtPlatformHttpClient::factory(PlatformHttpClientDefaults::instance()), std::move(url),
                                  Clock::system());
  };
  return new OrderHistoryPageView(make, texts, parent, std::move(icons));
}

}  // namespace kq
