/*
 * Models one proxy node and derives the texts by which it is compared, stored and recorded.
 * Construction settles the settings object and the caps list, and the other methods read those
 * private members. The identity key joins a settings id, the IP version and the outbound made by a
 * process-wide builder, which must be installed before a key is first computed. Equality rests on
 * that key, and the stable id digests it when the settings offer no usable id. The JSON helpers at
 * the end fix member order and encoding, so the key does not depend on the order in which members
 * arrived.
 */
#include "client/nodes/model/server_node.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "client/foundation/errors/app_exception.h"
#include "client/foundation/text/sha256_text.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/text/text_units.h"
#include "client/foundation/values/value_readers.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// Shared by the whole process and atomic, so installing a builder on one thread does not race with
// a load on another. Null means none is installed.
std::atomic<NodeOutboundBuilder> g_outboundBuilder{nullptr};

// Code points of UTF-8 text; a byte that does not start a valid sequence stands for itself in the
// lone-surrogate range, so every input has one stable reading.
template <typename Fn>
void forEachCodePoint(std::string_view text, Fn fn) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    std::uint32_t cp = 0;
    std::size_t len = 0;
    // Lead bytes C0 and C1 could only begin overlong forms, and those above F4 would pass
    // U+10FFFF. They match no branch, so len stays 0 and the byte is treated as a stray one.
    if (c < 0x80) {
      cp = c, len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      cp = c & 0x1F, len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      cp = c & 0x0F, len = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      cp = c & 0x07, len = 4;
    }
    // A sequence cut off by the end of the text fails here, before its missing bytes could be
    // read.
    bool ok = len > 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Well-formed bytes can still be invalid: E0 80 80 yields 0, which is below 0x800 and so
    // overlong. Encoded surrogates and values above U+10FFFF are refused too.
    if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))) {
      ok = false;
    }
    if (!ok) {
      // Bytes 80 to FF map to U+DC80 to U+DCFF, values no accepted sequence can yield because
      // surrogates are refused above. Moving on by one byte lets reading resume at the next
      // possible lead byte.
      fn(0xDC00u + c);
      ++i;
    } else {
      fn(cp);
      i += len;
    }
  }
}

// Orders code points as their UTF-16 encodings order: supplementary planes (surrogate pairs) sort
// between U+D7FF and U+E000.
std::uint32_t utf16OrderKey(std::uint32_t cp) {
  // The offsets keep the groups apart: U+1F600 becomes 0x2F600, and the highest code point
  // 0x11FFFF, still below the 0x30E000 given to U+E000.
  if (cp >= 0x10000) return cp + 0x10000;
  if (cp >= 0xE000) return cp + 0x300000;
  return cp;
}

bool lessByUtf16(std::string_view a, std::string_view b) {
  std::vector<std::uint32_t> ka, kb;
  forEachCodePoint(a, [&](std::uint32_t cp) { ka.push_back(utf16OrderKey(cp)); });
  forEachCodePoint(b, [&](std::uint32_t cp) { kb.push_back(utf16OrderKey(cp)); });
  return std::lexicographical_compare(ka.begin(), ka.end(), kb.begin(), kb.end());
}

bool isAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool isBlank(std::string_view text) { return trimBlank(text).empty(); }

bool isBlankText(const Json& v) { return !nonEmptyTrimmedString(v); }

}  // namespace

void setNodeOutboundBuilder(NodeOutboundBuilder builder) noexcept { g_outboundBuilder.store(builder); }

const std::vector<std::string>& ServerNode::supportedProtocols() {
  static const std::vector<std::string> names{"vmess", "trojan", "vless",  "shadowsocks", "hysteria2", "wireguard",
                                              "tuic",  "anytls", "tovaque", "brisel",     "socks",     "http"};
  return names;
}

bool ServerNode::isSupportedProtocolName(std::string_view protocol) {
  const auto& names = supportedProtocols();
  return std::find(names.begin(), names.end(), protocol) != names.end();
}

