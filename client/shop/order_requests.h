#pragma once
// What the checkout and the order history send about one order and read back: the parameters of
// "order.detail", "order.cancel" and "plan.pay", the payment address of a "plan.pay" answer and
// the message a failed panel request carries.
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

namespace kq {

// {"oid": trade number}
nlohmann::ordered_json orderIdParams(const std::string& tradeNo);
// {"oid", "mid"}: the method id as the panel gave it (-1 for the balance).
nlohmann::ordered_json payParams(const std::string& tradeNo, nlohmann::ordered_json methodId);
// The trimmed "url" of a "plan.pay" answer; FormatException "plan.pay returned a non-string URL"
// when it is not a text.
std::string paymentUrlOf(const nlohmann::ordered_json& data);
// The trimmed message of a panel or account error; "" for any other failure.
std::string panelErrorMessage(std::exception_ptr error);

}  // namespace kq
