#pragma once
// The V3 client bootstrap document and the client contract document: the field checks of the
// bootstrap (each failure names the path of the failing check), the text and URL rules they use,
// and the reading of the answer's status and content type.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/foundation/enums/panel_enums.h"

namespace kq {

inline constexpr std::size_t kBootstrapMaxBytes = 65536;

// Not empty, at most 256 UTF-8 bytes, no white space, control or invisible character, no "\".
bool isValidAirportId(std::string_view id);
// Empty, longer than 2048 UTF-8 bytes, or holding white space, a control character, "@" or "\".
bool isUnsafeUrlText(std::string_view text);
// Usable URL text with scheme "https", a host, no user info, no query and no fragment.
bool isHttpsUrl(std::string_view text);
// An https URL whose path is empty or "/", as its origin: scheme, "://", host and a port unless it
// is the default one. None for anything else.
std::optional<std::string> normalizeHttpsOrigin(std::string_view text);

// The validated configuration object of a bootstrap document for the requested airport: the config
// object reduced to its known keys, with the checked lists and sections. Throws
// ClientBootstrapException: scopeMismatch, or schemaInvalid with the failing check's path.
nlohmann::ordered_json parseBootstrapDocument(const nlohmann::ordered_json& document, std::string_view airportId);

// The first part "application/json", and any "charset=" part exactly "charset=utf-8" (parts
// trimmed and lower-cased; other parameters ignored).
bool isJsonUtf8ContentType(std::string_view value);
// Failure kind and detail of a bootstrap answer whose status is not 200.
std::pair<ClientBootstrapFailure, std::optional<std::string>> bootstrapFailureForStatus(int status);

// The contract of a contract answer: the "data" object of an envelope whose code is 0, otherwise
// the object itself; none for anything but an object.
std::optional<nlohmann::ordered_json> contractFromAnswer(const nlohmann::ordered_json& answer);

}  // namespace kq
