#pragma once
// The first-seen positions of a run of keys, for parsers that take each key once out of a large
// file: the keys are kept back to back in one buffer and the table holds positions, so adding a
// key allocates nothing but the occasional growth.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kq {

class RuleKeyIndex {
 public:
  // Room for `count` keys of `bytes` in all without growing the table or the buffer.
  void reserve(std::size_t count, std::size_t bytes = 0);
  // The key's hash, with its slot fetched ahead: a caller that has other work before the insert
  // hides the memory wait behind it.
  std::size_t prepare(std::string_view key) const;
  // The key's position (keys are numbered in the order they were first added) and whether it is new;
  // `hash` is what prepare gave for the key.
  std::pair<std::size_t, bool> insert(std::string_view key, std::size_t hash);
  std::pair<std::size_t, bool> insert(std::string_view key) { return insert(key, prepare(key)); }
  std::size_t size() const { return spans_.size(); }

 private:
  struct Span {
    std::size_t offset;
    std::size_t length;
    std::size_t hash;
  };
  // The key's position + 1 (0 for an empty slot) beside the high half of its hash, so most probes
  // settle without reading the key.
  struct Slot {
    std::uint32_t position = 0;
    std::uint32_t tag = 0;
  };

  std::string_view keyAt(const Span& span) const { return std::string_view(chars_).substr(span.offset, span.length); }
  void rehash(std::size_t slotCount);

  std::string chars_;
  std::vector<Span> spans_;
  // A power of two of them.
  std::vector<Slot> slots_;
};

}  // namespace kq
