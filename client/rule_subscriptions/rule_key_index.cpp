/*
 * Sizes and fills an open-addressed table with linear probing. The slot count is a power of two,
 * so a mask picks the slot.
 */
#include "client/rule_subscriptions/rule_key_index.h"

namespace kq {

// Nine texts need 18 slots, so 16 doubles to 32.
std::size_t RuleKeyIndex::slotsFor(std::size_t count) {
  std::size_t slots = 16;
  while (slots < count * 2) slots *= 2;
  return slots;
}

void RuleKeyIndex::reserve(std::size_t count) {
  if (size_ == 0 && slotsFor(count) > slots_.size()) slots_.assign(slotsFor(count), Slot{});
}

std::size_t RuleKeyIndex::prepare(std::string_view text) const {
  const std::size_t hash = hashOf(text);
  if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
  return hash;
}

// Compares no texts and leaves size_ alone: rehash passes texts already told apart and counted.
void RuleKeyIndex::place(std::uint32_t id, std::size_t hash) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t slot = hash & mask;
  while (slots_[slot].id != 0) slot = (slot + 1) & mask;
  slots_[slot] = {id + 1, tagOf(hash)};
}

}  // namespace kq
