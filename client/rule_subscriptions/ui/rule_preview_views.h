#pragma once
// The preview's header row (format, entries, size) and its strip of counts per action.
#include <QtWidgets/QWidget>

#include "client/rule_subscriptions/rule_subscription.h"

namespace kq {

QWidget* buildRulePreviewHeader(const RuleSubscriptionPreview& preview, bool chinese, QWidget* parent);
// One tile per action with a count above 0: direct, proxy, block, unspecified.
QWidget* buildRuleActionBreakdownStrip(const RuleActionBreakdown& breakdown, bool chinese, QWidget* parent);

}  // namespace kq
