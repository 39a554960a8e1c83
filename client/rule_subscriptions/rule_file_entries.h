#pragma once
// A rule file's entries in file order: the hosts back to back in one buffer, each entry a small
// fixed record of where its host is and its action. A 200,000-entry file is then a few large
// blocks, not as many strings, so parsing one allocates next to nothing per line.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "client/rule_subscriptions/rule_entry.h"

namespace kq {

class RuleFileEntries {
 public:
  RuleFileEntries() = default;
  RuleFileEntries(std::initializer_list<RuleEntry> entries);

  // Room for `count` entries whose hosts take `bytes` in all.
  void reserve(std::size_t count, std::size_t bytes);
  void add(std::string_view host, RuleEntryAction action);

  std::size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  std::string_view host(std::size_t i) const {
    return std::string_view(hosts_).substr(records_[i].offset, records_[i].length);
  }
  RuleEntryAction action(std::size_t i) const { return records_[i].action; }
  // A file's entries are all deliverable.
  RuleEntry operator[](std::size_t i) const { return RuleEntry(std::string(host(i)), action(i)); }
  // The entries as the store takes them.
  std::vector<RuleEntry> toEntries() const;

  // Yields each entry by value, so a loop over `const RuleEntry&` reads as over a vector.
  class const_iterator {
   public:
    const_iterator(const RuleFileEntries& entries, std::size_t at) : entries_(&entries), at_(at) {}
    RuleEntry operator*() const { return (*entries_)[at_]; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator==(const const_iterator& other) const { return at_ == other.at_; }

   private:
    const RuleFileEntries* entries_;
    std::size_t at_;
  };
  const_iterator begin() const { return {*this, 0}; }
  const_iterator end() const { return {*this, size()}; }

  bool operator==(const RuleFileEntries&) const = default;

 private:
  struct Record {
    std::uint32_t offset;
    std::uint32_t length;
    RuleEntryAction action;
    bool operator==(const Record&) const = default;
  };
  std::string hosts_;
  std::vector<Record> records_;
};

}  // namespace kq
