#pragma once
// What the classifiers see of a failure: the thrown exception object (when it is one), a thrown
// text, or anything else; and its text form, plain and lower-cased (ASCII), computed once.
#include <exception>
#include <string>
#include <typeinfo>

namespace kq {

class FailureRef {
 public:
  explicit FailureRef(std::exception_ptr failure) noexcept;

  const std::exception_ptr& ptr() const { return ptr_; }
  const std::exception* exception() const { return ex_; }
  bool isThrownText() const { return thrownText_; }
  const std::string& text() const { return text_; }
  const std::string& lower() const { return lower_; }

  // A failure of type T or derived from it.
  template <typename T>
  const T* as() const {
    return ex_ ? dynamic_cast<const T*>(ex_) : nullptr;
  }
  // A failure of exactly type T.
  template <typename T>
  const T* exactly() const {
    return ex_ && typeid(*ex_) == typeid(T) ? static_cast<const T*>(ex_) : nullptr;
  }

 private:
  std::exception_ptr ptr_;  // keeps the object that ex_ points into alive
  const std::exception* ex_ = nullptr;
  bool thrownText_ = false;
  std::string text_;
  std::string lower_;
};

}  // namespace kq
