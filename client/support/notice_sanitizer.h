#pragma once
// Notice texts come from the panel and may carry markdown or inline HTML written by the operator's
// staff. The sanitiser strips active content before a notice is kept: scripts, embedding and form
// elements, inline event handlers; links keep only an allowed scheme and images only the
// operator's own https hosts. Detection decides how the view renders what is left.
#include <optional>
#include <string>
#include <vector>

#include "client/foundation/enums/support_enums.h"

namespace kq {

// The operator's domains images may come from: each matches itself and any subdomain of it.
struct NoticeImageHosts {
  std::vector<std::string> domains;  // lower case, without a leading dot
  // This build's list.
  static const NoticeImageHosts& build();
};

inline constexpr const char* kRemovedNoticeImage = "[image: host-not-allowed]";

std::string sanitizeNoticeText(const std::string& text, const NoticeImageHosts& hosts = NoticeImageHosts::build());

// The lower-case scheme of a link, or nothing for a relative or scheme-less reference.
std::optional<std::string> noticeUrlScheme(const std::string& text);
// A reference without scheme, or one of "https", "http", "mailto".
bool isAllowedNoticeLink(const std::string& text);
// Only https from an allowed host.
bool isAllowedNoticeImage(const std::string& text, const NoticeImageHosts& hosts = NoticeImageHosts::build());

// Remembered per text hash, at most 100 entries (the older half goes when it is full).
RichContentType detectNoticeContentKind(const std::string& text);

}  // namespace kq
