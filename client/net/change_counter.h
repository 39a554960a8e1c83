#pragma once
// A counter that announces every bump to its listeners: the connection manager watches the relay
// and API domain lists through it to rebuild its bypass routes. UI thread only.
#include <cstdint>
#include <functional>
#include <map>

namespace kq {

class ChangeCounter {
 public:
  using Listener = std::function<void(std::int64_t value)>;

  std::int64_t value() const { return value_; }
  void bump() {
    ++value_;
    // A copy: a listener may remove itself or others.
    const auto listeners = listeners_;
    for (const auto& [id, listener] : listeners) listener(value_);
  }
  // Listening does not change the count, so observers holding a const counter may listen.
  int addListener(Listener listener) const {
    listeners_.emplace(++nextId_, std::move(listener));
    return nextId_;
  }
  void removeListener(int id) const { listeners_.erase(id); }

 private:
  std::int64_t value_ = 0;
  mutable int nextId_ = 0;
  mutable std::map<int, Listener> listeners_;
};

}  // namespace kq
