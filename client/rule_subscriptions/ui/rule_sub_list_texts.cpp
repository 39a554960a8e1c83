/*
 * Turns subscription records and the quota summary into the strings the rule list shows. No state
 * is kept between calls, so the functions can be called in any order. A record's local count and
 * size win over its plain ones when they are set, and the delete question takes its name from
 * ruleSubscriptionTitle, so a nameless record reads the same in both places.
 */
#include "client/rule_subscriptions/ui/rule_sub_list_texts.h"

#include <algorithm>

#include "client/rule_subscriptions/ui/rule_summary_formats.h"

namespace kq {

RuleQuotaView ruleQuotaView(const RuleSubscriptionQuotaSummary& s) {
  RuleQuotaView view;
  if (s.entryQuota >= 1) {
    // The casts keep the fraction that integer division would drop. A quota below 1 skips the
    // division and leaves the ratio at 0.
    view.ratio = std::clamp(static_cast<double>(s.enabledEntryCount) / static_cast<double>(s.entryQuota), 0.0, 1.0);
  }
  // Exactly 0.8 does not warn, while one free subscription slot does: 4 enabled of 5 gives 4 >= 4.
  view.warning = view.ratio > 0.8 || s.enabledSubscriptions >= s.subscriptionQuota - 1;
  view.line = "已启用 " + std::to_string(s.enabledSubscriptions) + "/" + std::to_string(s.subscriptionQuota) +
              " 个订阅 · " + formatCompactCount(s.enabledEntryCount) + "/" + formatCompactCount(s.entryQuota) + " 条目";
  if (s.enabledEntryCount < s.totalEntryCount) {
    view.disabledLine = "已停用 " + formatCompactCount(s.totalEntryCount - s.enabledEntryCount) + " 条目不计入配额";
  }
  return view;
}

std::string ruleSubscriptionTitle(const RuleSubscription& record) {
  return record.name.empty() ? "(未命名)" : record.name;
}

std::string ruleRowSubtitle(const RuleSubscription& record, LocalRuleDraftSyncState syncState, bool chinese) {
  // Tested before source and URL, so a local group shows its sync state even when it carries a
  // URL.
  if (record.id.starts_with("local-file-")) {
    if (syncState == LocalRuleDraftSyncState::cloudUnsupported) {
      return chinese ? "本地已生效 · 云端暂不支持这些规则，面板升级后会自动同步"
                     : "Active locally · the cloud does not accept these rules yet; it will sync automatically once "
                       "the panel is upgraded";
    }
    return chinese ? "本地已生效 · 正在同步到云端" : "Active locally · syncing to the cloud";
  }
  if (record.source == RuleSubscriptionSource::airportDefault) {
    return record.description && !record.description->empty() ? *record.description : "机场默认规则组";
  }
  if (!record.url.empty()) return record.url;
  return record.description.value_or("本地规则");
}

std::string ruleRowStats(const RuleSubscription& record) {
  const std::int64_t shown = record.localEntryCount.value_or(record.entryCount);
  std::string text = formatCompactCount(shown) + " 条";
  if (record.localEntryCount && *record.localEntryCount != record.entryCount) {
    text += "(云端 " + formatCompactCount(record.entryCount) + " 条)";
  }
  text += " · " + formatByteSize(record.localSizeBytes.value_or(record.sizeBytes));
  if (record.source == RuleSubscriptionSource::airportDefault) text += " · 机场默认";
  return text;
}

std::optional<std::string> ruleRowError(const RuleSubscription& record) {
  if (record.lastError) return record.lastError;
  return record.blobFailureText;
}

std::string deleteSubscriptionQuestion(const RuleSubscription& record) {
  return "将删除 \"" + ruleSubscriptionTitle(record) + "\"，此操作无法恢复。";
}

std::vector<std::string> reorderedIds(std::vector<std::string> ids, std::size_t oldIndex, std::size_t newIndex) {
  if (oldIndex >= ids.size()) return ids;
  std::string moved = std::move(ids[oldIndex]);
  ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(oldIndex));
  // newIndex counts rows before the erase, so a downward move shifts it by one: from 0 to 4
  // inserts at 3. The min turns a target past the end into an append.
  const std::size_t at = std::min(oldIndex < newIndex ? newIndex - 1 : newIndex, ids.size());
  ids.insert(ids.begin() + static_cast<std::ptrdiff_t>(at), std::move(moved));
  return ids;
}

}  // namespace kq
