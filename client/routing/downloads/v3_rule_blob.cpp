/*
 * Supplies the checks and the URL that a V3 blob request is built from. It keeps no state:
 * airport, generations and clock are read through the RuleBlobApi at each call, so a caller
 * captures the generations and the start time once and can repeat checkScope and remainingBudget
 * as the request goes on. A spent budget throws TimeoutException, the other refusals
 * HttpException.
 */
#include "client/routing/downloads/v3_rule_blob.h"

#include "client/account/session/session_data_cache.h"
#include "client/foundation/async/clock.h"
#include "client/foundation/errors/app_exception.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/strings.h"
#include "client/net/http_uri.h"
#include "client/panel/airport_service.h"

namespace kq::V3RuleBlob {
namespace {

// Plain ASCII ranges, so the locale has no say and bytes from 0x80 up fail.
bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '~' || c == '-';
}

bool isLowerHex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// One path segment: everything but the unreserved characters percent-encoded.
std::string encodeSegment(const std::string& segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: a negative char would index outside kHex. 0xC3 gives 12 and 3,
  // hence "%C3".
  for (const unsigned char c : segment) {
    if (isUnreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

[[noreturn]] void originUnavailable() { throw HttpException("V3 blob origin unavailable"); }

}  // namespace

bool isIdentity(const std::string& text) {
  // The loop below would accept an empty text.
  if (text.empty()) return false;
  for (const unsigned char c : text)
    if (!isUnreserved(c)) return false;
  return true;
}

bool isDigest(const std::string& text) {
  if (text.size() != 64) return false;
  for (const unsigned char c : text)
    if (!isLowerHex(c)) return false;
  return true;
}

std::string requestUri(std::optional<ClientBootstrapTransportMode> mode, const std::optional<std::string>& origin,
                       const std::vector<std::string>& pathSegments) {
  if (mode == ClientBootstrapTransportMode::legacy) throw HttpException("V3 blob requested in legacy bootstrap mode");
  if (!origin) originUnavailable();
  HttpUri uri;
  try {
    uri = HttpUri::parse(*origin);
  } catch (const FormatException&) {
    originUnavailable();
  }
  if (uri.scheme != "https" || uri.host.empty() || !(uri.path.empty() || uri.path == "/") || uri.query ||
      uri.fragment || uri.userInfo)
    originUnavailable();
  uri.path.clear();
  std::string url = uri.toString();
  while (!url.empty() && url.back() == '/') url.pop_back();
  for (const std::string& segment : pathSegments) url += "/" + encodeSegment(segment);
  return url;
}

std::string requestUri(const RuleBlobApi& api, const std::vector<std::string>& pathSegments) {
  return requestUri(api.mode, api.airports.trustedApiOrigin(), pathSegments);
}

void checkScope(const RuleBlobApi& api, const std::string& airportId, std::int64_t configGeneration,
                const std::string& deviceId, std::int64_t loginGeneration, const std::string& keyId,
                const std::string& sessionToken) {
  // Only the live airport id is trimmed, so the captured one must come in without blanks.
  const bool current = trimmed(api.airports.airportId()) == airportId &&
                       api.airports.configGeneration() == configGeneration &&
                       api.sessionCache.generation() == loginGeneration;
  if (!current || deviceId.empty() || keyId.empty() || sessionToken.empty())
    throw HttpException("V3 blob request scope superseded");
}

std::chrono::milliseconds remainingBudget(const RuleBlobApi& api, std::chrono::steady_clock::time_point started) {
  // Monotonic time, so setting the wall clock does not move the deadline. At exactly 30 s nothing
  // is left and it throws; with 0.4 ms left the result is 1 ms, where truncation would give a wait
  // of 0.
  const auto remaining = kRequestBudget - (api.clock.monotonicNow() - started);
  if (remaining <= std::chrono::steady_clock::duration::zero())
    throw TimeoutException(kRequestBudget, "V3 rule blob request deadline exceeded");
  // Rounded up: a wait never ends before the budget is spent.
  return std::chrono::ceil<std::chrono::milliseconds>(remaining);
}

}  // namespace kq::V3RuleBlob
