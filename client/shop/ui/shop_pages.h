#pragma once
// The shop's sub-pages over the process-wide services: the checkout of one plan and the order
// history. The shell supplies what it knows (the current plan, the scopes, its launcher and its
// navigation); everything else is the panel's action client, the session cache and the fences.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "client/shop/payment_launch.h"
#include "client/shop/plan.h"

class QWidget;

namespace kq {

class UrlLauncher;

struct CheckoutPageLinks {
  std::optional<std::int64_t> currentPlanId;
  bool subscriptionActive = false;
  std::string airportScope, accountScope;
  std::function<void()> onCompleted, onOpenOrders;
  UrlLauncher* urls = nullptr;  // none: no page opens
  PaymentLastResort lastResort;
};

struct OrderHistoryLinks {
  std::function<void()> onPaid;
  UrlLauncher* urls = nullptr;  // none: no page opens
};

QWidget* makeCheckoutPage(Plan plan, CheckoutPageLinks links, QWidget* parent);
QWidget* makeOrderHistoryPage(OrderHistoryLinks links, QWidget* parent);

}  // namespace kq
