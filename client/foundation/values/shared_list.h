#pragma once
// A list immutable once built. Copies share the items, so a large list queued, persisted from a
// worker and handed between owners is never copied item by item; a worker may read it while the
// UI thread holds another copy. A changed list is a new list.
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <vector>

namespace kq {

template <typename T>
class SharedList {
 public:
  using value_type = T;
  using const_iterator = typename std::vector<T>::const_iterator;
  using iterator = const_iterator;

  SharedList() : items_(noItems()) {}
  SharedList(std::vector<T> items)  // NOLINT: a built list becomes a shared one
      : items_(items.empty() ? noItems() : std::make_shared<const std::vector<T>>(std::move(items))) {}
  SharedList(std::initializer_list<T> items) : SharedList(std::vector<T>(items)) {}

  const std::vector<T>& items() const { return *items_; }
  operator const std::vector<T>&() const { return *items_; }  // NOLINT: read where a vector is read
  const_iterator begin() const { return items_->begin(); }
  const_iterator end() const { return items_->end(); }
  std::size_t size() const { return items_->size(); }
  bool empty() const { return items_->empty(); }
  const T& operator[](std::size_t i) const { return (*items_)[i]; }

  // Whether both hold the very same items, not merely equal ones.
  bool sharesItemsWith(const SharedList& other) const { return items_ == other.items_; }

  friend bool operator==(const SharedList& a, const SharedList& b) { return a.items_ == b.items_ || *a.items_ == *b.items_; }
  friend bool operator==(const SharedList& a, const std::vector<T>& b) { return *a.items_ == b; }

 private:
  static const std::shared_ptr<const std::vector<T>>& noItems() {
    static const auto kEmpty = std::make_shared<const std::vector<T>>();
    return kEmpty;
  }

  std::shared_ptr<const std::vector<T>> items_;
};

}  // namespace kq
