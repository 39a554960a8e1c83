/*
 * Turns one subscription record into the strings of its detail page: the info rows, the note over
 * the tiles and the two confirmation questions. ruleDetailInfoRows appends rows in display order
 * and leaves out those whose field is empty or not above zero, while the small helpers word single
 * values. The functions keep no state, so the same record gives the same text, apart from times,
 * which follow the local time zone.
 */
#include "client/rule_subscriptions/ui/rule_sub_detail_texts.h"

#include <algorithm>
#include <ctime>

#include "client/rule_subscriptions/ui/rule_summary_formats.h"

namespace kq {
namespace {

const char* actionLabel(RuleSubscriptionAction action) {
  switch (action) {
    case RuleSubscriptionAction::direct: return "直连 (DIRECT)";
    case RuleSubscriptionAction::proxy: return "代理 (PROXY)";
    case RuleSubscriptionAction::reject: return "拒绝 (REJECT)";
  }
  return "";
}

// Formats whose lines carry no action of their own: the default action decides every entry.
bool actionlessFormat(RuleSubscriptionFormat format) {
  return format == RuleSubscriptionFormat::clashProvider || format == RuleSubscriptionFormat::v2rayPlaintext ||
         format == RuleSubscriptionFormat::domainList || format == RuleSubscriptionFormat::unknown;
}

std::string entriesValue(const RuleSubscription& r) {
  // The local count leads when there is one; the cloud count follows in parentheses only if the
  // two differ.
  std::string value = formatCompactCount(r.localEntryCount.value_or(r.entryCount)) + " 条";
  if (r.localEntryCount && *r.localEntryCount != r.entryCount) value += " (云端 " + formatCompactCount(r.entryCount) + " 条)";
  if (r.truncated) value += " (已截断到 200k 上限)";
  return value;
}

}  // namespace

std::vector<RuleInfoRowText> ruleDetailInfoRows(const RuleSubscription& r) {
  const RuleActionBreakdown& b = r.actionBreakdown;
  std::vector<RuleInfoRowText> rows;
  const auto add = [&rows](const char* key, const char* label, std::string value) {
    rows.push_back({key, label, std::move(value), false, std::nullopt});
  };
  if (!r.url.empty()) {
    rows.push_back({"rule_detail_url", "URL", r.url, true, std::nullopt});
  } else {
    add("rule_detail_kind", "类型", "机场默认规则组");
  }
  if (actionlessFormat(r.format) || b.unspecified >= 1) {
    std::string value = actionLabel(r.defaultAction);
    // The suffix appears only for a mix: with 3 unspecified and 5 direct entries it says the
    // default covers 3, with 3 unspecified alone it is left out.
    if (b.unspecified >= 1 && b.direct + b.proxy + b.block >= 1) {
      value += " (仅覆盖 " + std::to_string(b.unspecified) + " 条无动作 entry)";
    }
    add("rule_detail_default_action", "默认动作", value);
  }
  add("rule_detail_priority", "优先级",
      r.priority < 1 ? "(未排序)" : "第 " + std::to_string(r.priority) + " 位 (靠上 = 冲突优先)");
  add("rule_detail_state", "状态", r.enabled ? "已启用" : "已停用");
  add("rule_detail_entries", "条目数", entriesValue(r));
  if (r.undeliverableEntries > 0) {
    // With 10 entries and 3 undeliverable this gives 7; with 12 undeliverable it gives 0, not -2.
    // The upper bound is raised to 0 because std::clamp needs it no lower than the lower one.
    const std::int64_t effective = std::clamp<std::int64_t>(r.entryCount - r.undeliverableEntries, 0,
                                                             std::max<std::int64_t>(r.entryCount, 0));
    add("rule_detail_effective", "实际生效",
        formatCompactCount(effective) + " 条 (" + formatCompactCount(r.undeliverableEntries) + " 条未下发)");
  }
  if (r.sizeBytes > 0) add("rule_detail_blob_size", "blob 大小", formatByteSize(r.sizeBytes));
  if (!r.sha256.empty() && r.sha256 != "0000000000000000") {
    // The row shows 16 characters, while copyValue carries the whole hash for the copy button.
    rows.push_back({"rule_detail_sha256", "SHA-256", r.sha256.substr(0, 16) + "…", true, r.sha256});
  }
  if (r.updatedAt > 0) add("rule_detail_updated", "最近更新", formatUnixSecondsLocal(r.updatedAt));
  if (r.nextRefreshAt) add("rule_detail_next_refresh", "下次刷新", formatUnixSecondsLocal(*r.nextRefreshAt));
  if (r.source == RuleSubscriptionSource::userManaged) {
    add("rule_detail_source", "来源", r.forkedAt ? "用户托管 (" + formatUnixSecondsLocal(*r.forkedAt) + " fork)" : "用户托管");
  } else if (r.source == RuleSubscriptionSource::airportDefault) {
    add("rule_detail_source", "来源", "机场默认 · 不可删除");
  }
  return rows;
}

std::optional<std::string> ruleDetailBucketNote(const RuleSubscription& r) {
  if (!r.localEntryCount || *r.localEntryCount == r.entryCount) return std::nullopt;
  const std::int64_t counted = r.actionBreakdown.total();
  std::string note = "以下按云端副本统计（" + formatCompactCount(counted) + " 条）";
  // With 12 entries here and 10 counted, the second half names the 2 left over; if the tiles count
  // as many or more, it is dropped.
  if (*r.localEntryCount - counted >= 1) {
    note += "；另有 " + formatCompactCount(*r.localEntryCount - counted) + " 条仅本机生效，不在其中";
  }
  return note;
}

std::string formatUnixSecondsLocal(std::int64_t seconds) {
  if (seconds < 1) return "—";
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  // localtime_r fills our own struct instead of a shared one, and returns null for a time it can't
  // represent.
  if (!localtime_r(&t, &local)) return "—";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return text;
}

std::string ruleDetailDeleteQuestion(const RuleSubscription& r) {
  return "将删除 \"" + r.name + "\"。\n\n此订阅在该机场下的所有设备上都会消失,无法恢复。";
}

std::string ruleDetailConvertQuestion(const RuleSubscription& r) {
  return "修改将使本订阅脱离上游链接,从此由您自行维护,并在您的账户之间云端同步。\n\n\"" + r.url +
         "\" 的更新将不再自动应用。\n\n若想恢复上游版本,可删除当前订阅后重新添加同一 URL。";
}

}  // namespace kq
