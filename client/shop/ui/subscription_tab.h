#pragma once
// The Subscription tab: the current subscription's card (plan, status badge, expiry, traffic with
// a usage bar), the order history button where the shell offers one, and the plan store inline.
// It requests nothing: the shell's account-data load hands it everything.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QtWidgets/QWidget>

#include "client/shop/plan.h"
#include "client/shop/plan_store.h"

class QVBoxLayout;

namespace kq {

class AppLocalizations;

struct SubscriptionTabInputs {
  std::function<void(const Plan&)> onSelectPlan;
  std::function<void()> onViewOrders;  // none: no order history button
  std::function<void()> onRetry;
  std::vector<Plan> plans;
  bool plansLoaded = false, plansFailed = false, subscriptionLoaded = false;
  // None until the subscription data could be read.
  std::optional<SubscriptionSummary> summary;
};

class SubscriptionTab : public QWidget {
 public:
  static constexpr int kMaximumWidth = 1180;
  static constexpr int kOneRowCardWidth = 820;

  SubscriptionTab(SubscriptionTabInputs inputs, const AppLocalizations& texts, QWidget* parent = nullptr);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void render();
  QWidget* buildCard(int width, QWidget* parent);

  SubscriptionTabInputs inputs_;
  const AppLocalizations& texts_;
  QVBoxLayout* layout_ = nullptr;
  QWidget* content_ = nullptr;
  bool oneRow_ = false;
};

}  // namespace kq
