#pragma once
// The answer of "plan.order": the order id, whether it is paid already, the figures the panel
// gives for paying it (currency units) and the payment methods it offers for it.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kq {

struct CheckoutResult {
  std::string oid;
  bool paid = false;
  bool needRecharge = false;
  std::optional<double> rechargeAmount, fullPrice, balance;
  std::vector<nlohmann::ordered_json> methods;

  // Never fails: what does not read is empty, false or none.
  static CheckoutResult fromJson(const nlohmann::ordered_json& data);
};

// True for true, a number equal to 1, and the texts "true" and "1" (trimmed, any case).
bool looseTrue(const nlohmann::ordered_json& value);
// A number, or a text holding one, that is finite and not negative.
std::optional<double> parseAmount(const nlohmann::ordered_json& value);

}  // namespace kq
