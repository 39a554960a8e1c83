#pragma once
// Which path one panel query takes: the V3 client query path or the V2 path, whether its answer
// goes through the native core's validator, and whether a failed V3 answer may be resent on V2.
// Decided once per attempt from the build's transport mode and the persisted provider selection.
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "client/foundation/enums/panel_enums.h"

namespace kq {

struct QueryRoute {
  std::string path;
  std::string fallbackPath;
  bool usesV3 = false;
  bool v2FallbackAllowed = false;

  static QueryRoute v2();
  static QueryRoute requiredV3();
  bool operator==(const QueryRoute&) const = default;
};

inline constexpr const char* kV3QueryPath = "/api/v3/client/query";
inline constexpr const char* kPreAuthQueryPath = "/api/v3/client/pre-auth/query";
inline constexpr const char* kV2QueryPath = "/api/v2/query";

// The only queries that may use the V3 query path.
bool isV3ReadAction(const std::string& action);
// The actions that need no session.
bool isPreAuthAction(const std::string& action);
// False only for a pre-auth action off the V3 path; such a query carries a null session token.
bool needsSessionToken(const std::string& action, const QueryRoute& route);

// Raises ProviderV3ContractIncompatibility when the query cannot be sent at all.
QueryRoute decideQueryRoute(const nlohmann::ordered_json* selection, const std::string& action,
                            const std::string& airportId, const std::optional<std::string>& installationId,
                            std::optional<ClientBootstrapTransportMode> mode);

}  // namespace kq
