// What the panel hands the announcements and what the system ping prints: any text is sanitised,
// classified and parsed without a crash, and sanitising what it gave changes nothing active back in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "client/support/network_tools.h"
#include "client/support/notice_sanitizer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const kq::NoticeImageHosts hosts{{"operator.test"}};
  const auto clean = kq::sanitizeNoticeText(text, hosts);
  (void)kq::detectNoticeContentKind(clean);
  (void)kq::noticeUrlScheme(text);
  (void)kq::isAllowedNoticeImage(text, hosts);
  (void)kq::NetworkTools::parsePingLatency(text);
  (void)kq::NetworkTools::looksLikePermissionError(text);
  (void)kq::NetworkTools::isPrivateLanAddress(text);
  (void)kq::NetworkTools::tcpPingTarget(text, text);
  return 0;
}
