#pragma once
// How a failure that ends a connect, a node switch or a disconnect reaches the user: one localized
// sentence per failure kind, then the diagnostic line support staff look up. Also the coarse class
// entry-attempt records carry and the texts around the TUN administrator prompt.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/foundation/classify/client_error_code.h"

namespace kq {

class AppLocalizations;

// The message of a classified failure (without the diagnostic-code label).
std::string connectionFailureKindMessage(const AppLocalizations& localizations, const ClientErrorCode& code);
// The message of the failure text's kind + " " + the localized diagnostic-code label with its code.
// The recent server clock skew (at most 30 minutes old) turns a REALITY rejection into a clock one.
std::string connectionFailureMessage(const AppLocalizations& localizations, std::string_view errorText);
// The same with the skew given.
std::string connectionFailureMessage(const AppLocalizations& localizations, std::string_view errorText,
                                     std::optional<long long> skewSeconds);

// Replaces a trailing English or Simplified Chinese inline code ("Diagnostic code: KQ-C104") by a
// line break and the diagnostic line of the error presented under traceId. When none is
// registered, or its code differs from the inline one, a new error is registered under traceId
// with the inline code (else the registered one's, else "KQ-C000") and the registered error's
// request id and origin (else a new local one).
std::string formatWithDiagnosticCode(const std::string& message, const std::string& traceId, bool isChinese);

// {stage, reason, scope}; written as {"stage", "reason", "scope"}.
struct ConnectFailureClass {
  std::string stage;
  std::string reason;
  std::string scope;  // "local" failures are not held against the entry endpoint
  nlohmann::ordered_json toJson() const;
  bool operator==(const ConnectFailureClass&) const = default;
};
ConnectFailureClass classifyConnectFailure(std::optional<std::string_view> errorText);

// The connection area's texts around the TUN administrator prompt (each then passed through
// formatWithDiagnosticCode); after a successful elevated start the text is left as it is.
enum class TunAdminNotice { adminRequired, elevationCancelled, restartFailed };
std::string_view tunAdminNoticeText(TunAdminNotice notice, bool chinese);

}  // namespace kq
