// libFuzzer target: JSON DNS answers as a DNS-over-HTTPS resolver sends them. The seeds ask about
// "host.test", so the fuzzer reaches the question check, the CNAME chain and the address records.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/net/doh_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  for (const int type : {kq::kDohTypeA, kq::kDohTypeAaaa}) {
    const kq::DohAnswer answer = kq::parseDohAnswer(body, "host.test", type);
    if (answer.addresses.size() > 8 || answer.ttl.count() < 0 || answer.ttl.count() > 300) __builtin_trap();
    for (const auto& address : answer.addresses) {
      if (address.empty() || (address.find(':') != std::string_view::npos) != (type == kq::kDohTypeAaaa))
        __builtin_trap();
    }
  }
  return 0;
}
