#pragma once
// One list of rule texts, immutable once built. Copies share the texts, so a record copied with a
// new stamp, handed to the core snapshot or kept by several owners never copies a large list.
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace kq {

class RuleTextList {
 public:
  using value_type = std::string;
  using const_iterator = std::vector<std::string>::const_iterator;
  using iterator = const_iterator;

  RuleTextList() : texts_(noTexts()) {}
  RuleTextList(std::vector<std::string> texts)  // NOLINT: a built list becomes a rule list
      : texts_(texts.empty() ? noTexts() : std::make_shared<const std::vector<std::string>>(std::move(texts))) {}
  RuleTextList(std::initializer_list<std::string> texts) : RuleTextList(std::vector<std::string>(texts)) {}

  const std::vector<std::string>& texts() const { return *texts_; }
  operator const std::vector<std::string>&() const { return *texts_; }  // NOLINT: read where a list is read
  const_iterator begin() const { return texts_->begin(); }
  const_iterator end() const { return texts_->end(); }
  std::size_t size() const { return texts_->size(); }
  bool empty() const { return texts_->empty(); }
  const std::string& operator[](std::size_t i) const { return (*texts_)[i]; }

  // Whether both hold the very same texts object, not merely equal texts.
  bool sharesTextsWith(const RuleTextList& other) const { return texts_ == other.texts_; }

  friend bool operator==(const RuleTextList& a, const RuleTextList& b) {
    return a.texts_ == b.texts_ || *a.texts_ == *b.texts_;
  }
  friend bool operator==(const RuleTextList& a, const std::vector<std::string>& b) { return *a.texts_ == b; }

 private:
  static const std::shared_ptr<const std::vector<std::string>>& noTexts() {
    static const auto kEmpty = std::make_shared<const std::vector<std::string>>();
    return kEmpty;
  }

  std::shared_ptr<const std::vector<std::string>> texts_;
};

}  // namespace kq
