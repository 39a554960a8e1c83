#pragma once
// DNS wire format for the resolver's own UDP queries: the query packet and a defensive parser of
// the answer. The parser never trusts a field: every offset is bounds-checked, label lengths and
// compression pointers are validated, and the answer must echo our id and question.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kq {

enum class DnsRecordType : std::uint16_t { a = 1, aaaa = 28 };

struct DnsQuery {
  std::string packet;
  std::uint16_t id = 0;
};

// A 16-bit query id from the cryptographic random source.
std::uint16_t randomDnsQueryId();

// nullopt for a name that cannot be encoded (an empty label, a label over 63 bytes, a name over
// 253 bytes): writing such a label would corrupt the packet.
std::optional<DnsQuery> buildDnsQuery(std::string_view name, DnsRecordType type, std::uint16_t id);
std::optional<DnsQuery> buildDnsQuery(std::string_view name, DnsRecordType type);

// The A or AAAA addresses of an answer to (id, name, type), each once, in record order. Empty when
// the message is not such an answer; a message that turns malformed part-way yields what came before.
std::vector<std::string> parseDnsAnswer(std::string_view message, std::uint16_t id, std::string_view name,
                                        DnsRecordType type);

}  // namespace kq
