#pragma once
// The scope a client identity key belongs to, and where the key manager reads it: the airport and
// the session sides own these values, so they reach the key manager through this interface.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/async/serial_queue.h"
#include "client/foundation/enums/panel_enums.h"

namespace kq {

// Built afresh for every key operation; any of the five moving abandons the operation.
struct IdentityScope {
  std::string airportId;
  std::string deviceId;
  std::string accountOwner;  // empty before sign-in
  std::int64_t loginGeneration = 0;
  std::int64_t airportGeneration = 0;
  bool operator==(const IdentityScope&) const = default;
};

class IdentityScopeSource {
 public:
  using Read = std::function<QCoro::Task<std::optional<nlohmann::ordered_json>>()>;
  using Transform = std::function<std::optional<nlohmann::ordered_json>(std::optional<nlohmann::ordered_json>)>;
  using Write = std::function<QCoro::Task<void>(std::optional<nlohmann::ordered_json>)>;

  virtual ~IdentityScopeSource() = default;
  virtual std::optional<ClientBootstrapTransportMode> transportMode() const = 0;
  // The runtime airport id, else the build's default airport id.
  virtual std::string currentAirportId() const = 0;
  virtual std::int64_t airportGeneration() const = 0;
  virtual std::int64_t loginGeneration() const = 0;
  // The V3 API origin of the airport's bootstrap, none before one is known.
  virtual std::optional<std::string> trustedApiOrigin() const = 0;

  // One step of the session data's serial chain: with the login generation still `generation`,
  // write(transform(read())); a failed transform or write, or a generation that moved during the
  // write, puts the value read back and fails (the last with the session-changed error). The
  // session data cache replaces this chain with its own once the account side provides it.
  virtual QCoro::Task<void> runSerialized(std::int64_t generation, Read read, Transform transform, Write write);

 private:
  SerialQueue chain_;
};

}  // namespace kq
