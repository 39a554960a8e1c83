#pragma once
// The API transport document: a signed payload that names the relay entries through which the
// native core may carry the panel's V3 requests, the origins and platforms that route applies to,
// known addresses of the entry hosts and whether plain HTTPS stays allowed when the route fails.
// Everything here is pure reading and checking of texts that arrive from the panel or are built in;
// signatures are the native core's to check, so only their shape is looked at here.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kq {

// One relay: where to connect and the REALITY profile the core presents there.
struct ApiTransportEntry {
  std::string address;  // host name or IP literal
  int port = 0;
  std::string serverName;
  std::string publicKey;  // base64url without padding, 32 bytes
  std::string shortId;
  std::string fingerprint;

  // The six values under their document keys, in the order "address", "port", "server_name",
  // "public_key", "short_id", "fingerprint".
  nlohmann::ordered_json toMap() const;
  // The compact JSON text of toMap(): the name under which a preferred entry is remembered, so
  // it must not change with the field order of the document it came from.
  std::string key() const;

  bool operator==(const ApiTransportEntry&) const = default;
};

// A parsed payload; immutable, shared by reference between the store and running requests.
class ApiTransportDocument {
 public:
  static constexpr std::size_t kMaxPayloadBytes = 65536;
  static constexpr std::string_view kSchema = "api-transport@1";

  // Checks every rule of the payload and throws FormatException with the failing rule's message
  // ("config_size", "config_identity", "origins", "origin", "entries", "entry", a field name of an
  // entry, "sni", "platforms", "platform", "empty_enabled_config"). Text that is not JSON gives the
  // JSON reader's own FormatException; an address hint whose "ips" holds a non-text ArgumentError.
  // `airportId` is the build's default airport: a document is never bound to a chosen airport.
  static std::shared_ptr<const ApiTransportDocument> parse(std::string_view payload, std::string_view airportId);

  const std::string& scope() const { return scope_; }
  std::int64_t revision() const { return revision_; }
  std::int64_t expiresAt() const { return expiresAt_; }  // Unix seconds
  bool enabled() const { return enabled_; }
  // "https://" + lower-case host, and ":" + port unless it is 443; in document order.
  const std::vector<std::string>& origins() const { return origins_; }
  const std::vector<ApiTransportEntry>& entries() const { return entries_; }
  const std::vector<std::string>& platforms() const { return platforms_; }
  // Entry host (as normalizeApiHost gives it) → at most 8 addresses from normalizeApiAddresses.
  const std::map<std::string, std::vector<std::string>>& addressHints() const { return addressHints_; }
  // False only when the payload says exactly `false`.
  bool httpsFallback() const { return httpsFallback_; }

  // Whole Unix seconds of `now` (truncated) before expiresAt.
  bool isCurrent(std::chrono::system_clock::time_point now) const;

 private:
  ApiTransportDocument() = default;

  std::string scope_;
  std::int64_t revision_ = 0;
  std::int64_t expiresAt_ = 0;
  bool enabled_ = false;
  std::vector<std::string> origins_;
  std::vector<ApiTransportEntry> entries_;
  std::vector<std::string> platforms_;
  std::map<std::string, std::vector<std::string>> addressHints_;
  bool httpsFallback_ = true;
};

// The signed document around a payload: {"payload": text exactly as signed, "signature": base64}.
// Other keys are ignored here; the store keeps the whole object as received.
struct ApiSignedDocument {
  static constexpr std::size_t kMaxSignatureChars = 128;

  std::string payload;
  std::string signature;  // base64 text as received

  // None unless `document` is an object whose "payload" and "signature" are texts and the
  // signature has at most 128 characters.
  static std::optional<ApiSignedDocument> read(const nlohmann::ordered_json& document);
  // Throws FormatException when the signature text is not base64.
  std::vector<std::uint8_t> signatureBytes() const;
};

// The bundle a build carries: base64 of the JSON object {"document", "public_key"}.
struct ApiTransportBundle {
  static constexpr std::size_t kSigningKeyBytes = 32;

  nlohmann::ordered_json document;  // the signed document, not yet looked at
  std::vector<std::uint8_t> signingKey;

  // Throws FormatException when the text is not base64 of a UTF-8 JSON object, "public_key" is
  // not base64 text, or the key is not 32 bytes long.
  static ApiTransportBundle decode(std::string_view bundle);
};

// Lower case without leading or trailing dots: how entry addresses and hint hosts are compared.
std::string normalizeApiHost(std::string_view host);
// The numeric IPv4 and IPv6 addresses among `addresses`, in order and in canonical text (RFC 5952),
// without the fake-IP range 198.18.0.0/15 (also IPv4-mapped) and without repeats, at most 8.
std::vector<std::string> normalizeApiAddresses(const std::vector<std::string>& addresses);

}  // namespace kq
