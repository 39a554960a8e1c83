#pragma once
// What the chain-proxy import field accepts and the name a new personal source gets from it. The
// field takes outside text: a share link, or an absolute http(s) subscription URL; anything else
// is refused before any request.
#include <string>
#include <string_view>

namespace kq {

// The trimmed text is not empty and is share-link text or an absolute URL with the scheme http or
// https; a text that does not parse as a URL is not importable.
bool isImportableLink(std::string_view text);

// Share-link text: the name of the first node its links give, else the scheme in capitals
// ("VMESS"); a URL: its host; anything else: the text, cut to 30 characters followed by "...".
std::string importDisplayName(std::string_view text);

}  // namespace kq