ServerNode::ServerNode(std::string server, std::string name, int port, std::string protocol, Json settings,
                       std::optional<std::string> uuid, std::optional<std::string> alterId,
                       std::optional<std::string> network, std::optional<std::string> security,
                       std::optional<Json> caps)
    : name_(std::move(name)),
      server_(std::move(server)),
      port_(port),
      protocol_(std::move(protocol)),
      uuid_(std::move(uuid)),
      alterId_(std::move(alterId)),
      network_(std::move(network)),
      security_(std::move(security)),
      settings_(settings.is_object() ? std::move(settings) : Json::object()) {
  // Only caps_ gets the normalised list; a "kqCaps" entry in settings_ stays as it came. The
  // fallback reads settings_ because the parameter may already have been moved from.
  if (caps) {
    caps_ = normalizeNodeCaps(*caps);
  } else if (const auto it = settings_.find("kqCaps"); it != settings_.end()) {
    caps_ = normalizeNodeCaps(*it);
  }
}

ServerNode ServerNode::withEntryEndpoint(const ServerNode& node, const std::string& address, int port) {
  Json settings = node.settings_;
  const std::string network = toLowerAscii(node.network_.value_or(""));
  const bool hostTransport = network == "ws" || network == "h2" || network == "xhttp" || network == "splithttp";
  const auto sni = settings.find("sni");
  // An "sni" that is not a string, or is blank, counts as missing and is replaced for the
  // host-carrying transports.
  const bool hasSni = sni != settings.end() && sni->is_string() && !trimView(sni->get_ref<const std::string&>()).empty();
  if (hostTransport && !hasSni) settings["sni"] = node.server_;
  // The caps are passed explicitly so the copy does not read settings["kqCaps"] again, which could
  // revive caps the node was built without. Latency results are not carried over, and the identity
  // key starts uncomputed.
  return ServerNode(address, node.name_, port, node.protocol_, std::move(settings), node.uuid_, node.alterId_,
                    node.network_, node.security_, Json(node.caps_));
}

std::optional<std::string> ServerNode::ipVersion() const {
  for (const char* key : {"ip-version", "ipVersion", "ip_version"}) {
    const auto it = settings_.find(key);
    if (it == settings_.end() || it->is_null()) continue;
    const std::string text = toLowerAscii(trimBlank(*toStringOrNull(*it)));
    // Only null moves on to the next spelling. An empty text or "dual" ends the search, so
    // "ip-version": "dual" hides a later "ipVersion": "ipv4".
    if (text.empty() || text == "dual") return std::nullopt;
    return text;
  }
  return std::nullopt;
}

const std::string& ServerNode::identityKey() const {
  // The first read writes this cache without a lock, so a node shared between threads needs its
  // key computed beforehand.
  if (identityKey_) return *identityKey_;
  const NodeOutboundBuilder build = g_outboundBuilder.load();
  if (build == nullptr) throw AppException("ServerNode.identityKey: core outbound builder not available");
  Json key = Json::object();
  const auto hubrin = settings_.find("hubrin_id");
  const auto hubrinText = hubrin == settings_.end() ? std::nullopt : toStringOrNull(*hubrin);
  // A missing id is written as null rather than left out, so the key has the same three members
  // for every node.
  key["hubrin_id"] = hubrinText ? Json(*hubrinText) : Json();
  const auto ip = ipVersion();
  key["ip_version"] = ip ? Json(*ip) : Json();
  key["outbound"] = build(*this);
  // Assigned only after building and encoding have succeeded; an exception leaves the cache empty
  // and the next call tries again.
  identityKey_ = encodeCompactJson(canonicalizeJson(key));
  return *identityKey_;
}

bool ServerNode::operator==(const ServerNode& other) const {
  // Comparing a node with itself needs no key, so it works even when the builder would throw.
  return this == &other || identityKey() == other.identityKey();
}

