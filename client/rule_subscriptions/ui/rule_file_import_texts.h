#pragma once
// The name a rule file suggests for its new group, the checks of the name the user confirms, the
// action the group takes from the one chosen for rules without their own, and the report of an
// import.
#include <cstddef>
#include <optional>
#include <string>

#include <QtCore/QString>

#include "client/foundation/enums/rule_subscription_enums.h"

namespace kq {

inline constexpr int kRuleGroupNameMaxLength = 64;

// The file's name (after the last "/" or "\") without a final .txt, .list, .conf, .yaml or .yml
// (any case); "导入规则" when nothing is left.
std::string suggestedRuleGroupName(const std::string& path);
// The name trimmed; none when empty or longer than 64 UTF-16 units.
std::optional<std::string> acceptedRuleGroupName(const QString& text);
RuleSubscriptionAction ruleGroupActionFor(RuleEntryAction action);
std::string ruleFileImportSuccessText(std::size_t applied, std::size_t localOnly, std::size_t parsedEntries);

}  // namespace kq
