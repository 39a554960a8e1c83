#pragma once
// The ids of a run of texts, for parsers that take each text once out of a large file. The index
// holds only the ids the caller gave beside a share of each hash; the caller keeps the texts where
// it has them anyway and tells the index how to read one back, so adding a text copies nothing.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

namespace kq {

class RuleKeyIndex {
 public:
  // Room for `count` texts without growing; only an empty index takes it (growth once texts are in
  // reads them back, which insert does).
  void reserve(std::size_t count);
  // The text's hash, with its slot fetched ahead: a caller that has other work before the insert
  // hides the memory wait behind it.
  std::size_t prepare(std::string_view text) const;
  // The id the text was first added with, or `id` (below UINT32_MAX) for a new text, and whether
  // it is new; `hash` is what prepare gave for it. `textOf(id)` reads back the text of an id added
  // before: the caller keeps a new id's text readable from the moment the insert returns.
  template <typename TextOf>
  std::pair<std::uint32_t, bool> insert(std::string_view text, std::size_t hash, std::uint32_t id, const TextOf& textOf);
  std::size_t size() const { return size_; }

 private:
  // The id + 1 (0 for an empty slot) beside the high half of its text's hash, so most probes
  // settle without reading the text.
  struct Slot {
    std::uint32_t id = 0;
    std::uint32_t tag = 0;
  };
  static std::uint32_t tagOf(std::size_t hash) { return static_cast<std::uint32_t>(static_cast<std::uint64_t>(hash) >> 32); }
  static std::size_t hashOf(std::string_view text) { return std::hash<std::string_view>{}(text); }
  static std::size_t slotsFor(std::size_t count);
  // Placement needs the whole hash, which only the texts keep: growth reads them back.
  template <typename TextOf>
  void rehash(std::size_t slotCount, const TextOf& textOf);
  void place(std::uint32_t id, std::size_t hash);

  std::size_t size_ = 0;
  // A power of two of them, at most half in use.
  std::vector<Slot> slots_;
};

template <typename TextOf>
std::pair<std::uint32_t, bool> RuleKeyIndex::insert(std::string_view text, std::size_t hash, std::uint32_t id,
                                                    const TextOf& textOf) {
  if ((size_ + 1) * 2 > slots_.size()) rehash(slotsFor(size_ + 1), textOf);
  const std::size_t mask = slots_.size() - 1;
  const std::uint32_t tag = tagOf(hash);
  for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const Slot held = slots_[slot];
    if (held.id == 0) {
      slots_[slot] = {id + 1, tag};
      ++size_;
      return {id, true};
    }
    if (held.tag == tag && textOf(held.id - 1) == text) return {held.id - 1, false};
  }
}

template <typename TextOf>
void RuleKeyIndex::rehash(std::size_t slotCount, const TextOf& textOf) {
  std::vector<Slot> held = std::move(slots_);
  slots_.assign(slotCount, Slot{});
  for (const Slot& slot : held)
    if (slot.id != 0) place(slot.id - 1, hashOf(textOf(slot.id - 1)));
}

}  // namespace kq
