#pragma once
// The client identity key's scope as the panel API sees it: the airport service's airport id,
// generation and trusted origin, and the session's login generation.
#include "client/panel/airport_service.h"
#include "client/panel/panel_session.h"
#include "client/secure_storage/identity_scope.h"

namespace kq {

class PanelIdentityScope : public IdentityScopeSource {
 public:
  PanelIdentityScope(AirportService& airport, PanelSession& session) : airport_(airport), session_(session) {}
  std::optional<ClientBootstrapTransportMode> transportMode() const override { return airport_.transportMode(); }
  std::string currentAirportId() const override { return airport_.airportId(); }
  std::int64_t airportGeneration() const override { return airport_.configGeneration(); }
  std::int64_t loginGeneration() const override { return session_.loginGeneration(); }
  std::optional<std::string> trustedApiOrigin() const override { return airport_.trustedApiOrigin(); }

 private:
  AirportService& airport_;
  PanelSession& session_;
};

}  // namespace kq
