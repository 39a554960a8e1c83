/*
 * Tests the DNS encoder and parser on packets put together byte by byte, without a network. The
 * helpers nest: be16() writes the numbers, record() one resource record, and answer() a header and
 * question in front of the records. The answer table then varies one property at a time around a
 * good reply to id 7 and "host.test".
 */
#include "client/net/dns_message.h"

#include <gtest/gtest.h>

namespace kq {
namespace {

std::string be16(int v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }

// An answer message: header, the question of `qname` and the given records (already encoded).
std::string answer(int id, int flags, const std::string& qname, int qtype, int count, const std::string& records) {
  std::string m = be16(id) + be16(flags) + be16(1) + be16(count) + be16(0) + be16(0);
  // Borrows the encoded name from the query builder: it starts after the 12 header bytes and is
  // two bytes longer than the text. "host.test" gives 11 bytes: 4, host, 4, test, 0. The name must
  // be encodable, as the result is dereferenced unchecked.
  m += buildDnsQuery(qname, DnsRecordType::a, 0)->packet.substr(12, qname.size() + 2);
  return m + be16(qtype) + be16(1) + records;
}

std::string record(const std::string& owner, int type, const std::string& data) {
  // Class 1 and a TTL of 60 seconds; the data length is taken from `data`, so a wrong length is
  // made by passing data of another size.
  return owner + be16(type) + be16(1) + std::string("\0\0\0\x3c", 4) + be16(static_cast<int>(data.size())) + data;
}

const std::string kToQuestion("\xc0\x0c", 2);  // pointer to the question name
// The explicit length is needed because the bytes contain zeros, at which a plain literal would
// end.
const std::string kV4("\x7f\x00\x00\x05", 4);
const std::string kV6("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01", 16);

TEST(DnsMessage, QueryLayout) {
  const auto q = buildDnsQuery("a.Example", DnsRecordType::aaaa, 0xbeef);
  ASSERT_TRUE(q);
  // The literal is split because a hex escape takes in every hex digit that follows: "a" and "E"
  // would otherwise become part of the length bytes before them.
  EXPECT_EQ(q->packet, std::string("\xbe\xef\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x01" "a\x07" "Example\x00\x00\x1c\x00\x01", 27));
  // No name, an empty label in the middle, an empty label in front, and a label of 64 bytes, one
  // over the limit.
  for (const std::string& bad : {std::string(), std::string("a..b"), std::string(".a"), std::string(64, 'x')}) {
    EXPECT_FALSE(buildDnsQuery(bad, DnsRecordType::a, 1)) << bad;
  }
  // A label of exactly 63 bytes is still allowed.
  EXPECT_TRUE(buildDnsQuery(std::string(63, 'x') + ".test", DnsRecordType::a, 1));
}

TEST(DnsMessage, AnswerTable) {
  // An alias record, type 5, whose data is "www" plus a pointer to the question name. It carries
  // no address, so the parser must step over it.
  const std::string cname = record(kToQuestion, 5, std::string("\x03www\xc0\x0c", 6));
  const std::string v4 = record(kToQuestion, 1, kV4);
  struct Case {
    const char* name;
    std::string message;
    std::vector<std::string> want;
  } cases[] = {
      {"cname_then_addresses", answer(7, 0x8180, "host.test", 1, 4, cname + v4 + record(kToQuestion, 28, kV6) + v4),
       {"127.0.0.5", "2001:db8::1"}},
      {"cname_only", answer(7, 0x8180, "host.test", 1, 1, cname), {}},
      {"other_id", answer(8, 0x8180, "host.test", 1, 1, v4), {}},
      {"not_a_response", answer(7, 0x0100, "host.test", 1, 1, v4), {}},
      {"rcode_nxdomain", answer(7, 0x8183, "host.test", 1, 1, v4), {}},
      {"other_question", answer(7, 0x8180, "evil.test", 1, 1, v4), {}},
      {"other_type", answer(7, 0x8180, "host.test", 28, 1, v4), {}},
      {"question_case_differs", answer(7, 0x8180, "HOST.test", 1, 1, v4), {"127.0.0.5"}},
      {"truncated_record_keeps_earlier", answer(7, 0x8180, "host.test", 1, 2, v4 + v4.substr(0, 12)), {"127.0.0.5"}},
      {"rdlength_past_end", answer(7, 0x8180, "host.test", 1, 1, record(kToQuestion, 1, kV4).substr(0, 14)), {}},
      {"wrong_rdlength_skipped", answer(7, 0x8180, "host.test", 1, 2, record(kToQuestion, 1, "\x01\x02\x03") + v4), {"127.0.0.5"}},
      {"ancount_beyond_records", answer(7, 0x8180, "host.test", 1, 9, v4), {"127.0.0.5"}},
      {"reserved_label_type", answer(7, 0x8180, "host.test", 1, 1, record(std::string("\x40", 1), 1, kV4)), {}},
      {"short_header", std::string("\0\x07\x81\x80\0\x01", 6), {}},
  };
  // Flags 0x8180 mark a response without error, and 0x8183 carries result code 3. In the truncated
  // case the 12 leftover bytes hold the owner and the fixed fields but no data, so a length of 4
  // runs past the end and the first address is kept.
  for (const auto& c : cases) {
    EXPECT_EQ(parseDnsAnswer(c.message, 7, "host.test", DnsRecordType::a), c.want) << c.name;
  }
}

TEST(DnsMessage, CompressedQuestionLoopIsRejected) {
  // The question name points at itself: following it must stop, not spin.
  std::string m = be16(7) + be16(0x8180) + be16(1) + be16(1) + be16(0) + be16(0) + std::string("\xc0\x0c", 2) +
                  be16(1) + be16(1) + record(kToQuestion, 1, kV4);
  // The pointer at offset 12 has the target 12, which is not before itself, so it is refused at
  // the first step.
  EXPECT_TRUE(parseDnsAnswer(m, 7, "host.test", DnsRecordType::a).empty());
}

TEST(DnsMessage, QueryIdsAreRandom) {
  std::set<std::uint16_t> ids;
  for (int i = 0; i < 64; ++i) ids.insert(randomDnsQueryId());
  // With 65536 possible ids, 64 draws seldom repeat even once, so the bound leaves ample room for
  // chance.
  EXPECT_GT(ids.size(), 48u);  // a constant or counter source would collapse this
}

}  // namespace
}  // namespace kq
