/*
 * Builds, merges and strips the semicolon-separated bypass list. Merging and stripping both split
 * the text, normalise each entry and compare without letter case against the same default list.
 * Stripping therefore recognises what a merge added only while both are given the same API base
 * URLs.
 */
#include "client/system_route/windows/windows_proxy_bypass.h"

#include <algorithm>
#include <set>

#include "client/foundation/text/strings.h"
#include "client/system_route/windows/windows_proxy_bypass_hosts.h"
#include "client/system_route/windows/windows_proxy_ownership.h"

namespace kq {

namespace {

constexpr std::string_view kPrivateRanges[] = {
    "10.*",     "192.168.*", "172.16.*", "172.17.*", "172.18.*",  "172.19.*", "172.20.*",
    "172.21.*", "172.22.*",  "172.23.*", "172.24.*", "172.25.*",  "172.26.*", "172.27.*",
    "172.28.*", "172.29.*",  "172.30.*", "172.31.*", "169.254.*", "100.64.*"};

std::string joinSemicolons(const std::vector<std::string>& entries) {
  std::string text;
  for (const auto& entry : entries) {
    if (!text.empty()) text += ';';
    text += entry;
  }
  return text;
}

}  // namespace

// The parts are views into the given text, which must outlive them. "a;;b" gives "a", "" and "b";
// an empty text gives one empty part, so callers must skip empty entries themselves.
std::vector<std::string_view> splitSemicolons(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find(';', start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

std::vector<std::string> defaultProxyBypass(const std::vector<std::string>& apiBaseUrls) {
  std::vector<std::string> list{"<local>", "localhost", "127.*"};
  for (auto host : build::kProxyBypassCheckHosts) list.emplace_back(host);
  for (auto range : kPrivateRanges) list.emplace_back(range);
  for (const auto& url : apiBaseUrls) {
    const auto authority = parseUrlAuthority(url);
    if (!authority) continue;
    const std::string host = trimmed(authority->host);
    if (host.empty()) continue;
    const std::string lower = toLowerAscii(host);
    const bool present =
        std::any_of(list.begin(), list.end(), [&](const std::string& e) { return toLowerAscii(e) == lower; });
    if (!present) list.push_back(host);
  }
  return list;
}

// "intranet:8080" becomes "intranet", "<local>" stays whole and "::1" becomes empty. Callers must
// treat the empty result as an entry to drop.
std::string normaliseBypassEntry(std::string_view entry) {
  const std::string text = trimmed(entry);
  if (text.empty()) return text;
  if (text.front() == '<' && text.back() == '>') return text;
  const auto colons = std::count(text.begin(), text.end(), ':');
  if (colons >= 2) return {};
  if (colons == 1) return trimmed(std::string_view(text).substr(0, text.find(':')));
  return text;
}

// The user's entries go in first, so their spelling and order win: from "LOCALHOST;files:80" the
// result begins "LOCALHOST;files;<local>;127.*", and the default "localhost" is not added again.
std::string mergeProxyBypass(std::string_view existing, const std::vector<std::string>& apiBaseUrls) {
  std::vector<std::string> entries;
  std::set<std::string> seen;
  for (auto part : splitSemicolons(existing)) {
    std::string entry = normaliseBypassEntry(part);
    if (entry.empty() || !seen.insert(toLowerAscii(entry)).second) continue;
    entries.push_back(std::move(entry));
  }
  for (auto& entry : defaultProxyBypass(apiBaseUrls))
    if (seen.insert(toLowerAscii(entry)).second) entries.push_back(std::move(entry));
  return joinSemicolons(entries);
}

std::string stripOwnedBypass(std::string_view bypass, const std::vector<std::string>& apiBaseUrls) {
  std::set<std::string> owned;
  for (const auto& entry : defaultProxyBypass(apiBaseUrls)) {
    // Defaults go through the same normalisation as the text's entries, or the two could not
    // match. An IPv6 API host normalises to nothing and is left out, which loses no match because
    // such entries are dropped from the text as well.
    std::string normal = toLowerAscii(normaliseBypassEntry(entry));
    if (!normal.empty()) owned.insert(std::move(normal));
  }
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (auto part : splitSemicolons(bypass)) {
    std::string entry = normaliseBypassEntry(part);
    const std::string lower = toLowerAscii(entry);
    // Ownership is decided by text alone: "*.corp;<local>" leaves "*.corp", whoever wrote
    // "<local>".
    if (entry.empty() || owned.count(lower) || !seen.insert(lower).second) continue;
    kept.push_back(std::move(entry));
  }
  return joinSemicolons(kept);
}

}  // namespace kq
