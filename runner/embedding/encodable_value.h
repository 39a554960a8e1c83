#pragma once
// The values the method channels carry. int32, int64 and float64 stay distinct so a receiver can
// tell an integer from a floating-point number exactly as the sender meant it.
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace kq {

class EncodableValue;
using EncodableList = std::vector<EncodableValue>;
using EncodableMap = std::map<EncodableValue, EncodableValue>;
using EncodableBytes = std::vector<std::uint8_t>;

class EncodableValue {
 public:
  using Variant = std::variant<std::monostate, bool, std::int32_t, std::int64_t, double, std::string, EncodableBytes,
                               EncodableList, EncodableMap>;

  EncodableValue() = default;
  EncodableValue(bool v) : value_(v) {}
  EncodableValue(std::int32_t v) : value_(v) {}
  EncodableValue(std::int64_t v) : value_(v) {}
  EncodableValue(double v) : value_(v) {}
  EncodableValue(std::string v) : value_(std::move(v)) {}
  EncodableValue(const char* v) : value_(std::string(v)) {}
  EncodableValue(EncodableBytes v) : value_(std::move(v)) {}
  EncodableValue(EncodableList v) : value_(std::move(v)) {}
  EncodableValue(EncodableMap v) : value_(std::move(v)) {}

  bool isNull() const { return std::holds_alternative<std::monostate>(value_); }
  std::size_t index() const { return value_.index(); }
  template <typename T>
  const T* getIf() const {
    return std::get_if<T>(&value_);
  }
  const Variant& variant() const { return value_; }

 private:
  Variant value_;
};

// Total order for map keys: by type first, then by value (NaN sorts after every other float64).
bool operator<(const EncodableValue& a, const EncodableValue& b);
// Equality; NaN equals NaN so decoded values compare equal to what was sent.
bool operator==(const EncodableValue& a, const EncodableValue& b);

}  // namespace kq
