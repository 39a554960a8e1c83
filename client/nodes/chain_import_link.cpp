/*
 * Decides whether pasted text can be imported and derives a display name from it. Both functions
 * trim the text and test for a share link before they treat it as a URL, so the http and https
 * rule does not apply to share links. Naming does not depend on the first check and also gives a
 * name to text that it refuses.
 */
#include "client/nodes/chain_import_link.h"

#include "client/foundation/text/strings.h"
#include "client/foundation/text/text_units.h"
#include "client/nodes/share_links.h"
#include "client/nodes/subscription_content.h"
#include "client/nodes/uri_parts.h"

namespace kq {
namespace {

bool isWebUrl(const UriParts& uri) {
  const std::string scheme = toLowerAscii(uri.scheme);
  return (scheme == "http" || scheme == "https") && uri.hasAuthority && !uri.host.empty();
}

}  // namespace

bool isImportableLink(std::string_view text) {
  const std::string link = trimmed(text);
  if (link.empty()) return false;
  if (isShareLinkText(link)) return true;
  // A URL holds no blanks; pasted text with one is not a single address.
  if (link.find_first_of(" \t\r\n") != std::string::npos) return false;
  const auto uri = parseUri(link);
  return uri && isWebUrl(*uri);
}

std::string importDisplayName(std::string_view text) {
  const std::string link = trimmed(text);
  if (isShareLinkText(link)) {
    const auto nodes = parseShareLinks(link);
    if (!nodes.empty() && !nodes.front().name().empty()) return nodes.front().name();
    const auto scheme = link.find("://");
    return toUpperAscii(link.substr(0, scheme));
  }
  if (const auto uri = parseUri(link); uri && !uri->host.empty()) return toLowerAscii(uri->host);
  if (utf16Length(link) <= 30) return link;
  return truncateUtf16(link, 30) + "...";
}

}  // namespace kq
