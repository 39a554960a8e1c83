#pragma once
// The user texts of the panel's rule-subscription refusals (Chinese in every language), the test
// for a panel that does not know the preview action, and error texts fit for the log.
#include <exception>
#include <string>
#include <string_view>

namespace kq {

class RuleSubscriptionException;

std::string ruleSubscriptionErrorText(const RuleSubscriptionException& error);
// True for the panel's "unknown action" answer (code 1004): the add dialog then imports in one shot.
bool isPreviewActionUnavailable(const std::exception_ptr& error);
// The text with every http(s) URL in it cut to its scheme, host and path: a rule source's user
// info, query and fragment may carry its access token, and refusals may quote the URL.
std::string withoutUrlSecrets(std::string_view text);

}  // namespace kq
