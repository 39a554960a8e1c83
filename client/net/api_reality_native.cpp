/*
 * Turns one attempt into the JSON the native core takes and turns its reply back.
 * buildRealityRequest() keeps the body as binary, realityRequestText() swaps it for base64 and
 * serialises, and parseRealityReply() reverses that swap for the response. The body limit is
 * enforced in both directions, around the base64 step.
 */
#include "client/net/api_reality_native.h"

#include <algorithm>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/byte_text.h"
#include "client/foundation/values/value_readers.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

constexpr std::int64_t kMaxTimeoutMs = 30000;

std::string hostPort(const std::string& host, int port) {
  // An IPv6 literal contains colons itself, so it needs brackets to keep the port separable.
  return (host.find(':') == std::string::npos ? host : "[" + host + "]") + ":" + std::to_string(port);
}

}  // namespace

json buildRealityRequest(const RealityRequestInput& in) {
  json addresses = json::array();
  for (const std::string& address : in.addresses) addresses.push_back(hostPort(address, in.entry.port));
  std::string authority = in.url.host.find(':') == std::string::npos ? in.url.host : "[" + in.url.host + "]";
  // The scheme's default port is left out: https with 443 gives the bare host, https with 8443
  // keeps ":8443".
  if (in.url.port && *in.url.port != (in.url.scheme == "https" ? 443 : 80)) {
    authority += ":" + std::to_string(*in.url.port);
  }
  json headers = json::object();
  for (const auto& [name, value] : in.headers) headers[name] = value;
  const std::int64_t remainingMs = in.remaining.count() / 1000;

  json request = json::object();
  request["profile"] = {{"server_name", in.entry.serverName},
                        {"public_key", in.entry.publicKey},
                        {"short_id", in.entry.shortId},
                        {"fingerprint", in.entry.fingerprint}};
  request["addresses"] = std::move(addresses);
  request["authority"] = authority;
  request["scope"] = in.scope;
  request["method"] = in.method;
  request["path"] = in.url.path + (in.url.query ? "?" + *in.url.query : "");
  request["headers"] = std::move(headers);
  request["body"] = json::binary(std::vector<std::uint8_t>(in.body.begin(), in.body.end()));
  // Whole milliseconds, at least 1: 500 microseconds left divide to 0 and are raised to 1. The
  // connect timeout below is not clamped.
  request["timeout_ms"] = std::clamp<std::int64_t>(remainingMs, 1, kMaxTimeoutMs);
  request["connect_timeout_ms"] = in.attemptRemaining.count() / 1000;
  request["deadline_unix_ms"] = in.deadlineUnixMs;
  request["max_response_bytes"] = in.transportConfigFetch ? kTransportConfigBodyLimit : kRealityBodyLimit;
  return request;
}

std::optional<std::string> realityRequestText(json request) {
  std::vector<std::uint8_t> body;
  if (auto it = request.find("body"); it != request.end()) {
    if (it->is_binary()) body = std::move(it->get_binary());
    request.erase(it);
  }
  if (body.size() > kRealityBodyLimit) return std::nullopt;
  request["body_base64"] = base64Encode(body);
  return request.dump();
}

// "may_have_sent" is false because the core was never called, so the caller can treat this as a
// definite failure.
json realityBodyLimitReply() { return {{"error", {{"code", "body_limit"}, {"may_have_sent", false}}}}; }

json parseRealityReply(std::string_view text) {
  json reply = decodeJson(text);
  if (!reply.is_object()) throw FormatException("API native result is not an object");
  auto response = reply.find("response");
  // An error reply has no response object and passes through unchanged.
  if (response == reply.end() || !response->is_object()) return reply;
  json encoded = json();
  if (auto it = response->find("body_base64"); it != response->end()) {
    encoded = std::move(*it);
    response->erase(it);
  }
  // Checked before decoding, so an oversized text is never expanded. A missing "body_base64" is
  // still null here and is refused too.
  if (!encoded.is_string() || encoded.get_ref<const std::string&>().size() > kRealityBodyBase64Limit) {
    throw FormatException("Invalid API response body");
  }
  auto bytes = base64Decode(encoded.get_ref<const std::string&>());
  if (!bytes) throw FormatException("Invalid API response body");
  // The text limit alone is not enough: 22369624 characters can decode to 16777218 bytes, two over
  // the body limit.
  if (bytes->size() > kRealityBodyLimit) throw FormatException("API response body exceeds limit");
  (*response)["body"] = json::binary(std::move(*bytes));
  return reply;
}

}  // namespace kq
