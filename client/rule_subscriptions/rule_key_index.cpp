#include "client/rule_subscriptions/rule_key_index.h"

#include <functional>

namespace kq {
namespace {

// At most half the slots in use keeps the probe runs short.
std::uint32_t tagOf(std::size_t hash) { return static_cast<std::uint32_t>(static_cast<std::uint64_t>(hash) >> 32); }

std::size_t slotsFor(std::size_t count) {
  std::size_t slots = 16;
  while (slots < count * 2) slots *= 2;
  return slots;
}

}  // namespace

void RuleKeyIndex::reserve(std::size_t count, std::size_t bytes) {
  spans_.reserve(count);
  chars_.reserve(bytes);
  if (slotsFor(count) > slots_.size()) rehash(slotsFor(count));
}

std::size_t RuleKeyIndex::prepare(std::string_view key) const {
  const std::size_t hash = std::hash<std::string_view>{}(key);
  if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
  return hash;
}

std::pair<std::size_t, bool> RuleKeyIndex::insert(std::string_view key, std::size_t hash) {
  if ((spans_.size() + 1) * 2 > slots_.size()) rehash(slotsFor(spans_.size() + 1));
  const std::size_t mask = slots_.size() - 1;
  const std::uint32_t tag = tagOf(hash);
  for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const Slot held = slots_[slot];
    if (held.position == 0) {
      spans_.push_back({chars_.size(), key.size(), hash});
      chars_.append(key);
      slots_[slot] = {static_cast<std::uint32_t>(spans_.size()), tag};
      return {spans_.size() - 1, true};
    }
    if (held.tag != tag) continue;
    const Span& span = spans_[held.position - 1];
    if (span.hash == hash && keyAt(span) == key) return {held.position - 1, false};
  }
}

void RuleKeyIndex::rehash(std::size_t slotCount) {
  slots_.assign(slotCount, Slot{});
  const std::size_t mask = slotCount - 1;
  for (std::size_t i = 0; i < spans_.size(); ++i) {
    std::size_t slot = spans_[i].hash & mask;
    while (slots_[slot].position != 0) slot = (slot + 1) & mask;
    slots_[slot] = {static_cast<std::uint32_t>(i + 1), tagOf(spans_[i].hash)};
  }
}

}  // namespace kq
