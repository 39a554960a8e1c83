#pragma once
// One summary of the signed-in user's subscription for the parts that drive the native core: the
// account's plan and traffic figures ("user.info", required) and the core tuning documents shipped
// in the subscription document ("user.sub", optional: its failure never hides the account figures).
// UI thread only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

namespace kq {

class Clock;

struct CoreSubscriptionInfo {
  std::int64_t planId = 0;
  std::int64_t expires = 0;  // Unix seconds; 0 never expires
  std::int64_t upload = 0;
  std::int64_t download = 0;
  std::int64_t total = 0;
  std::string email;
  std::optional<std::string> plan;
  std::optional<std::string> kelvoraConfig;        // JSON text
  std::optional<std::string> h2Profiles;           // JSON text
  std::optional<std::string> tlsClientHelloSpecs;  // JSON text
  std::optional<std::int64_t> entitlementGeneration;

  bool isActive(const Clock& clock) const;
  bool operator==(const CoreSubscriptionInfo&) const = default;
};

// The account API's shared reads of the current login generation (one flight per generation).
struct CoreSubscriptionAuthApi {
  std::function<QCoro::Task<nlohmann::ordered_json>()> loadUserInfoShared;
  std::function<QCoro::Task<nlohmann::ordered_json>()> loadSubscriptionShared;
};

class VantelV2CoreApi {
 public:
  explicit VantelV2CoreApi(CoreSubscriptionAuthApi authApi);

  // A panel failure of the user data read comes out as AuthApiException; other failures of that
  // read pass unchanged; failures of the subscription read never come out.
  QCoro::Task<CoreSubscriptionInfo> fetchSubscription();

 private:
  CoreSubscriptionAuthApi authApi_;
};

}  // namespace kq
