#pragma once
// The outcome slot that the toolkit's awaitables share: nothing yet, a value (none for void), or
// an error.
#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

namespace kq::detail {

struct Unit {};

template <typename T>
class Outcome {
 public:
  using Value = std::conditional_t<std::is_void_v<T>, Unit, T>;

  bool ready() const { return !std::holds_alternative<std::monostate>(slot_); }
  bool failed() const { return std::holds_alternative<std::exception_ptr>(slot_); }
  const std::exception_ptr* error() const { return std::get_if<std::exception_ptr>(&slot_); }

  template <typename... Args>
  void setValue(Args&&... args) {
    slot_.template emplace<Value>(std::forward<Args>(args)...);
  }
  void setError(std::exception_ptr error) { slot_.template emplace<std::exception_ptr>(std::move(error)); }

  // The value (a copy) or the error rethrown; only once ready.
  T copy() const {
    if (auto* e = error()) std::rethrow_exception(*e);
    if constexpr (!std::is_void_v<T>) return std::get<Value>(slot_);
  }
  // The value moved out or the error rethrown; only once ready, and only once.
  T take() {
    if (auto* e = error()) std::rethrow_exception(*e);
    if constexpr (!std::is_void_v<T>) return std::move(std::get<Value>(slot_));
  }

 private:
  std::variant<std::monostate, Value, std::exception_ptr> slot_;
};

}  // namespace kq::detail
