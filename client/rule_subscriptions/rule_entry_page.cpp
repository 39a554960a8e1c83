/*
 * Reads a page of rule entries from JSON and, separately, lays queued mutations over a list of
 * entries. The overlay matches entries by rule key rather than by host text and returns a new
 * list, leaving its inputs unchanged. Mutations apply in queue order, so each one acts on the
 * result of those before it.
 */
#include "client/rule_subscriptions/rule_entry_page.h"

#include <map>

#include <nlohmann/json.hpp>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/values/value_readers.h"
#include "client/rule_subscriptions/rule_entry_check.h"

namespace kq {

using Json = nlohmann::ordered_json;

RuleEntryPage RuleEntryPage::fromJson(const Json& map) {
  RuleEntryPage page;
  const Json& entries = valueAt(map, "entries");
  if (entries.is_array()) {
    page.entries.reserve(entries.size());
    for (const Json& item : entries) page.entries.push_back(RuleEntry::fromJson(item));
  }
  const Json& cursor = valueAt(map, "next_cursor");
  if (!cursor.is_null()) {
    if (!cursor.is_string()) throw FormatException("Unknown rule entry page next_cursor: " + cursor.dump());
    std::string text = trimmed(cursor.get<std::string>());
    if (!text.empty()) page.nextCursor = std::move(text);
  }
  // A present total_entries wins even when null, which then throws below instead of falling back
  // to total.
  const Json* total = map.is_object() && map.contains("total_entries") ? &map.at("total_entries")
                      : map.is_object() && map.contains("total")       ? &map.at("total")
                                                                       : nullptr;
  if (total) {
    if (!total->is_number()) throw FormatException("Rule entry page total is not a number: " + total->dump());
    page.total = toIntOrNull(*total).value_or(0);
  } else {
    page.total = static_cast<std::int64_t>(page.entries.size());
  }
  return page;
}

std::vector<RuleEntry> overlayRuleMutations(const std::vector<RuleSubscriptionMutationOp>& mutations,
                                            const std::vector<RuleEntry>& entries, bool firstPage) {
  // Insertion order by position; a key maps to its slot, a removed slot stays empty.
  std::vector<std::optional<RuleEntry>> slots;
  std::map<std::string, std::size_t> index;
  // A known key is replaced in place, so duplicates keep the first position and the last content.
  const auto store = [&](const RuleEntry& entry, bool mayAppend) {
    const std::string key = ruleEntryKey(entry.host());
    if (const auto found = index.find(key); found != index.end()) {
      slots[found->second] = entry;
    } else if (mayAppend) {
      index.emplace(key, slots.size());
      slots.push_back(entry);
    }
  };
  for (const RuleEntry& entry : entries) store(entry, true);
  for (const RuleSubscriptionMutationOp& op : mutations) {
    for (const std::string& host : op.remove) {
      const auto found = index.find(ruleEntryKey(host));
      if (found == index.end()) continue;
      // The slot stays, since erasing it would shift the positions held in the index; adding the
      // same key later takes a new slot at the end.
      slots[found->second].reset();
      index.erase(found);
    }
    // An update whose key is absent is appended on the first page too, and dropped on any other.
    for (const RuleEntry& entry : op.update) store(entry, firstPage);
    for (const RuleEntry& entry : op.add) store(entry, firstPage);
  }
  std::vector<RuleEntry> out;
  out.reserve(index.size());
  for (auto& slot : slots)
    if (slot) out.push_back(std::move(*slot));
  return out;
}

}  // namespace kq