std::string ServerNode::stableNodeId() const {
  const auto isIdChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '_';
  };
  for (const char* key : {"hubrin_id", "node_id", "nodeId", "id"}) {
    const auto text = toStringOrNull(valueAt(settings_, key));
    if (!text) continue;
    const std::string id = trimmed(*text);
    // An unusable text moves on to the next key instead of ending the search. The key name is part
    // of the result, so "node_id:7" and "id:7" stay distinct.
    if (!id.empty() && id.size() <= 112 && std::all_of(id.begin(), id.end(), isIdChar)) return std::string(key) + ":" + id;
  }
  std::string input;
  try {
    input = identityKey();
  } catch (...) {
    try {
      // Members are dumped in the order written here, so reordering them would change the ids.
      // Strict handling throws on invalid UTF-8, and the last fallback then joins raw field values
      // without encoding them.
      input = Json{{"protocol", protocol_}, {"address", server_}, {"port", port_}, {"uuid", uuid_ ? Json(*uuid_) : Json()},
                   {"raw", settings_}}
                  .dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (...) {
      input = protocol_ + "|" + server_ + "|" + std::to_string(port_) + "|" + uuid_.value_or("");
    }
  }
  return "sha256:" + sha256Hex(input);
}

Json ServerNode::toClashMap() const {
  Json map = settings_;
  if (!caps_.empty()) map["kqCaps"] = caps_;
  if (!isBlank(name_)) map["name"] = name_;
  // Name and caps above overwrite the settings, but these members only fill a gap: a server of " "
  // is replaced, while a filled one stays.
  const auto setUnlessText = [&](const char* key, const std::string& value) {
    const auto it = map.find(key);
    if (it == map.end() || isBlankText(*it)) map[key] = value;
  };
  if (!isBlank(protocol_)) setUnlessText("type", protocol_);
  if (!isBlank(server_)) setUnlessText("server", server_);
  if (port_ > 0) {
    const auto it = map.find("port");
    // Only an absent or null port is filled; an empty text already stored there is kept.
    if (it == map.end() || it->is_null()) map["port"] = port_;
  }
  if (uuid_) {
    const std::string id(trimBlank(*uuid_));
    if (!id.empty()) setUnlessText("uuid", id);
  }
  return map;
}

std::vector<std::string> normalizeNodeCaps(const Json& value) {
  if (!value.is_array()) return {};
  if (!std::all_of(value.begin(), value.end(), [](const Json& e) { return e.is_string(); })) return {};
  std::vector<std::string> caps;
  for (const auto& element : value) {
    const auto& tag = element.get_ref<const std::string&>();
    if (tag.empty() || utf16Length(tag) > 64) continue;
    if (std::find(caps.begin(), caps.end(), tag) != caps.end()) continue;
    caps.push_back(tag);
    // The limit counts kept tags, so skipped empty, overlong or repeated ones use up no place.
    if (caps.size() == 16) break;
  }
  return caps;
}

Json canonicalizeJson(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& element : value) out.push_back(canonicalizeJson(element));
    return out;
  }
  if (!value.is_object()) return value;
  // Pointers into value avoid copying whole subtrees while sorting; they stay valid because value
  // is not changed here.
  std::vector<std::pair<const std::string*, const Json*>> members;
  members.reserve(value.size());
  bool ascii = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    members.emplace_back(&it.key(), &it.value());
    ascii = ascii && isAscii(it.key());
  }
  // Plain byte order is UTF-16 order for ASCII keys; only other keys need the slower comparison.
  std::sort(members.begin(), members.end(), [ascii](const auto& a, const auto& b) {
    return ascii ? *a.first < *b.first : lessByUtf16(*a.first, *b.first);
  });
  Json out = Json::object();
  // ordered_json keeps insertion order, so adding members in sorted order is what fixes the order
  // of the output.
  for (const auto& [key, member] : members) out[*key] = canonicalizeJson(*member);
  return out;
}

std::string encodeCompactJson(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kq
