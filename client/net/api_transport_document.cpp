/*
 * Decodes and checks the JSON that tells the client which https origins, entries and platforms an
 * API transport uses. ApiTransportBundle::decode unpacks a signing key and a document value,
 * ApiSignedDocument::read picks payload and signature text out of such a value, and
 * ApiTransportDocument::parse turns payload text into typed fields. These steps do not compare the
 * signature with the key; signatureBytes merely supplies the decoded bytes. A broken rule usually
 * throws FormatException with a short code as its message, while unusable address hints are
 * dropped quietly.
 */
#include "client/net/api_transport_document.h"

#include <arpa/inet.h>

#include <QtCore/QString>
#include <QtCore/QUrl>
#include <algorithm>
#include <array>
#include <set>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/byte_text.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/text/text_units.h"
#include "client/foundation/values/value_readers.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

constexpr std::size_t kMaxOrigins = 16;
constexpr std::size_t kMaxEntries = 8;
constexpr std::size_t kMaxPlatforms = 8;
constexpr std::size_t kMaxHints = 8;
// Applies to the hosts and to the ips of one hint separately.
constexpr std::size_t kMaxHintItems = 16;
constexpr std::size_t kMaxHostChars = 253;
// Counted per normalizeApiAddresses call, so it limits a single hint and also the merged list of a
// host.
constexpr std::size_t kMaxAddresses = 8;
constexpr std::size_t kRealityKeyBytes = 32;

[[noreturn]] void fail(const std::string& message) { throw FormatException(message); }

