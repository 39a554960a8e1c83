#pragma once
// The airport's default rule groups at the top of the rule subscriptions page: a collapsible card
// with a summary line and, per group, its details (a tap opens it), a copy button and a switch.
// Wide rows (500 px and more) keep the buttons on the details' line; narrower ones put them below.
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <QtWidgets/QFrame>

#include "client/rule_subscriptions/rule_subscription.h"

class QVBoxLayout;

namespace kq {

struct AirportDefaultRulesCardParts {
  std::vector<RuleSubscription> groups;
  bool chinese = true;
  std::function<void(const RuleSubscription& group)> open;
  std::function<void(const RuleSubscription& group, bool enabled)> toggle;
  std::function<void(const RuleSubscription& group)> copy;
  std::set<std::string> copying;  // group ids
  bool expanded = true;
  std::function<void(bool expanded)> expandedChanged;
};

// "直连" / "Direct" and the like, by category, else by the group's default action.
std::string ruleCategoryLabel(const RuleSubscription& group, bool chinese);
// n groups, t entries and whether all, some or none are on.
std::string airportDefaultRulesSummary(const std::vector<RuleSubscription>& groups, bool chinese);

class AirportDefaultRulesCard : public QFrame {
 public:
  static constexpr int kWideRow = 500;

  explicit AirportDefaultRulesCard(AirportDefaultRulesCardParts parts, QWidget* parent = nullptr);

  bool expanded() const { return expanded_; }
  void setExpanded(bool expanded);

 private:
  void buildBody();
  QWidget* buildRow(const RuleSubscription& group);

  AirportDefaultRulesCardParts parts_;
  bool expanded_;
  QWidget* body_ = nullptr;
};

}  // namespace kq
