// What gsettings, kreadconfig, reg and networksetup print comes from programs and files anyone
// with the user's rights can change: every reader must answer or refuse, never crash, and what
// it read must write back to a text that reads the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/system_route/linux_proxy_values.h"
#include "client/system_route/macos_proxy_parsers.h"
#include "client/system_route/windows/reg_query_output.h"

namespace {

template <typename F>
void refusedOnlyAsFormat(F&& read) {
  try {
    read();
  } catch (const kq::FormatException&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  refusedOnlyAsFormat([&] {
    const kq::GVariantValue value = kq::parseGVariantText(text);
    if (value.kind == kq::GVariantValue::Kind::string && kq::parseGVariantText(kq::gvariantString(value.text)) != value)
      __builtin_trap();
    if (value.kind == kq::GVariantValue::Kind::stringList &&
        kq::parseGVariantText(kq::gvariantStringList(value.list)).list != value.list)
      __builtin_trap();
  });
  refusedOnlyAsFormat([&] { (void)kq::parseGsettingsListing(text); });
  refusedOnlyAsFormat([&] { (void)kq::parseKioslaveProxy(text); });
  const auto entries = kq::splitKdeList(text);
  if (kq::splitKdeList(kq::joinKdeList(entries)) != entries) __builtin_trap();

  (void)kq::parseRegQueryValue(text, "ProxyEnable");

  refusedOnlyAsFormat([&] { (void)kq::macNetworkServices(text, true); });
  refusedOnlyAsFormat([&] { (void)kq::parseMacProxyState("Wi-Fi", text); });
  refusedOnlyAsFormat([&] { (void)kq::parseMacBypassDomains(text); });
  refusedOnlyAsFormat([&] { (void)kq::parseMacAutoProxy("Wi-Fi", text, text); });
  return 0;
}
