#pragma once
// The JSON exchanged with the native core for one REALITY attempt: the request it is handed and
// the reading of its reply. Pure functions; the call itself belongs to the core binding.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/net/api_transport_document.h"
#include "client/net/http_uri.h"

namespace kq {

// Bodies are carried up to 16 MiB either way.
inline constexpr std::size_t kRealityBodyLimit = 16 * 1024 * 1024;
// The longest base64 text of a body within the limit.
inline constexpr std::size_t kRealityBodyBase64Limit = 22369624;
// What the transport-config fetch lets the core bring back.
inline constexpr std::size_t kTransportConfigBodyLimit = 100000;

struct RealityRequestInput {
  const ApiTransportEntry& entry;
  const std::vector<std::string>& addresses;
  const HttpUri& url;
  const std::string& scope;
  const std::string& method;
  const std::vector<std::pair<std::string, std::string>>& headers;  // HttpHeaders
  const std::string& body;
  std::chrono::microseconds remaining;         // of the whole call
  std::chrono::microseconds attemptRemaining;  // of this attempt's connect budget
  std::int64_t deadlineUnixMs = 0;
  bool transportConfigFetch = false;
};

// The request object with the body bytes (binary) under "body" right after "headers"; the core
// call replaces it with "body_base64" at the end.
nlohmann::ordered_json buildRealityRequest(const RealityRequestInput& input);

// The JSON text the core receives: "body" taken out and appended as "body_base64". None when the
// body is over the limit, which the caller answers for the core.
std::optional<std::string> realityRequestText(nlohmann::ordered_json request);
// The answer given in place of the core's for a body over the limit.
nlohmann::ordered_json realityBodyLimitReply();

// The core's reply text as an object; a "response" object's "body_base64" becomes the bytes
// (binary) under "body". Throws FormatException on text that is not a JSON object, "Invalid API
// response body" for a body text that is not base64 within the length, "API response body exceeds
// limit" beyond 16 MiB.
nlohmann::ordered_json parseRealityReply(std::string_view text);

}  // namespace kq
