/*
 * Builds one CoreSubscriptionInfo from two reads made one after the other: the user data first,
 * then the subscription document. Both are awaited before the account numbers are converted, so a
 * malformed number fails the call only after the second read has run. The field helpers decide
 * which raw JSON counts as missing, and isActive judges the resulting expiry against the clock its
 * caller supplies.
 */
#include "client/panel/vantel_v2_core_api.h"

#include <chrono>
#include <exception>

#include "client/foundation/async/clock.h"
#include "client/foundation/classify/request_ids.h"
#include "client/foundation/errors/account_exceptions.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/values/value_readers.h"
#include "client/routing/proxy_config.h"

namespace kq {
namespace {

using nlohmann::ordered_json;

// A number truncated to an integer; absent or null gives none; another type fails the read.
std::optional<std::int64_t> numberField(const ordered_json& data, std::initializer_list<std::string_view> keys) {
  // The first non-null key decides: a wrong type there throws even if a later key holds a good
  // number, and a number that toIntOrNull cannot convert gives 0 instead of moving on.
  for (const auto key : keys) {
    const ordered_json& value = valueAt(data, key);
    if (value.is_null()) continue;
    if (!value.is_number()) throw FormatException("type error: \"" + std::string(key) + "\" is not a number");
    return toIntOrNull(value).value_or(0);
  }
  return std::nullopt;
}

// A text trimmed and kept when not empty; any other value as its JSON text.
std::optional<std::string> toJsonString(const ordered_json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) {
    const auto text = trimBlank(value.get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    return std::string(text);
  }
  // dump() throws on strings that are not valid UTF-8; such a value then counts as missing.
  try {
    return value.dump();
  } catch (const ordered_json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

bool CoreSubscriptionInfo::isActive(const Clock& clock) const {
  if (expires == 0) return true;
  const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
  return nowMs < expires * 1000;
}

VantelV2CoreApi::VantelV2CoreApi(CoreSubscriptionAuthApi authApi) : authApi_(std::move(authApi)) {}

QCoro::Task<CoreSubscriptionInfo> VantelV2CoreApi::fetchSubscription() {
  ordered_json data;
  std::exception_ptr panelFailure;
  try {
    data = co_await authApi_.loadUserInfoShared();
  } catch (const EncryptedHttpException& e) {
    // The trace id is read from the exception being handled, so it has to be copied to the new
    // failure inside this handler.
    panelFailure = std::make_exception_ptr(AuthApiException::fromHttpError(e));
    if (auto traceId = attachedTraceId(std::current_exception())) attachTraceIdToError(panelFailure, *traceId);
  }
  if (panelFailure) std::rethrow_exception(panelFailure);

  CoreSubscriptionInfo info;
  // The fields are filled in order, so when a later step throws, the documents already stored in
  // info stay.
  try {
    const ordered_json sub = co_await authApi_.loadSubscriptionShared();
    info.kelvoraConfig = toJsonString(firstNonNull(sub, {"kelvora", "kelvora_config", "kelvora_config_json"}));
    info.h2Profiles = normalizeH2Profiles(firstNonNull(sub, {"h2_profiles", "h2Profiles"}));
    info.tlsClientHelloSpecs =
        normalizeTlsClientHelloSpecs(firstNonNull(sub, {"tls_clienthello_specs", "tlsClientHelloSpecs"}));
    const ordered_json& generation = valueAt(sub, "entitlement_generation");
    if (generation.is_number_integer() && generation.get<std::int64_t>() >= 0)
      info.entitlementGeneration = generation.get<std::int64_t>();
  } catch (...) {
    info.entitlementGeneration.reset();
    appLog("[VantelV2CoreApi] Optional subscription metadata fetch failed: " + errorText(std::current_exception()));
  }

  // Outside the try block above, so a FormatException from these fields reaches the caller.
  info.planId = numberField(data, {"plan_id"}).value_or(0);
  info.expires = numberField(data, {"expires", "expired_at"}).value_or(0);
  info.upload = numberField(data, {"upload", "u"}).value_or(0);
  info.download = numberField(data, {"download", "d"}).value_or(0);
  info.total = numberField(data, {"total", "transfer_enable"}).value_or(0);
  info.email = toStringOrNull(valueAt(data, "email")).value_or("");
  info.plan = toStringOrNull(firstNonNull(data, {"plan", "plan_name"}));
  co_return info;
}

}  // namespace kq
