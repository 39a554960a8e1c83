#pragma once
// The user texts of the panel's rule-subscription refusals (Chinese in every language), and the
// test for a panel that does not know the preview action.
#include <exception>
#include <string>

namespace kq {

class RuleSubscriptionException;

std::string ruleSubscriptionErrorText(const RuleSubscriptionException& error);
// True for the panel's "unknown action" answer (code 1004): the add dialog then imports in one shot.
bool isPreviewActionUnavailable(const std::exception_ptr& error);

}  // namespace kq
