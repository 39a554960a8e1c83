#pragma once
// The V3 client bootstrap: an unauthenticated GET of the airport's configuration from the first
// trusted origin that serves it, within 20 s overall and 8 s per origin, and the client contract
// from the origin that served it. One client is built per use.
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/net/address_hint_http_client.h"
#include "client/panel/airport_config.h"

namespace kq {

class AirportService;
class Clock;

struct BootstrapResult {
  AirportConfig config;
  std::string origin;
};

// What a bootstrap client is built from: the candidate origins (the built-in default API endpoint,
// then the default base URLs) and a fresh HTTP client per request.
struct BootstrapTransport {
  std::vector<std::string> candidateOrigins;
  AddressHintHttpClientFactory httpClients;
};

class BootstrapClient {
 public:
  static constexpr std::chrono::milliseconds kTotalBudget{20000};
  static constexpr std::chrono::milliseconds kAttemptCap{8000};
  static constexpr std::size_t kMaxCandidates = 64;

  BootstrapClient(const BootstrapTransport& transport, Clock& clock);
  // Throws AirportBootstrapUnsupportedException (transportModeInvalid, "transport_mode") when the
  // service has no transport mode.
  static BootstrapClient forService(const AirportService& service);

  // The first 64 candidates as https origins; others skipped, duplicates dropped, order kept.
  static std::vector<std::string> trustedOriginsOf(const std::vector<std::string>& candidates);
  const std::vector<std::string>& trustedOrigins() const { return trustedOrigins_; }
  bool isTrustedOrigin(const std::string& origin) const;

  // The validated configuration and the origin that served it; throws ClientBootstrapException.
  QCoro::Task<BootstrapResult> fetch(std::string airportId);
  // Never fails for a bootstrap or network reason: none instead.
  QCoro::Task<std::optional<nlohmann::ordered_json>> fetchContract(std::string origin, std::string airportId);

 private:
  QCoro::Task<BootstrapResult> fetchFromOrigin(std::string origin, std::string airportId,
                                               std::chrono::milliseconds timeout);

  std::vector<std::string> trustedOrigins_;
  AddressHintHttpClientFactory httpClients_;
  Clock& clock_;
};

// "cert" for a certificate failure, otherwise its network kind (dns, refused, reset, tls, timeout
// or other); then "/" and its error category label.
std::string transportFailureDetail(const std::exception_ptr& failure);

}  // namespace kq
