#pragma once
// Panel API: airport configuration errors, client bootstrap and mutations.
// Declaration order is the order of positions; wire texts are what the values are stored as.
#include "client/foundation/enums/enum_names.h"

namespace kq {

KQ_ENUM(AirportConfigError,
        fetchFailed, invalidAirportId, airportDisabled, networkError, transportModeInvalid);
KQ_WIRE_ENUM(ClientBootstrapTransportMode, (legacy, v3Required),
             "legacy", "v3-required");
KQ_ENUM(ClientBootstrapFailure,
        noTrustedOrigin, invalidScope, scopeMismatch, airportNotFound, airportInactive, requestRejected,
        redirectRefused, responseTooLarge, malformedBody, schemaInvalid, timeout, unavailable, transport);
KQ_ENUM(ProviderV3ResponseDecision, accept, fallbackV2);
KQ_ENUM(ClientMutationRoute, preAuth, session);
KQ_ENUM(ClientMutationEffect, effect, check);

// A terminal failure ends the bootstrap at once; the others let the next origin be tried.
constexpr bool isTerminal(ClientBootstrapFailure failure) {
  return failure != ClientBootstrapFailure::unavailable && failure != ClientBootstrapFailure::transport;
}

}  // namespace kq
