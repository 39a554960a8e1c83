#pragma once
// A payment method of the panel: its id as the panel gave it (an integer or a text, never -1,
// which stands for the balance), its name and its icon's address.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace kq {

struct PaymentMethod {
  std::variant<std::int64_t, std::string> id;
  std::string name;
  std::optional<std::string> icon;
  bool operator==(const PaymentMethod&) const = default;

  // FormatException "invalid payment method id" for an id that is not accepted.
  static PaymentMethod fromJson(const nlohmann::ordered_json& map);
  // The id as it goes back to the panel: an integer stays an integer, a text a text.
  nlohmann::ordered_json idJson() const;
};

// None for a map whose method does not read.
std::optional<PaymentMethod> tryParsePaymentMethod(const nlohmann::ordered_json& map);
// The methods of a list of maps, unreadable ones dropped, in order.
std::vector<PaymentMethod> readPaymentMethods(const std::vector<nlohmann::ordered_json>& items);
// "items" of a "pay.methods" answer: its map elements, in order; none when it is not a list.
std::vector<nlohmann::ordered_json> paymentMethodItems(const nlohmann::ordered_json& data);

}  // namespace kq