// A JSON number written without fraction or exponent that fits 64 bits signed.
std::optional<std::int64_t> integerOf(const json& value) {
  // The unsigned case has to come first: is_number_integer is also true for unsigned numbers, and
  // reading 9223372036854775808 as signed would turn it negative instead of giving nullopt.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// Zero, negatives, 1.0 and "5" all fail, with the same code as a wrong schema or scope.
std::int64_t positiveInteger(const json& value) {
  const auto n = integerOf(value);
  if (!n || *n < 1) fail("config_identity");
  return *n;
}

// The result refers into the JSON value, so it lasts no longer than that value; parse copies it
// into scope_ while root is alive.
const std::string& textEquals(const json& value, std::string_view expected) {
  if (!value.is_string() || value.get_ref<const std::string&>() != expected) fail("config_identity");
  return value.get_ref<const std::string&>();
}

// The origin of an https URI that names nothing beyond scheme, host and port.
std::string originOf(const json& item) {
  if (!item.is_string()) fail("origin");
  const QString text = QString::fromStdString(item.get_ref<const std::string&>());
  // Tested on the raw text, before QUrl sees it, so the verdict does not depend on how QUrl treats
  // backslashes and blanks.
  for (const QChar ch : text) {
    if (ch == u'\\' || isBlankCodePoint(ch.unicode())) fail("origin");
  }
  const QUrl url(text, QUrl::StrictMode);
  const QString path = url.path(QUrl::FullyEncoded);
  const std::string host = url.host(QUrl::FullyEncoded).toLower().toStdString();
  if (!url.isValid() || url.scheme() != QLatin1String("https") || host.empty() || !url.userInfo().isEmpty() ||
      url.hasQuery() || url.hasFragment() || !(path.isEmpty() || path == QLatin1String("/"))) {
    fail("origin");
  }
  // QUrl::host returns an IPv6 literal without its brackets; they are put back so that a port can
  // follow unambiguously.
  std::string origin = "https://" + (host.find(':') == std::string::npos ? host : "[" + host + "]");
  if (url.port() >= 0 && url.port() != 443) origin += ":" + std::to_string(url.port());
  return origin;
}

bool isEntryChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == ':' || c == '-';
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A text field of an entry: 1 to maxChars characters of [A-Za-z0-9._:-]; the key is the message.
std::string entryText(const json& entry, const char* key, std::size_t maxChars) {
  const json& value = valueAt(entry, key);
  if (!value.is_string()) fail(key);
  const auto& text = value.get_ref<const std::string&>();
  // Accepted characters are all ASCII, so the byte count equals the character count. "=" is not
  // among them, so a padded key stops here.
  if (text.empty() || text.size() > maxChars || !std::all_of(text.begin(), text.end(), isEntryChar)) fail(key);
  return text;
}

// Restores the padding that the decoder is given, then checks the decoded length: 43 characters
// gain one "=" and yield 32 bytes, whereas 42 gain two and yield 31, which is refused. A remainder
// of 1 modulo 4 cannot occur in base64.
bool decodesToRealityKey(const std::string& unpadded) {
  if (unpadded.size() % 4 == 1) return false;
  std::string padded = unpadded;
  padded.append((4 - padded.size() % 4) % 4, '=');
  const auto bytes = base64Decode(padded, Base64Alphabet::url);
  return bytes && bytes->size() == kRealityKeyBytes;
}

// Fields are checked one after another, so the first breach decides the message of the exception.
ApiTransportEntry entryOf(const json& item) {
  if (!item.is_object()) fail("entry");
  ApiTransportEntry entry;
  entry.address = entryText(item, "address", 253);
  entry.serverName = entryText(item, "server_name", 253);
  // The shared character set admits ":" for IPv6 addresses; a server name must not hold one, which
  // also rules out "host:port".
  if (entry.serverName.find(':') != std::string::npos) fail("sni");
  entry.publicKey = entryText(item, "public_key", 64);
  if (!decodesToRealityKey(entry.publicKey)) fail("public_key");
  entry.shortId = entryText(item, "short_id", 16);
  // Two hex digits make a byte, so after entryText the id stands for 1 to 8 whole bytes.
  if (entry.shortId.size() % 2 != 0 || !std::all_of(entry.shortId.begin(), entry.shortId.end(), isHexDigit)) {
    fail("short_id");
  }
  const auto port = integerOf(valueAt(item, "port"));
  // The range is checked on 64 bits before the cast, so narrowing to int cannot change the value.
  if (!port || *port < 1 || *port > 65535) fail("port");
  entry.port = static_cast<int>(*port);
  entry.fingerprint = entryText(item, "fingerprint", 32);
  return entry;
}

// A lower-case DNS name: dot-separated labels of 1 to 63 characters [a-z0-9-], none starting or
// ending with "-", no empty label.
bool isLowerCaseDnsName(std::string_view name) {
  if (name.empty() || name.size() > kMaxHostChars) return false;
  std::size_t start = 0;
  while (true) {
    // For the last label find gives npos, which min turns into the end of the name. "a.bc" yields
    // "a" up to 1, then "bc" from 2 to 4.
    const std::size_t dot = std::min(name.find('.', start), name.size());
    const std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (const char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    // Leaving only after the label was checked makes "a." fail: its second round sees an empty
    // label.
    if (dot == name.size()) return true;
    start = dot + 1;
  }
}

bool isHintList(const json& list) { return list.is_array() && !list.empty() && list.size() <= kMaxHintItems; }

// Hints never make a payload fail, except for a non-text address: the producer's fault, which
// the whole document pays for.
std::map<std::string, std::vector<std::string>> addressHintsOf(const json& hints,
                                                               const std::vector<ApiTransportEntry>& entries) {
  std::map<std::string, std::vector<std::string>> result;
  // Too many hints discard the whole set rather than the surplus.
  if (!hints.is_array() || hints.size() > kMaxHints) return result;
  std::set<std::string> entryHosts;
  // Entry addresses are brought to lower case without outer dots, the form that hint hosts must
  // already have, so a plain set lookup can match them.
  for (const auto& entry : entries) entryHosts.insert(normalizeApiHost(entry.address));
  for (const auto& hint : hints) {
    if (!hint.is_object()) continue;
    const json& hosts = valueAt(hint, "hosts");
    const json& ips = valueAt(hint, "ips");
    if (!isHintList(hosts) || !isHintList(ips)) continue;
    const bool hostsValid = std::all_of(hosts.begin(), hosts.end(), [](const json& host) {
      return host.is_string() && isLowerCaseDnsName(host.get_ref<const std::string&>());
    });
    // One malformed host name drops the entire hint, before its addresses are looked at.
    if (!hostsValid) continue;
    std::vector<std::string> addresses;
    for (const auto& ip : ips) {
      // This leaves parse as an ArgumentError, not a FormatException. A hint skipped by the checks
      // above never gets here, even if it holds such a value.
      if (!ip.is_string()) throw ArgumentError("address_hints: \"ips\" holds a value that is not a text");
      const auto& text = ip.get_ref<const std::string&>();
      if (text.find_first_of("[]") == std::string::npos) addresses.push_back(text);
    }
    addresses = normalizeApiAddresses(addresses);
    // A hint left without a usable address says nothing about its hosts.
    if (addresses.empty()) continue;
    for (const auto& host : hosts) {
      const auto& name = host.get_ref<const std::string&>();
      // Checked before result[name], which would otherwise create a list for a host that no entry
      // uses.
      if (!entryHosts.contains(name)) continue;
      auto& list = result[name];
      list.insert(list.end(), addresses.begin(), addresses.end());
      // Several hints may name the same host. Normalizing the joined list removes repeats and
      // applies the limit again: 6 addresses plus 5 with one in common make 10, of which the first
      // 8 stay.
      list = normalizeApiAddresses(list);
    }
  }
  return result;
}

}  // namespace

// The ordered JSON type keeps the members as written here, and key() depends on that order.
json ApiTransportEntry::toMap() const {
  return json{{"address", address},     {"port", port},         {"server_name", serverName},
              {"public_key", publicKey}, {"short_id", shortId}, {"fingerprint", fingerprint}};
}

// Serialized from all six fields, so entries that differ in just one of them, such as the port,
// get different keys. Reordering or renaming members in toMap changes every key.
std::string ApiTransportEntry::key() const { return toMap().dump(); }

std::shared_ptr<const ApiTransportDocument> ApiTransportDocument::parse(std::string_view payload,
                                                                         std::string_view airportId) {
  // Measured in bytes and tested first, so an oversized payload is never decoded.
  if (payload.size() > kMaxPayloadBytes) fail("config_size");
  const json root = decodeJson(payload);
  if (!root.is_object()) fail("config_identity");

  std::shared_ptr<ApiTransportDocument> doc(new ApiTransportDocument());
  textEquals(valueAt(root, "schema"), kSchema);
  // The scope must match the caller's airportId exactly; a document issued for another one is
  // refused.
  doc->scope_ = textEquals(valueAt(root, "scope"), airportId);
  doc->revision_ = positiveInteger(valueAt(root, "revision"));
  // Stored without a look at the clock: an expired document still parses, and isCurrent answers
  // that question.
  doc->expiresAt_ = positiveInteger(valueAt(root, "expires_at"));
  const json& enabled = valueAt(root, "enabled");
  if (!enabled.is_boolean()) fail("config_identity");
  doc->enabled_ = enabled.get<bool>();

  const json& origins = valueAt(root, "origins");
  if (!origins.is_array() || origins.size() > kMaxOrigins) fail("origins");
  for (const auto& item : origins) doc->origins_.push_back(originOf(item));

  const json& entries = valueAt(root, "entries");
  if (!entries.is_array() || entries.size() > kMaxEntries) fail("entries");
  for (const auto& item : entries) doc->entries_.push_back(entryOf(item));

  const json& platforms = valueAt(root, "platforms");
  if (!platforms.is_array() || platforms.size() > kMaxPlatforms) fail("platforms");
  for (const auto& item : platforms) {
    if (!item.is_string()) fail("platform");
    doc->platforms_.push_back(item.get<std::string>());
  }

  // A disabled document may leave the three lists empty, though each must still be an array.
  if (doc->enabled_ && (doc->entries_.empty() || doc->origins_.empty() || doc->platforms_.empty())) {
    fail("empty_enabled_config");
  }
  // Has to follow the entries loop, because hints are kept only for hosts found in entries_.
  doc->addressHints_ = addressHintsOf(valueAt(root, "address_hints"), doc->entries_);
  const json& fallback = valueAt(root, "https_fallback");
  // Only a literal false switches the fallback off; a null, a number or the text "false" leaves it
  // on.
  doc->httpsFallback_ = !(fallback.is_boolean() && !fallback.get<bool>());
  return doc;
}

// The expiry second itself no longer counts. With expiresAt_ 1000, a time of 999.999999 s is cut
// to 999 and is current, while 1000.0 s is not.
bool ApiTransportDocument::isCurrent(std::chrono::system_clock::time_point now) const {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  return micros / 1'000'000 < expiresAt_;
}

// Returns nullopt for a wrong shape instead of throwing. The signature is limited in UTF-16 units
// here; the payload stays undecoded text whose size parse checks.
std::optional<ApiSignedDocument> ApiSignedDocument::read(const json& document) {
  if (!document.is_object()) return std::nullopt;
  const json& payload = valueAt(document, "payload");
  const json& signature = valueAt(document, "signature");
  if (!payload.is_string() || !signature.is_string()) return std::nullopt;
  if (utf16Length(signature.get_ref<const std::string&>()) > kMaxSignatureChars) return std::nullopt;
  return ApiSignedDocument{payload.get<std::string>(), signature.get<std::string>()};
}

// Base64 is decoded only at this point, so a malformed signature passes read and throws here with
// the decoder's message.
std::vector<std::uint8_t> ApiSignedDocument::signatureBytes() const {
  std::string error;
  auto bytes = base64Decode(signature, Base64Alphabet::standard, &error);
  if (!bytes) fail(error);
  return std::move(*bytes);
}

// Two base64 layers are undone: the bundle around the JSON, then the key inside it. Failures share
// the "transport bundle: " prefix.
ApiTransportBundle ApiTransportBundle::decode(std::string_view bundle) {
  std::string error;
  const auto text = base64Decode(bundle, Base64Alphabet::standard, &error);
  if (!text) fail("transport bundle: " + error);
  const json root = decodeJson(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
  if (!root.is_object()) fail("transport bundle: not a JSON object");
  const json& key = valueAt(root, "public_key");
  if (!key.is_string()) fail("transport bundle: \"public_key\" is not a text");
  auto keyBytes = base64Decode(key.get_ref<const std::string&>(), Base64Alphabet::standard, &error);
  if (!keyBytes) fail("transport bundle: " + error);
  if (keyBytes->size() != kSigningKeyBytes) fail("transport bundle: the signing key is not 32 bytes long");
  // The document value is handed on without a shape check; ApiSignedDocument::read does that.
  return ApiTransportBundle{valueAt(root, "document"), std::move(*keyBytes)};
}

// Strips every outer dot and lowers ASCII letters: ".API.Example." becomes "api.example", and a
// text of dots alone becomes empty.
std::string normalizeApiHost(std::string_view host) {
  std::string_view view = host;
  while (!view.empty() && view.front() == '.') view.remove_prefix(1);
  while (!view.empty() && view.back() == '.') view.remove_suffix(1);
  return toLowerAscii(view);
}

// Keeps the first occurrence of each address in input order, rewritten in canonical text. Running
// it again on its own output changes nothing, which lets addressHintsOf apply it to merged lists.
std::vector<std::string> normalizeApiAddresses(const std::vector<std::string>& addresses) {
  // Bytes of the kept addresses; an IPv4 address and its IPv4-mapped form differ in length, so
  // both may stay.
  std::set<std::string> seen;
  std::vector<std::string> result;
  for (const auto& text : addresses) {
    // Counts kept addresses, so rejected or repeated ones use up no place.
    if (result.size() == kMaxAddresses) break;
    // inet_pton reads up to the first NUL, which would let trailing text through.
    if (text.find('\0') != std::string::npos) continue;
    std::array<unsigned char, 16> bytes{};
    int family = AF_INET;
    std::size_t length = 4;
    if (inet_pton(AF_INET, text.c_str(), bytes.data()) != 1) {
      family = AF_INET6;
      length = 16;
      if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) continue;
    }
    // The fake-IP range the tunnel answers with: such an address leads into the tunnel itself.
    static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    const unsigned char* v4 = family == AF_INET ? bytes.data()
                              : std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), bytes.begin())
                                  ? bytes.data() + 12
                                  : nullptr;
    if (v4 && v4[0] == 198 && (v4[1] == 18 || v4[1] == 19)) continue;
    // Comparing bytes rather than text makes "2001:DB8::1" and "2001:db8:0::1" one address.
    if (!seen.insert(std::string(reinterpret_cast<const char*>(bytes.data()), length)).second) continue;
    char canonical[INET6_ADDRSTRLEN] = {};
    if (!inet_ntop(family, bytes.data(), canonical, sizeof canonical)) continue;
    result.emplace_back(canonical);
  }
  return result;
}

}  // namespace kq
