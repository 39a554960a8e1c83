/*
 * Packs rule hosts into one shared buffer with a record for each, and copies them out as separate
 * entries on request.
 */
#include "client/rule_subscriptions/rule_file_entries.h"

namespace kq {

RuleFileEntries::RuleFileEntries(std::initializer_list<RuleEntry> entries) {
  for (const RuleEntry& entry : entries) add(entry.host(), entry.action());
}

void RuleFileEntries::reserve(std::size_t count, std::size_t bytes) {
  records_.reserve(count);
  hosts_.reserve(bytes);
}

// A file is at most 5 MiB, so offsets and lengths fit in 32 bits.
void RuleFileEntries::add(std::string_view host, RuleEntryAction action) {
  // The offset is the buffer's size before the append, so the record must come first: after
  // "a.com", "b.org" gets offset 5 and length 5.
  records_.push_back({static_cast<std::uint32_t>(hosts_.size()), static_cast<std::uint32_t>(host.size()), action});
  hosts_.append(host);
}

std::vector<RuleEntry> RuleFileEntries::toEntries() const {
  std::vector<RuleEntry> out;
  out.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) out.emplace_back(std::string(host(i)), action(i));
  return out;
}

}  // namespace kq
