// libFuzzer target: DNS answers as they arrive from the network. The message's own id is used, so
// the fuzzer reaches the question and record parsing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/net/dns_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  const std::uint16_t id = size >= 2 ? static_cast<std::uint16_t>((data[0] << 8) | data[1]) : 0;
  for (const auto type : {kq::DnsRecordType::a, kq::DnsRecordType::aaaa}) {
    for (const auto& address : kq::parseDnsAnswer(message, id, "host.test", type)) {
      if (address.empty() || address.size() > 45) __builtin_trap();
    }
  }
  return 0;
}
