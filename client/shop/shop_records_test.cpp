/*
 * Feeds loosely typed panel JSON and payment addresses to the shop's parsers and checks what comes
 * out. Two policies run through the cases: display data such as orders, amounts and checkout
 * results falls back to a default, while a payment method id or address that does not qualify is
 * refused. Lists drop the entries they cannot use and keep the rest. The tests share no state and
 * need no order.
 */
#include <gtest/gtest.h>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/shop/checkout_result.h"
#include "client/shop/order_record.h"
#include "client/shop/payment_method.h"
#include "client/shop/payment_url.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

TEST(OrderRecordTest, NamesAndStatusWordsNormalise) {
  const OrderRecord r = parseOrderRecord(Json{{"tradeNo", "A1"}, {"totalAmount", 1999}, {"status", "paid"}});
  EXPECT_EQ(r["trade_no"], "A1");
  EXPECT_EQ(r["total_amount"], 1999);
  EXPECT_EQ(r["status"], 3);
  // Only three fields went in; the record is filled up to its full set of nine, so readers find
  // each key present.
  EXPECT_EQ(r.size(), 9u);
  EXPECT_EQ(r.begin().key(), "trade_no");
  // A null counts as missing, so the next name for the same field is tried; the number stays a
  // number.
  EXPECT_EQ(parseOrderRecord(Json{{"trade_no", nullptr}, {"oid", 42}})["trade_no"], 42);
  EXPECT_EQ(parseOrderRecord(Json::object())["trade_no"], "");
  EXPECT_EQ(parseOrderRecord(Json::object())["total_amount"], 0);
  EXPECT_EQ(parseOrderRecord(Json{{"created_at", nullptr}, {"createdAt", 17}})["created_at"], 17);

  // Words are trimmed and matched in any case, and "4" reads like 4. Whatever is not recognised
  // gets 2, the code of a cancelled order, so an odd status reads neither as pending (0) nor as
  // completed (3). A double is not recognised even when whole: 1.0 gives 2, not 1.
  const std::vector<std::pair<Json, int>> statuses = {
      {" Canceled ", 2}, {"REFUNDED", 2}, {"Success", 3}, {"4", 4}, {7, 2}, {-1, 2}, {1.0, 2},
      {"weird", 2},      {nullptr, 2},    {0, 0},         {"processing", 1}, {"discounted", 4}};
  for (const auto& [status, code] : statuses)
    EXPECT_EQ(parseOrderRecord(Json{{"status", status}})["status"], code) << status.dump();
  EXPECT_EQ(parseOrderRecord(Json{{"status", 1.0}})["status"], 2);

  const Json plan{{"name", "Pro"}, {"id", 3}};
  EXPECT_EQ(parseOrderRecord(Json{{"plan", plan}})["plan"], plan);
  EXPECT_TRUE(parseOrderRecord(Json{{"plan", "Pro"}})["plan"].is_null());
  // A plan that is not an object is discarded, and plan_name then supplies a small object in its
  // place.
  EXPECT_EQ(parseOrderRecord(Json{{"plan", "Pro"}, {"plan_name", "Basic"}})["plan"], (Json{{"name", "Basic"}}));
}

