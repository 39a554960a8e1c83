#pragma once
// What the plan store and the Subscription tab show, without widgets: a card's headline price and
// lines, the grid's columns, gaps and card height, and the subscription summary with its card
// values and traffic texts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/shop/plan.h"

namespace kq {

class AppLocalizations;

struct PlanDisplayPrice {
  double amount = 0;  // currency units
  std::string periodText;
};

// The first period price above 0 (month to one-time); 0 per month when there is none.
PlanDisplayPrice planDisplayPrice(const Plan& plan, const AppLocalizations& texts);
// No decimals for a whole amount, else two: "30", "30.50".
std::string planPriceAmountText(double amount);
// The description's feature lines, then the validity, device and speed limits not already there.
std::vector<std::string> planCardLines(const Plan& plan, const AppLocalizations& texts);
int planStoreColumns(int width);
int planStoreGap(int width);
int planCardHeight(std::size_t mostLines, int columns);

// The subscription data the shell reads ("user.info"'s account fields).
struct SubscriptionData {
  std::int64_t planId = 0;
  std::int64_t expires = 0;  // Unix seconds; 0 never
  std::int64_t upload = 0, download = 0, total = 0;  // bytes
  std::optional<std::string> planName;
};

struct SubscriptionSummary {
  std::int64_t planId = 0;
  bool active = false;
  std::string planName;
  std::string expiryText;  // "yyyy-MM-dd" in local time; "" without expiry
  double totalGiB = 0, usedGiB = 0;
};

SubscriptionSummary computeSubscriptionSummary(const SubscriptionData& data, const std::vector<Plan>& plans,
                                               const AppLocalizations* texts, std::int64_t nowSeconds);

enum class SubscriptionStatus { noPlan, active, expired };

struct SubscriptionCardValues {
  std::string planName;
  SubscriptionStatus status = SubscriptionStatus::noPlan;
  std::string statusText;
  std::string expiryLine;  // label, ": ", value
  double remainingGiB = 0;
  double usageRatio = 0;  // 0 to 1
};

SubscriptionCardValues subscriptionCardValues(const SubscriptionSummary& summary, bool noPlan,
                                              const AppLocalizations& texts);
// "512MB", "1.0GB", "1.5TB": the unit follows the unrounded value, after `unitSeparator`.
std::string formatTrafficGiB(double gib, std::string_view unitSeparator = "");

}  // namespace kq
