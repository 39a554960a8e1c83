#pragma once
// Base of the application's own exception types. Every type has a fixed text form (toString),
// which is also what what() returns.
#include <chrono>
#include <exception>
#include <string>

namespace kq {

class AppException : public std::exception {
 public:
  explicit AppException(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }
  virtual std::string toString() const { return text_; }

 private:
  std::string text_;
};

// A bounded wait ran out; the work behind it may still be running.
class TimeoutException : public AppException {
 public:
  explicit TimeoutException(std::chrono::milliseconds after, const std::string& message = "Future not completed")
      : AppException("TimeoutException after " + std::to_string(after.count()) + "ms: " + message), after_(after) {}
  std::chrono::milliseconds after() const { return after_; }

 private:
  std::chrono::milliseconds after_;
};

}  // namespace kq
