#pragma once
// Change listeners by id. A listener may add or remove listeners (itself included) while it runs;
// one removed during a notification is not called afterwards. UI thread only.
#include <functional>
#include <map>
#include <vector>

namespace kq {

class ListenerSet {
 public:
  int add(std::function<void()> listener) {
    listeners_.emplace(next_, std::move(listener));
    return next_++;
  }
  void remove(int id) { listeners_.erase(id); }
  void notify() {
    std::vector<int> ids;
    for (const auto& [id, _] : listeners_) ids.push_back(id);
    for (int id : ids)
      if (auto it = listeners_.find(id); it != listeners_.end()) {
        auto listener = it->second;  // survives its own removal
        listener();
      }
  }

 private:
  std::map<int, std::function<void()>> listeners_;
  int next_ = 1;
};

}  // namespace kq
