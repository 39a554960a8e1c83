/*
 * Works out which entries of a rule change took effect or can be uploaded, using the host lists of
 * a mutation report, and prepares the operation id and the short texts shown about it. The filters
 * keep the input order.
 */
#include "client/rule_subscriptions/rule_entry_batch.h"

#include <algorithm>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "client/foundation/text/sha256_text.h"
#include "client/routing/rule_text_parser.h"
#include "client/rule_subscriptions/rule_entry_check.h"
#include "client/rule_subscriptions/rule_normalization.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// Hosts are compared exactly as written, here and in holds, not by the lower-cased key, so the
// report must spell them as the entries do.
bool hasKey(const OrderedTextMap& map, const std::string& key) {
  return std::any_of(map.items.begin(), map.items.end(), [&](const auto& item) { return item.first == key; });
}

bool holds(const OrderedTexts& set, const std::string& text) {
  return std::find(set.items.begin(), set.items.end(), text) != set.items.end();
}

}  // namespace

std::vector<RuleEntry> appliedEntries(const RuleMutationReport& report, const std::vector<RuleEntry>& entries) {
  std::vector<RuleEntry> out;
  for (const RuleEntry& entry : entries) {
    if (holds(report.unsupportedHosts, entry.host()) || holds(report.skippedDirectives, entry.host()) ||
        hasKey(report.serverRejectedHosts, entry.host()))
      continue;
    out.push_back(entry);
  }
  return out;
}

std::vector<RuleEntry> uploadableEntries(const RuleMutationReport& report, const std::vector<RuleEntry>& entries) {
  std::vector<RuleEntry> candidates;
  for (const RuleEntry& entry : appliedEntries(report, entries)) {
    if (!hasKey(report.localOnlyHosts, entry.host())) candidates.push_back(entry);
  }
  // Local-only hosts did take effect, so appliedEntries keeps them and only the upload leaves them
  // out before the plan is applied.
  return RuleNormalization::applyPlan(candidates, std::nullopt);
}

std::vector<std::string> panelAcceptedRemovals(const std::vector<std::string>& hosts) {
  std::vector<std::string> out;
  for (const std::string& host : hosts) {
    RuleParseCounters counters("remove");
    const auto parsed = RoutingRulesParse::parseRuleText(host, counters);
    // The check gets the parsed value, or the raw text when nothing parses. A message means
    // refusal; what passes is returned in its original spelling, not the parsed one.
    if (!checkRuleEntryForPanel(parsed ? parsed->value : host, host).message) out.push_back(host);
  }
  return out;
}

std::vector<std::string> rejectionTexts(const RuleMutationReport& report) {
  std::vector<std::string> out;
  for (const auto& [host, reason] : report.serverRejectedHosts.items) out.push_back(host + "（" + reason + "）");
  return out;
}

std::string ruleMutationOperationId(const std::string& airportId, const std::string& subscriptionId,
                                    const std::vector<RuleEntry>& add, const std::vector<std::string>& remove,
                                    const std::vector<RuleEntry>& update, std::chrono::system_clock::time_point now) {
  // The ordered JSON fixes the field order, so equal arguments give an equal id, and moving a
  // field would change every id. The time in microseconds sets apart the same change made again
  // later.
  const Json body{{"airport_id", airportId},
                  {"subscription_id", subscriptionId},
                  {"created_at", std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count()},
                  {"add", ruleEntriesJson(add)},
                  {"remove", remove},
                  {"update", ruleEntriesJson(update)}};
  // 24 hex digits keep 96 bits of the hash.
  return sha256Hex(body.dump()).substr(0, 24);
}

std::string firstRuleSamples(const std::vector<std::string>& texts) {
  std::string out;
  // Four texts a, b, c, d give "a；b；c"; an empty list gives an empty string.
  for (std::size_t i = 0; i < texts.size() && i < 3; ++i) out += (i ? "；" : "") + texts[i];
  return out;
}

}  // namespace kq
