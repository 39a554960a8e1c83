#pragma once
// A value that tells its listeners about every change (the flags and lists that screens, banners
// and the tray follow). Setting the value it already holds notifies nobody. Listeners are called in
// subscription order on the caller's thread (the UI thread); a listener may drop its own or another
// subscription while being called. UI thread only.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

namespace kq {

// Ends a listener's subscription when dropped (or on reset()); may outlive the value.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      reset();
      cancel_ = std::exchange(other.cancel_, nullptr);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { reset(); }

  void reset() {
    if (auto cancel = std::exchange(cancel_, nullptr)) cancel();
  }
  explicit operator bool() const { return static_cast<bool>(cancel_); }

 private:
  std::function<void()> cancel_;
};

template <typename T>
class ObservableValue {
 public:
  using Listener = std::function<void(const T&)>;

  explicit ObservableValue(T initial = T{}) : value_(std::move(initial)) {}
  ObservableValue(const ObservableValue&) = delete;
  ObservableValue& operator=(const ObservableValue&) = delete;

  const T& value() const { return value_; }

  // Stores the value; listeners hear of it only when it differs from the one held.
  void set(T value) {
    if (value == value_) return;
    value_ = std::move(value);
    notify();
  }
  // Tells the listeners the current value again (a value published as an event).
  void publish() { notify(); }
  // Stores the value and tells the listeners also when it is the one held: an event stream, where
  // the same value twice is two events.
  void emit(T value) {
    value_ = std::move(value);
    notify();
  }

  [[nodiscard]] Subscription subscribe(Listener listener) {
    const std::uint64_t id = ++listeners_->lastId;
    listeners_->byId.emplace(id, std::move(listener));
    std::weak_ptr<Listeners> weak = listeners_;
    return Subscription([weak, id] {
      if (auto listeners = weak.lock()) listeners->byId.erase(id);
    });
  }
  std::size_t listenerCount() const { return listeners_->byId.size(); }

 private:
  struct Listeners {
    std::map<std::uint64_t, Listener> byId;
    std::uint64_t lastId = 0;
  };

  void notify() {
    if (listeners_->byId.empty()) return;  // no copy of a value nobody hears of (lists of thousands of rows)
    // Walk by id so a listener that unsubscribes others (or itself) is safe; a copy of the value
    // keeps it stable while listeners run even if one of them sets it again.
    const T current = value_;
    auto listeners = listeners_;
    for (std::uint64_t next = 0;;) {
      auto it = listeners->byId.upper_bound(next);
      if (it == listeners->byId.end()) break;
      next = it->first;
      Listener call = it->second;
      call(current);
    }
  }

  T value_;
  std::shared_ptr<Listeners> listeners_ = std::make_shared<Listeners>();
};

}  // namespace kq
