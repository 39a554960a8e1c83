#pragma once
// Every failure that is reported, presented or journalled is first reduced to an ErrorCategory: a
// snake-case type and an optional subkind. The application's own exception types are known through
// an ordered registry of 42 rules; the platform's failures through a fixed fallback chain.
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace kq {

class SocketException;

class ErrorCategory {
 public:
  ErrorCategory(std::string type, std::optional<std::string> subkind = std::nullopt)
      : type_(std::move(type)), subkind_(std::move(subkind)) {}

  // Never throws: a classification that fails gives "other" / "object".
  static ErrorCategory of(const std::exception_ptr& failure) noexcept;

  const std::string& type() const { return type_; }
  const std::optional<std::string>& subkind() const { return subkind_; }
  // The type, or type "/" subkind.
  std::string label() const { return subkind_ ? type_ + "/" + *subkind_ : type_; }
  bool operator==(const ErrorCategory&) const = default;

 private:
  std::string type_;
  std::optional<std::string> subkind_;
};

// The value trimmed and lower-cased, kept only when it matches ^[a-z0-9_]{1,48}$.
std::optional<std::string> categorySubkindText(std::string_view value);
// "errno_<c>" for 0..65535, "errno_other" otherwise; nothing without a code.
std::optional<std::string> errnoSubkind(std::optional<long long> code);
// The errno subkind of its OS error; without one "host_lookup" or "no_errno".
std::string socketErrorSubkind(const SocketException& failure);
// The channel code trimmed and lower-cased when the trimmed code matches ^[A-Za-z0-9_]{1,48}$.
std::optional<std::string> platformChannelSubkind(std::string_view code);

}  // namespace kq
