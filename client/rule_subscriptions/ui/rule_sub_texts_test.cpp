// The texts and formats the rule screens show, and the list's order after a drop.
#include <gtest/gtest.h>

#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/errors/rule_subscription_exceptions.h"
#include "client/rule_subscriptions/ui/rule_file_import_texts.h"
#include "client/rule_subscriptions/ui/rule_sub_detail_texts.h"
#include "client/rule_subscriptions/ui/rule_sub_list_texts.h"
#include "client/rule_subscriptions/ui/rule_subscription_error_text.h"
#include "client/rule_subscriptions/ui/rule_summary_formats.h"

namespace kq {
namespace {

// Counts step by 1000 and sizes by 1024, both with one decimal in the first scaled unit and two in
// the next. The unit is chosen before rounding, so 999999 stays in thousands as "1000.0k" and
// 1048575 bytes show as "1024.0 KB" instead of moving up a unit.
TEST(RuleSummaryFormats, CountsAndSizesAtTheirBoundaries) {
  const struct {
    std::int64_t n;
    const char* count;
    const char* size;
  } cases[] = {
      {0, "0", "0 B"},
      {999, "999", "999 B"},
      {1000, "1.0k", "1000 B"},
      {1023, "1.0k", "1023 B"},
      {1024, "1.0k", "1.0 KB"},
      {999999, "1000.0k", "976.6 KB"},
      {1000000, "1.00M", "976.6 KB"},
      {1048575, "1.05M", "1024.0 KB"},
      {1048576, "1.05M", "1.00 MB"},
  };
  // The same number goes through both formatters, which shows where they part: 1000 is already
  // "1.0k" as a count but still "1000 B" as a size.
  for (const auto& c : cases) {
    EXPECT_EQ(formatCompactCount(c.n), c.count) << c.n;
    EXPECT_EQ(formatByteSize(c.n), c.size) << c.n;
  }
}

// Known codes get a fixed text and the panel's own message is ignored, as with "bad" for 4201.
// Code 4209 has two meanings, told apart by the details string. A code without a text of its own,
// here 4250, shows the panel's message, and the number only when that message is empty.
TEST(RuleSubscriptionErrorText, PanelCodesHaveTheirTexts) {
  const struct {
    int code;
    std::string message;
    std::optional<std::string> details;
    const char* text;
  } cases[] = {
      {4201, "bad", std::nullopt, "URL 格式错误,请检查"},
      {4208, "", std::nullopt, "已达上限,请先停用或删除再添加"},
      {4209, "x", "account_source_changed", "规则来源已变更，请重新登录"},
      {4209, "x", "other", "此 URL 不允许添加"},
      {4210, "", std::nullopt, "预览已过期,请重新解析"},
      {4213, "", std::nullopt, "操作过于频繁，请稍后重试"},
      {4250, "面板的话", std::nullopt, "面板的话"},
      {4250, "", std::nullopt, "未知错误(4250)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ruleSubscriptionErrorText(RuleSubscriptionException(c.code, c.message, c.details)), c.text) << c.code;
  }
}

// Two ways of judging are pinned here. An EncryptedHttpException counts only by its code, so 500
// is refused although its message holds the phrase that would match elsewhere.
TEST(RuleSubscriptionErrorText, AnUnknownPreviewActionIsRecognised) {
  EncryptedHttpException::Fields unknownAction;
  unknownAction.code = 1004;
  unknownAction.message = "x";
  EncryptedHttpException::Fields other;
  other.code = 500;
  other.message = "未知的 Action";
  EXPECT_TRUE(isPreviewActionUnavailable(std::make_exception_ptr(EncryptedHttpException(unknownAction))));
  EXPECT_FALSE(isPreviewActionUnavailable(std::make_exception_ptr(EncryptedHttpException(other))))
      << "a panel answer is judged by its code alone";
  // Other exception types carry no code, so their text decides: either the number in parentheses
  // or the phrase is enough, and an unrelated text such as "timeout" is not.
  EXPECT_TRUE(isPreviewActionUnavailable(std::make_exception_ptr(std::runtime_error("bad (1004)"))));
  EXPECT_TRUE(isPreviewActionUnavailable(std::make_exception_ptr(std::runtime_error("未知的 Action"))));
  EXPECT_FALSE(isPreviewActionUnavailable(std::make_exception_ptr(std::runtime_error("timeout"))));
}

TEST(RuleSubscriptionErrorText, LoggedUrlsKeepNoSecrets) {
  const struct {
    const char* text;
    const char* logged;
  } cases[] = {
      {"GET https://u:pw@r.example/a.list?token=x#y failed", "GET https://r.example/a.list failed"},
      {"HTTPS://R.example:8443/p?k=v", "HTTPS://R.example:8443/p"},
      {"\"http://a@b@h.example\" and https://h2.example/x#f", "\"http://h.example\" and https://h2.example/x"},
      {"https://h.example?only=query", "https://h.example"},
      {"no url here; https:// alone", "no url here; https:// alone"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(withoutUrlSecrets(c.text), c.logged) << c.text;
}

// Each limit is tried on its own. 400000 of 500000 is exactly 0.8 and 3 of 5 leaves two slots, so
// neither warns; 4 of 5 warns with almost no entries in use. A zero entry quota gives ratio 0. In
// the last row 600000 - 450000 entries are off, hence "150.0k".
TEST(RuleQuotaView, WarnsNearEitherQuota) {
  const struct {
    std::int64_t total, enabledEntries, quota, enabledSubs, subQuota;
    bool warning;
    double ratio;
    const char* line;
    std::optional<std::string> disabled;
  } cases[] = {
      {450000, 450000, 500000, 2, 5, true, 0.9, "已启用 2/5 个订阅 · 450.0k/500.0k 条目", std::nullopt},
      {400000, 400000, 500000, 3, 5, false, 0.8, "已启用 3/5 个订阅 · 400.0k/500.0k 条目", std::nullopt},
      {10, 10, 500000, 4, 5, true, 0.00002, "已启用 4/5 个订阅 · 10/500.0k 条目", std::nullopt},
      {10, 10, 0, 1, 5, false, 0.0, "已启用 1/5 个订阅 · 10/0 条目", std::nullopt},
      {600000, 450000, 500000, 2, 5, true, 0.9, "已启用 2/5 个订阅 · 450.0k/500.0k 条目",
       "已停用 150.0k 条目不计入配额"},
  };
  for (const auto& c : cases) {
    // The summary is filled by position, and its order differs from the table's columns: both
    // quotas come before the enabled counts. Keep this in step with the struct's field order.
    const RuleQuotaView view = ruleQuotaView({c.total, c.quota, c.subQuota, c.enabledEntries, c.enabledSubs});
    EXPECT_EQ(view.warning, c.warning) << c.line;
    // The ratio comes from a floating-point division, so it is compared within a tolerance.
    EXPECT_NEAR(view.ratio, c.ratio, 1e-9) << c.line;
    EXPECT_EQ(view.line, c.line);
    EXPECT_EQ(view.disabledLine, c.disabled) << c.line;
  }
}

TEST(RuleRowTexts, SubtitleAndStatsByTheRecord) {
  RuleSubscription local;
  local.id = "local-file-1";
  // Set only to prove that the "local-file-" prefix outranks a URL.
  local.url = "https://ignored.example";
  RuleSubscription airport;
  airport.id = "default:ads";
  airport.source = RuleSubscriptionSource::airportDefault;
  // Empty rather than unset, so the fallback text must cover both cases.
  airport.description = "";
  airport.entryCount = 1000;
  airport.sizeBytes = 2048;
  RuleSubscription upstream;
  upstream.id = "s1";
  upstream.url = "https://rules.example/a.list";
  upstream.entryCount = 1000;
  // Differs from entryCount, which is what brings the cloud count into the stats line.
  upstream.localEntryCount = 1200;
  upstream.sizeBytes = 10;
  upstream.localSizeBytes = 1536;
  RuleSubscription bare;
  bare.id = "s2";

  EXPECT_EQ(ruleRowSubtitle(local, LocalRuleDraftSyncState::syncing, true), "本地已生效 · 正在同步到云端");
  EXPECT_EQ(ruleRowSubtitle(local, LocalRuleDraftSyncState::syncing, false), "Active locally · syncing to the cloud");
  EXPECT_EQ(ruleRowSubtitle(local, LocalRuleDraftSyncState::cloudUnsupported, true),
            "本地已生效 · 云端暂不支持这些规则，面板升级后会自动同步");
  // From here on the sync state and language arguments have no effect, since they are read only
  // for ids with the local prefix.
  EXPECT_EQ(ruleRowSubtitle(airport, LocalRuleDraftSyncState::syncing, true), "机场默认规则组");
  EXPECT_EQ(ruleRowSubtitle(upstream, LocalRuleDraftSyncState::syncing, true), upstream.url);
  EXPECT_EQ(ruleRowSubtitle(bare, LocalRuleDraftSyncState::syncing, true), "本地规则");

  // Local values lead: 1200 entries and 1536 / 1024 = 1.5 KB, with the cloud's 1000 in
  // parentheses. The cloud size of 10 bytes is not shown.
  EXPECT_EQ(ruleRowStats(upstream), "1.2k 条(云端 1.0k 条) · 1.5 KB");
  EXPECT_EQ(ruleRowStats(airport), "1.0k 条 · 2.0 KB · 机场默认");
  EXPECT_EQ(ruleSubscriptionTitle(bare), "(未命名)");
  EXPECT_EQ(deleteSubscriptionQuestion(bare), "将删除 \"(未命名)\"，此操作无法恢复。");

  // The blob failure is set first and left in place, so the second check proves that lastError
  // takes precedence over it.
  bare.blobFailureText = "下载失败";
  EXPECT_EQ(ruleRowError(bare), "下载失败");
  bare.lastError = "源错误";
  EXPECT_EQ(ruleRowError(bare), "源错误");
}

// Targets are positions in the list before the move. 5 is one past the last row and means the end,
// an upward move such as 3 to 1 needs no shift, and dropping a row on itself changes nothing.
TEST(RuleRowOrder, ADroppedRowTakesThePlaceBeforeItsTarget) {
  const std::vector<std::string> ids{"a", "b", "c", "d", "e"};
  const struct {
    std::size_t from, to;
    std::vector<std::string> expected;
  } cases[] = {
      {0, 4, {"b", "c", "d", "a", "e"}},
      {0, 5, {"b", "c", "d", "e", "a"}},
      {3, 1, {"a", "d", "b", "c", "e"}},
      {2, 2, {"a", "b", "c", "d", "e"}},
  };
  for (const auto& c : cases) EXPECT_EQ(reorderedIds(ids, c.from, c.to), c.expected) << c.from << "→" << c.to;
}

// The name is what follows the last separator, slash or backslash, minus one known extension in
// any case. Only one is removed, so "rules.yml.txt" keeps ".yml", and an unknown one such as
// ".bak" stays. When nothing is left, as with ".txt", a default name is used.
TEST(RuleFileImportTexts, SuggestedNames) {
  const struct {
    const char* path;
    const char* name;
  } cases[] = {
      {"/home/u/Rules.YAML", "Rules"},
      {"/home/u/rules.yml.txt", "rules.yml"},
      {"/home/u/.txt", "导入规则"},
      {"C:\\Users\\u\\block.list", "block"},
      {"/tmp/a\\b/c.conf", "c"},
      {"proxy.yaml.bak", "proxy.yaml.bak"},
  };
  for (const auto& c : cases) EXPECT_EQ(suggestedRuleGroupName(c.path), c.name) << c.path;
}

// 64 characters are the longest accepted name. One more is refused, not shortened, and a name of
// only spaces is refused too. The action checks show that block maps to reject.
TEST(RuleFileImportTexts, GroupNamesAreTrimmedAndBounded) {
  EXPECT_EQ(acceptedRuleGroupName(QString(64, QLatin1Char('a'))), std::string(64, 'a'));
  EXPECT_EQ(acceptedRuleGroupName(QStringLiteral("  名字 ")), "名字");
  EXPECT_EQ(acceptedRuleGroupName(QString(65, QLatin1Char('a'))), std::nullopt);
  EXPECT_EQ(acceptedRuleGroupName(QStringLiteral("   ")), std::nullopt);
  EXPECT_EQ(ruleGroupActionFor(RuleEntryAction::block), RuleSubscriptionAction::reject);
  EXPECT_EQ(ruleGroupActionFor(RuleEntryAction::direct), RuleSubscriptionAction::direct);
}

// The arguments are enabled, local-only and total counts. Skipped is total minus enabled, 1000 -
// 995 = 5, while the 10 local-only rules are part of the 995. A clause whose count is zero is left
// out.
TEST(RuleFileImportTexts, TheReportNamesLocalOnlyAndSkippedRules) {
  EXPECT_EQ(ruleFileImportSuccessText(995, 10, 1000),
            "已在本机启用 995 条规则，正在同步云端；其中 10 条仅本机生效、不会同步到云端；跳过 5 条本机不支持的规则");
  EXPECT_EQ(ruleFileImportSuccessText(1000, 0, 1000), "已在本机启用 1000 条规则，正在同步云端");
}

// The detail page's rows: each shown only where the record has something to say.
TEST(RuleDetailTexts, InfoRowsFollowTheRecord) {
  // Gives nullopt when no row has the key, so a nullopt in the table below asserts that the row is
  // absent.
  const auto valueOf = [](const RuleSubscription& r, const std::string& key) -> std::optional<std::string> {
    for (const RuleInfoRowText& row : ruleDetailInfoRows(r))
      if (row.key == key) return row.value;
    return std::nullopt;
  };
  RuleSubscription group;
  group.source = RuleSubscriptionSource::airportDefault;
  group.format = RuleSubscriptionFormat::clashFull;
  group.sha256 = "0000000000000000";
  RuleSubscription list;
  list.url = "https://r.example/a.list?token=1";
  list.format = RuleSubscriptionFormat::domainList;
  list.defaultAction = RuleSubscriptionAction::reject;
  list.priority = 3;
  list.enabled = false;
  list.entryCount = 100;
  list.localEntryCount = 120;
  list.truncated = true;
  list.sha256 = std::string(64, 'a');
  list.sizeBytes = 2048;
  // Copied after list is filled, so it inherits the reject action, priority and digest. A later
  // change to list above this line changes mixed as well.
  RuleSubscription mixed = list;
  mixed.format = RuleSubscriptionFormat::clashFull;
  // The fourth bucket holds entries without an action. The default action applies to just those in
  // a full format, hence the "4" in the expected text.
  mixed.actionBreakdown = {10, 0, 0, 4};
  // More than the 3 entries set below, so the effective count would be 3 - 5 = -2; the expected
  // row shows it held at 0.
  mixed.undeliverableEntries = 5;
  mixed.entryCount = 3;
  mixed.localEntryCount.reset();
  mixed.truncated = false;
  const struct {
    const RuleSubscription* record;
    const char* key;
    std::optional<std::string> value;
  } cases[] = {
      {&group, "rule_detail_kind", "机场默认规则组"},
      {&group, "rule_detail_url", std::nullopt},
      {&group, "rule_detail_source", "机场默认 · 不可删除"},
      {&group, "rule_detail_default_action", std::nullopt},  // a full format, nothing without an action
      {&group, "rule_detail_sha256", std::nullopt},
      {&group, "rule_detail_priority", "(未排序)"},
      {&group, "rule_detail_updated", std::nullopt},
      {&list, "rule_detail_url", "https://r.example/a.list?token=1"},
      {&list, "rule_detail_default_action", "拒绝 (REJECT)"},
      {&list, "rule_detail_priority", "第 3 位 (靠上 = 冲突优先)"},
      {&list, "rule_detail_state", "已停用"},
      {&list, "rule_detail_entries", "120 条 (云端 100 条) (已截断到 200k 上限)"},
      {&list, "rule_detail_sha256", "aaaaaaaaaaaaaaaa…"},
      {&list, "rule_detail_blob_size", "2.0 KB"},
      {&list, "rule_detail_source", std::nullopt},
      {&list, "rule_detail_effective", std::nullopt},
      {&mixed, "rule_detail_default_action", "拒绝 (REJECT) (仅覆盖 4 条无动作 entry)"},
      {&mixed, "rule_detail_effective", "0 条 (5 条未下发)"},
      {&mixed, "rule_detail_entries", "3 条"},
  };
  for (const auto& c : cases) EXPECT_EQ(valueOf(*c.record, c.key), c.value) << c.key;
  // The digest's copy button copies all of it.
  for (const RuleInfoRowText& row : ruleDetailInfoRows(list)) {
    // The row shows 16 characters and an ellipsis, so copying the visible value would lose the
    // rest of the digest.
    if (row.key == "rule_detail_sha256") {
      EXPECT_EQ(row.copyValue, std::string(64, 'a'));
    }
    EXPECT_EQ(row.copyable, row.key == "rule_detail_sha256" || row.key == "rule_detail_url") << row.key;
  }
  RuleSubscription forked;
  forked.source = RuleSubscriptionSource::userManaged;
  forked.forkedAt = 1709629620;
  forked.updatedAt = 1709629620;
  // The time is shown in the machine's zone, so the expected text is built with the same
  // formatter; a literal would pass in some zones only.
  EXPECT_EQ(valueOf(forked, "rule_detail_source"), "用户托管 (" + formatUnixSecondsLocal(1709629620) + " fork)");
  forked.forkedAt.reset();
  EXPECT_EQ(valueOf(forked, "rule_detail_source"), "用户托管");
}

TEST(RuleDetailTexts, TheBucketNoteCountsWhatOnlyThisDeviceHolds) {
  RuleSubscription r;
  r.entryCount = 100;
  // The buckets add up to entryCount, 60 + 30 + 10 = 100: they describe the cloud copy. A note is
  // needed only when the local count is set and differs.
  r.actionBreakdown = {60, 30, 10, 0};
  EXPECT_EQ(ruleDetailBucketNote(r), std::nullopt);
  r.localEntryCount = 100;
  EXPECT_EQ(ruleDetailBucketNote(r), std::nullopt);
  r.localEntryCount = 120;
  EXPECT_EQ(ruleDetailBucketNote(r), "以下按云端副本统计（100 条）；另有 20 条仅本机生效，不在其中");
  // With fewer local entries than cloud ones, the clause about extra local entries is dropped
  // instead of showing -10.
  r.localEntryCount = 90;
  EXPECT_EQ(ruleDetailBucketNote(r), "以下按云端副本统计（100 条）");
}

// Zero and negative times count as unset and show a dash.
TEST(RuleDetailTexts, LocalTimesHaveTwoDigitParts) {
  EXPECT_EQ(formatUnixSecondsLocal(0), "—");
  EXPECT_EQ(formatUnixSecondsLocal(-5), "—");
  const std::string shown = formatUnixSecondsLocal(1709629620);
  // Month and day of this moment are single digits in every time zone, so a missing leading zero
  // would shorten the 16 characters. ASSERT stops the test here, before the fixed positions below
  // are read from a shorter string.
  ASSERT_EQ(shown.size(), 16u) << shown;
  EXPECT_EQ(shown.substr(0, 5), "2024-");
  EXPECT_EQ(shown[10], ' ');
  EXPECT_EQ(shown[13], ':');
}

}  // namespace
}  // namespace kq