TEST(OrderRecordTest, AmountsReadAndShowInCents) {
  // Amounts are cents: 1999 shows as 19.99 and "1e2", being 100, as 1.00. Negative, non-finite and
  // unparsable values show as "--", so that they cannot be mistaken for a free order's 0.00.
  const std::vector<std::pair<Json, std::string>> cases = {
      {1999, "19.99"}, {" 250 ", "2.50"}, {"500", "5.00"}, {0, "0.00"}, {"x", "--"}, {-1, "--"},
      {nullptr, "--"}, {"inf", "--"},     {"1e2", "1.00"}, {"+3", "0.03"}, {"12,5", "--"}, {"", "--"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(formatOrderAmount(value), text) << value.dump();
  // As doubles, 0.1 + 0.2 and 0.3 differ in the last bits; rounding makes them compare equal.
  EXPECT_EQ(wholeCents(0.1 + 0.2), wholeCents(0.3));
}

TEST(OrderRecordTest, ListsAndDetails) {
  EXPECT_EQ(readOrderList(Json{{"items", Json::array({1, Json{{"status", 0}}, "x"})}}).size(), 1u);
  EXPECT_TRUE(readOrderList(Json{{"items", "none"}}).empty());
  EXPECT_EQ(readOrderDetail(Json{{"order", Json{{"status", 3}}}})["status"], 3);
  // Without an "order" key the object itself is taken as the order; with one that is not an
  // object, reading fails, unlike the lists above.
  EXPECT_EQ(readOrderDetail(Json{{"status", "paid"}})["status"], 3);
  EXPECT_THROW(readOrderDetail(Json{{"order", "x"}}), FormatException);
}

TEST(PaymentMethodTest, IdsThatAreAcceptedAndRefused) {
  // The large number is 2^53, one past the range in which a double tells each integer from its
  // neighbours.
  for (const Json& bad : {Json(-1), Json("-1"), Json(1.5), Json(std::string(129, 'a')), Json("a\tb"), Json(true),
                          Json(9007199254740992LL), Json(nullptr), Json(" ")})
    EXPECT_FALSE(tryParsePaymentMethod(Json{{"id", bad}})) << bad.dump();
  EXPECT_EQ(PaymentMethod::fromJson(Json{{"id", 7.0}}).idJson(), 7);
  // A string id is trimmed but stays a string, since the panel's own id type has to survive the
  // round trip.
  EXPECT_EQ(PaymentMethod::fromJson(Json{{"id", " 42 "}}).idJson(), "42");
  EXPECT_EQ(PaymentMethod::fromJson(Json{{"id", 3}}).name, "");
  const auto m = PaymentMethod::fromJson(Json{{"id", 1}, {"name", " Card "}, {"icon", " "}});
  EXPECT_EQ(m.name, "Card");
  EXPECT_FALSE(m.icon);
  EXPECT_EQ(readPaymentMethods(paymentMethodItems(Json{{"items", Json::array({Json{{"id", 1}}, 5, Json{{"id", -1}}})}})).size(), 1u);
  EXPECT_TRUE(paymentMethodItems(Json{{"items", nullptr}}).empty());
}

TEST(CheckoutResultTest, FieldsReadLooselyAndNeverFail) {
  const auto r = CheckoutResult::fromJson(Json{{"oid", " o1 "}, {"paid", "TRUE"}, {"need_recharge", 1},
                                               {"full_price", "12.50"}, {"balance", 3}, {"recharge_amount", "x"},
                                               {"methods", Json::array({Json{{"id", 1}}, 2})}});
  EXPECT_EQ(r.oid, "o1");
  EXPECT_TRUE(r.paid);
  EXPECT_TRUE(r.needRecharge);
  EXPECT_EQ(r.fullPrice, 12.5);
  EXPECT_EQ(r.balance, 3.0);
  EXPECT_FALSE(r.rechargeAmount);
  EXPECT_EQ(r.methods.size(), 1u);
  // An overlong id becomes empty rather than being cut, as a shortened id would name a different
  // order.
  EXPECT_EQ(CheckoutResult::fromJson(Json{{"oid", std::string(513, 'o')}}).oid, "");
  EXPECT_EQ(CheckoutResult::fromJson(Json{{"oid", 5}}).oid, "");
  EXPECT_FALSE(CheckoutResult::fromJson(Json{{"paid", "yes"}}).paid);
  EXPECT_FALSE(CheckoutResult::fromJson(Json{{"balance", -1}}).balance);
  EXPECT_FALSE(CheckoutResult::fromJson(Json::array()).paid);
}

TEST(PaymentUrlTest, OnlyHttpsPagesOffThisMachineOpen) {
  // Outer spaces and the scheme's case are forgiven; user info, an empty host, loopback and
  // private addresses are not. The last two cases bracket the length limit: the prefix has 20
  // characters, so 4100 in all is refused and 4020 accepted.
  const std::vector<std::pair<std::string, bool>> cases = {
      {" https://pay.example/pay/t ", true},
      {"HTTPS://pay.example/p", true},
      {"http://pay.example/p", false},
      {"https://user@pay.example/p", false},
      {"https://user:pw@pay.example/p", false},
      {"https:///p", false},
      {"ftp://pay.example", false},
      {"https://localhost/p", false},
      {"https://127.0.0.1:8443/p", false},
      {"https://[::1]/p", false},
      {"https://192.168.1.2/p", false},
      {"", false},
      {"https://pay.example/" + std::string(4080, 'a'), false},
      {"https://pay.example/" + std::string(4000, 'a'), true},
  };
  for (const auto& [address, ok] : cases) EXPECT_EQ(parsePaymentUrl(address).has_value(), ok) << address.substr(0, 60);
}

}  // namespace
}  // namespace kq
