#pragma once
// The preference keys the rule store keeps per airport and for the account owner.
#include <string_view>

namespace kq::RuleSubscriptionKeys {

inline constexpr std::string_view kMetadata = "rule_sub_metadata_v1__";
inline constexpr std::string_view kOwner = "rule_sub_account_owner_v1";
inline constexpr std::string_view kDefaults = "rule_sub_defaults_v1__";
inline constexpr std::string_view kPending = "rule_sub_pending_v1__";
inline constexpr std::string_view kCreatePending = "rule_sub_create_pending_v1__";

// The four per-airport families and the owner key: everything an account change removes.
constexpr bool isAccountOwnedRuleKey(std::string_view key) {
  return key.starts_with(kMetadata) || key.starts_with(kDefaults) || key.starts_with(kPending) ||
         key.starts_with(kCreatePending) || key == kOwner;
}

}  // namespace kq::RuleSubscriptionKeys
