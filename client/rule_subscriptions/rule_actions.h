#pragma once
// The panel's rule actions, each through one wrapper that turns the panel's 4201..4299 refusals
// into RuleSubscriptionException. Stateless over the action client's query.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/rule_subscriptions/rule_entry.h"
#include "client/rule_subscriptions/rule_normalization.h"
#include "client/rule_subscriptions/rule_subscription.h"

namespace kq {

// The answer of "user.list_rule_subscriptions" (and of the upstream refresh).
struct RuleMetadataResponse {
  std::vector<RuleSubscription> subscriptions;
  std::vector<RuleSubscription> defaultGroups;
  std::int64_t totalEntryCount = 0;
  std::int64_t entryQuota = 500000;
  std::int64_t subscriptionQuota = 5;
  std::optional<std::int64_t> enabledEntryCount;
  std::optional<std::int64_t> enabledSubscriptions;
  std::map<std::string, bool> wasUpdated;  // per non-empty id, for the upstream refresh

  // FormatException for a row of the wrong types.
  static RuleMetadataResponse fromJson(const nlohmann::ordered_json& data);
};

namespace AuthApi {

// The action client's query: action name and parameters in, the answer's data map out.
using RuleQuery = std::function<QCoro::Task<nlohmann::ordered_json>(std::string, nlohmann::ordered_json)>;

QCoro::Task<nlohmann::ordered_json> ruleAction(const RuleQuery& query, std::string action,
                                               nlohmann::ordered_json params);

class RuleActions {
 public:
  explicit RuleActions(RuleQuery query) : query_(std::move(query)) {}

  QCoro::Task<RuleMetadataResponse> listRuleSubscriptions();
  QCoro::Task<RuleSubscription> updateRuleSubscription(std::string id, std::optional<bool> enabled,
                                                       std::optional<std::int64_t> priority);
  QCoro::Task<void> setDefaultRuleGroupEnabled(bool enabled, std::string groupId);
  QCoro::Task<nlohmann::ordered_json> previewRuleSubscription(std::string url);
  QCoro::Task<RuleSubscription> addRuleSubscription(RuleSubscriptionAction defaultAction, std::string name,
                                                    std::string previewId, std::string url);
  QCoro::Task<void> removeRuleSubscription(std::string id);
  QCoro::Task<RuleMetadataResponse> refreshRuleSubscriptions(std::vector<std::string> ids);
  QCoro::Task<RuleSubscription> forkRuleSubscription(std::string id);
  QCoro::Task<RuleSubscription> forkDefaultRuleGroup(std::string groupId);
  QCoro::Task<RuleSubscription> createRuleSubscriptionFromEntries(std::string operationId, std::string name,
                                                                  RuleSubscriptionAction defaultAction,
                                                                  std::vector<RuleEntry> entries);
  QCoro::Task<RuleSubscription> updateRuleEntries(std::string id, std::string operationId, std::vector<RuleEntry> add,
                                                  std::vector<std::string> remove, std::vector<RuleEntry> update);
  // The parameters of a preview of these hosts (a large upload's are built on a worker), and the
  // answer's data map, which RuleNormalizationPlan::fromResponse reads against the hosts sent.
  static nlohmann::ordered_json previewRuleEntriesParams(const std::vector<std::string>& hosts);
  QCoro::Task<nlohmann::ordered_json> previewRuleEntries(nlohmann::ordered_json params);
  QCoro::Task<nlohmann::ordered_json> listRuleEntries(std::string id, std::optional<std::string> cursor,
                                                      std::optional<int> limit, std::optional<RuleEntryAction> action);

 private:
  RuleQuery query_;
};

}  // namespace AuthApi
}  // namespace kq
