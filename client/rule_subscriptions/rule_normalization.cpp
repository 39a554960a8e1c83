/*
 * Turns the panel's answer about a batch into a plan of refused and folded positions, then narrows
 * the batch by it. `fromResponse` checks the answer against the hosts that were sent, and
 * `applyPlan` drops positions only while those hosts still match the batch one by one. A missing
 * or mismatched plan sends the batch through `mirrorDedupe`, which works out the panel form
 * locally. Two atomic counters shared by the process record applied plans and noted fallbacks, and
 * the fallback log line prints both.
 */
#include "client/rule_subscriptions/rule_normalization.h"

#include <atomic>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "client/foundation/log/app_log.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/values/value_readers.h"
#include "client/routing/rule_text_parser.h"
#include "client/rule_subscriptions/rule_entry_check.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

std::atomic<std::int64_t> gNegotiated{0};
std::atomic<std::int64_t> gFellBack{0};

// Strict on type: "3" or 3.0 gives none. An unsigned value beyond the int64 range turns negative
// here and fails the below-zero checks on counts and indexes.
std::optional<std::int64_t> integer(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// A list of integers, each in [0, n).
std::optional<std::vector<std::size_t>> indexes(const Json& value, std::size_t n) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::size_t> out;
  for (const Json& item : value) {
    const auto index = integer(item);
    if (!index || *index < 0 || static_cast<std::uint64_t>(*index) >= n) return std::nullopt;
    out.push_back(static_cast<std::size_t>(*index));
  }
  return out;
}

// A blank message falls through to the code, and a code that is not an integer to the bare text:
// 4201 gives "服务端拒收（4201）", "x" gives "服务端拒收".
std::string refusalMessage(const Json& item) {
  const Json& message = valueAt(item, "message");
  if (message.is_string()) {
    std::string text = trimmed(message.get_ref<const std::string&>());
    if (!text.empty()) return text;
  }
  if (const auto code = integer(valueAt(item, "code"))) return "服务端拒收（" + std::to_string(*code) + "）";
  return "服务端拒收";
}

}  // namespace

std::optional<RuleNormalizationPlan> RuleNormalizationPlan::fromResponse(const Json& response,
                                                                         const std::vector<std::string>& hosts) {
  const std::size_t n = hosts.size();
  const auto entryCount = integer(valueAt(response, "entry_count"));
  // Indexes in the answer are positions in `hosts`, so an answer counted over another number of
  // entries could point at the wrong ones.
  if (!entryCount || *entryCount < 0 || static_cast<std::uint64_t>(*entryCount) != n) return std::nullopt;
  const auto accepted = integer(valueAt(response, "accepted_count"));
  if (!accepted || *accepted < 0 || static_cast<std::uint64_t>(*accepted) > n) return std::nullopt;

  RuleNormalizationPlan plan;
  plan.hosts = hosts;
  const Json& reject = valueAt(response, "reject");
  if (!reject.is_null()) {
    if (!reject.is_array()) return std::nullopt;
    for (const Json& item : reject) {
      if (!item.is_object()) return std::nullopt;
      const auto list = indexes(valueAt(item, "indexes"), n);
      if (!list) return std::nullopt;
      const std::string message = refusalMessage(item);
      for (std::size_t index : *list) {
        // `emplace` reports false for an index already present, so two refusals of one entry
        // discard the answer.
        if (!plan.refusals.emplace(index, message).second) return std::nullopt;
      }
    }
  }
  const Json& fold = valueAt(response, "fold");
  if (!fold.is_null()) {
    if (!fold.is_array()) return std::nullopt;
    for (const Json& item : fold) {
      if (!item.is_object()) return std::nullopt;
      const auto into = integer(valueAt(item, "into"));
      if (!into || *into < 0 || static_cast<std::uint64_t>(*into) >= n) return std::nullopt;
      const auto list = indexes(valueAt(item, "indexes"), n);
      if (!list || list->empty()) return std::nullopt;
      const auto target = static_cast<std::size_t>(*into);
      for (std::size_t index : *list) {
        // A fold must point backwards, so that the earlier entry is the one that stays: index 1
        // into 2 is refused. Refusals are read before folds, which lets this line also catch an
        // index that is in both.
        if (index <= target || plan.refusals.contains(index) || plan.folds.contains(index)) return std::nullopt;
        plan.folds.emplace(index, target);
      }
    }
  }
  // Runs after all folds are read, since a later item may fold an earlier item's target: 1 into 0,
  // then 2 into 1. A dropped target would leave its folded entries with no survivor.
  for (const auto& [index, target] : plan.folds) {
    if (plan.refusals.contains(target) || plan.folds.contains(target)) return std::nullopt;
  }
  for (const auto& refusal : plan.refusals) plan.dropped.insert(refusal.first);
  for (const auto& folded : plan.folds) plan.dropped.insert(folded.first);
  // Three hosts with one fold must report 2 accepted. The subtraction cannot wrap, because
  // `dropped` holds distinct indexes below n.
  if (static_cast<std::uint64_t>(*accepted) != n - plan.dropped.size()) return std::nullopt;
  return plan;
}

namespace RuleNormalization {

std::int64_t negotiatedCount() { return gNegotiated.load(); }
std::int64_t fellBackCount() { return gFellBack.load(); }

void noteFallback(const std::string& reason) {
  // Keeps the value of this very increment, so the logged number belongs to this call even when
  // other threads count too.
  const std::int64_t fellBack = ++gFellBack;
  appLog("[RuleNormalization] 归一化协商不可用，回落到客户端镜像去重：" + reason +
         " (negotiated=" + std::to_string(gNegotiated.load()) + " fellBack=" + std::to_string(fellBack) +
         ") —— 含中文域名 / IPv6 等价写法的规则文件在此模式下仍可能被服务端判为重复而整单 4201");
}

std::vector<RuleEntry> mirrorDedupe(const std::vector<RuleEntry>& batch) {
  std::vector<RuleEntry> kept;
  std::unordered_set<std::string> seen;
  for (const RuleEntry& entry : batch) {
    RuleParseCounters counters("uploadable");
    const auto parsed = RoutingRulesParse::parseRuleText(entry.host(), counters);
    const RuleEntryPanelCheck check = checkRuleEntryForPanel(parsed ? parsed->value : entry.host(), entry.host());
    // Without a panel form the raw host is the key, so two different refused hosts both stay.
    if (seen.insert(check.panelForm.value_or(entry.host())).second) kept.push_back(entry);
  }
  return kept;
}

std::vector<RuleEntry> applyPlan(const std::vector<RuleEntry>& batch, const std::optional<RuleNormalizationPlan>& plan) {
  // Having no plan is not counted as a fallback here; a plan that does not fit is.
  if (!plan) return mirrorDedupe(batch);
  bool fits = plan->hosts.size() == batch.size();
  // The size is compared first, which keeps `hosts[i]` in range. Hosts are compared exactly, case
  // included, as the plan's positions mean nothing for a reordered or edited batch.
  for (std::size_t i = 0; fits && i < batch.size(); ++i) fits = plan->hosts[i] == batch[i].host();
  if (!fits) {
    noteFallback("协商结果与本批条目不对齐（planHosts=" + std::to_string(plan->hosts.size()) +
                 " batch=" + std::to_string(batch.size()) + "）");
    return mirrorDedupe(batch);
  }
  std::vector<RuleEntry> kept;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (!plan->dropped.contains(i)) kept.push_back(batch[i]);
  }
  ++gNegotiated;
  return kept;
}

}  // namespace RuleNormalization
}  // namespace kq
