/*
 * Builds the JSON sent about one order and reads back a payment address or an error's text.
 * payParams extends the object orderIdParams makes, so both carry the trade number under the same
 * key.
 */
#include "client/shop/order_requests.h"

#include "client/foundation/errors/account_exceptions.h"
#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/strings.h"

namespace kq {

using Json = nlohmann::ordered_json;

Json orderIdParams(const std::string& tradeNo) {
  Json p = Json::object();
  p["oid"] = tradeNo;
  return p;
}

Json payParams(const std::string& tradeNo, Json methodId) {
  Json p = orderIdParams(tradeNo);
  p["mid"] = std::move(methodId);
  return p;
}

std::string paymentUrlOf(const Json& data) {
  // An answer that is not an object, or lacks "url", becomes null here and takes the same throw as
  // a url of the wrong type.
  const Json url = data.is_object() && data.contains("url") ? data["url"] : Json();
  if (!url.is_string()) throw FormatException("plan.pay returned a non-string URL");
  return trimmed(url.get<std::string>());
}

std::string panelErrorMessage(std::exception_ptr error) {
  try {
    // The pointer must hold an exception: rethrowing a null one is undefined behaviour.
    std::rethrow_exception(error);
  } catch (const EncryptedHttpException& e) {
    return trimmed(e.message());
  } catch (const AuthApiException& e) {
    return trimmed(e.message());
  } catch (...) {
    return {};
  }
}

}  // namespace kq
