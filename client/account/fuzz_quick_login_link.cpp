// Bytes as a link text handed over by the system: recognising and parsing must agree, never crash,
// and what they keep must pass the shown-text sanitiser and its own invariants.
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/account/quick_login_link.h"
#include "client/foundation/text/text_units.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const bool recognised = kq::isQuickLoginLink(text);
  try {
    const kq::QuickLoginLink link = kq::parseQuickLoginLink(text);
    if (!recognised) __builtin_trap();
    if (link.kind == kq::QuickLoginKind::desktopConfirm && (link.sid.empty() || !link.token.empty())) __builtin_trap();
    if (link.kind == kq::QuickLoginKind::tokenLogin && (link.token.empty() || link.airportId.empty())) __builtin_trap();
    const std::string info = kq::linkDeviceInfo(link);
    if (!kq::isValidUtf8(info)) __builtin_trap();
  } catch (const kq::QuickLoginError& e) {
    if (e.message() != kq::kInvalidLinkMessage) __builtin_trap();
  }
  const std::string shown = kq::sanitizeLinkText(text);
  if (!kq::isValidUtf8(shown) || kq::hasAsciiControl(shown) || shown != kq::sanitizeLinkText(shown)) __builtin_trap();
  return 0;
}
