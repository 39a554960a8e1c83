#include "client/nodes/subscription_content.h"

#include <nlohmann/json.hpp>

#include "client/foundation/async/worker.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/text/text_units.h"
#include "client/foundation/values/value_readers.h"
#include "client/nodes/link_decoding.h"
#include "client/nodes/share_links.h"
#include "client/nodes/uri_parts.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kMasked = "***";

bool isSecretQueryName(std::string_view name) {
  const std::string lower = toLowerAscii(name);
  for (std::string_view secret :
       {"token", "access_token", "key", "auth", "authorization", "password", "secret", "apikey", "api_key", "sid"}) {
    if (lower == secret) return true;
  }
  return false;
}

// The query's pieces as written; the name decoded where it decodes, so an undecodable value never
// hides a secret's name.
struct QueryPiece {
  std::string_view raw;
  std::string name;
};

std::vector<QueryPiece> queryPieces(std::string_view query) {
  std::vector<QueryPiece> pieces;
  while (true) {
    const auto amp = query.find('&');
    const std::string_view raw = query.substr(0, amp);
    const std::string_view rawName = raw.substr(0, raw.find('='));
    pieces.push_back({raw, percentDecode(rawName, true).value_or(std::string(rawName))});
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return pieces;
}

// The index of the segment after the first "link" segment, when there is one.
std::optional<std::size_t> segmentAfterLink(const UriParts& uri) {
  const auto segments = uri.pathSegments();
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (segments[i] == "link") return i + 1 < segments.size() ? std::optional(i + 1) : std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::vector<ServerNode> parseSubscriptionInWorker(const std::string& content) {
  return parseSubscriptionBody(content, SubscriptionLog());
}

SubscriptionParseRunner workerParseRunner() {
  return [](std::shared_ptr<const std::string> content) {
    return runOnWorker([content = std::move(content)] { return parseSubscriptionInWorker(*content); }, "sub-parse");
  };
}

QCoro::Task<std::vector<ServerNode>> parseInWorker(std::string content, SubscriptionLog log,
                                                   SubscriptionParseRunner runner) {
  const std::size_t units = utf16Length(content);
  if (units > kSubscriptionWorkerLimitUnits) {
    if (log) log("subscription too large (" + std::to_string(units) + " bytes), rejecting");
    co_return std::vector<ServerNode>();
  }
  const auto shared = std::make_shared<const std::string>(std::move(content));
  std::string failure;
  try {
    co_return co_await runner(shared);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  if (log) log("isolate parse failed, falling back to main thread: " + failure);
  if (units > kSubscriptionFallbackLimitUnits) {
    if (log) log("content too large for main thread fallback");
    co_return std::vector<ServerNode>();
  }
  co_return parseSubscriptionBody(*shared, log);
}

bool isTruthyFlag(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  if (value.is_string()) {
    const std::string lower = toLowerAscii(value.get_ref<const std::string&>());
    return lower == "1" || lower == "true" || lower == "yes";
  }
  return false;
}

std::optional<SubscriptionAccessReason> detectSubscriptionStatus(const Json& data) {
  if (isTruthyFlag(valueAt(data, "subscription_expired"))) return SubscriptionAccessReason::expired;
  if (isTruthyFlag(valueAt(data, "quota_exceeded"))) return SubscriptionAccessReason::quotaExceeded;
  const std::string raw = toStringOrNull(valueAt(data, "raw")).value_or("");
  std::string decoded;
  if (!raw.empty()) {
    std::string_view unpadded(raw);
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.remove_suffix(1);
    try {
      decoded = decodeBase64Url(unpadded);
    } catch (const std::exception&) {
      decoded.clear();
    }
  }
  const std::string haystack = raw + "\n" + decoded;
  if (haystack.find("subscription-expired@127.0.0.1:9") != std::string::npos) return SubscriptionAccessReason::expired;
  if (haystack.find("traffic-exceeded@127.0.0.1:9") != std::string::npos) return SubscriptionAccessReason::quotaExceeded;
  return std::nullopt;
}

bool isShareLinkText(std::string_view text) {
  const std::string lower = toLowerAscii(text.substr(0, 16));
  for (std::string_view scheme : {"vmess://", "vless://", "trojan://", "ss://", "hysteria2://", "hy2://", "wireguard://",
                                  "wg://", "tuic://", "anytls://", "tovaque://", "brisel://", "socks5://", "socks://",
                                  "socks5h://"}) {
    if (lower.starts_with(scheme)) return true;
  }
  return parseHttpProxyLink(trimBlank(text)).has_value();
}

bool isSensitiveSubscriptionUrl(std::string_view text) {
  const auto uri = parseUri(text);
  if (!uri) return true;
  if (segmentAfterLink(*uri)) return true;
  if (!uri->query) return false;
  for (const auto& piece : queryPieces(*uri->query)) {
    if (isSecretQueryName(piece.name)) return true;
  }
  return false;
}

bool isPersistableSubscriptionUrl(std::string_view text) {
  if (text.starts_with("vantel-v2-raw://") || isShareLinkText(text)) return false;
  const auto uri = parseUri(text);
  return uri && toLowerAscii(uri->scheme) == "https" && !uri->host.empty() && uri->userInfo.value_or("").empty() &&
         !isSensitiveSubscriptionUrl(text);
}

std::string redactSubscriptionToken(std::string_view text) {
  if (isShareLinkText(text)) {
    const auto scheme = text.find("://");
    return std::string(text.substr(0, scheme == std::string_view::npos ? 0 : scheme)) + "://" + std::string(kMasked);
  }
  auto uri = parseUri(text);
  if (!uri) return std::string(kMasked);
  if (uri->userInfo) uri->userInfo = std::string(kMasked);
  if (uri->query) {
    std::string query;
    bool first = true;
    for (const auto& piece : queryPieces(*uri->query)) {
      if (!first) query += "&";
      first = false;
      const auto eq = piece.raw.find('=');
      if (isSecretQueryName(piece.name) && eq != std::string_view::npos) {
        query += std::string(piece.raw.substr(0, eq + 1)) + std::string(kMasked);
      } else {
        query += piece.raw;
      }
    }
    uri->query = std::move(query);
  }
  if (const auto index = segmentAfterLink(*uri)) {
    // Rebuild the path from its raw segments, the one after "link" masked.
    std::string path;
    std::string_view rest(uri->path);
    if (!rest.empty() && rest.front() == '/') {
      path = "/";
      rest.remove_prefix(1);
    }
    for (std::size_t i = 0;; ++i) {
      const auto slash = rest.find('/');
      path += i == *index ? std::string(kMasked) : std::string(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      path += "/";
      rest.remove_prefix(slash + 1);
    }
    uri->path = std::move(path);
  }
  return uri->toString();
}

}  // namespace kq
