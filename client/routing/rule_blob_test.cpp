/*
 * Tests pin the rule blob's byte layout, its limits and the exact text of its errors, from both
 * directions. Encoder tests compare bytes with a hand-written example or decode them again, while
 * decoder tests feed blobs assembled piece by piece with Blob, so a mistake shared by encoder and
 * decoder can't hide. The main decoder tables run through kDecoders, which repeats each blob whole
 * and in small pieces and expects the same record or the same error either way. Each test builds
 * its own lists and blobs; the shared constants are only read.
 */
#include "client/routing/rule_blob.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/errors/routing_exceptions.h"

namespace kq {
namespace {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::system_clock;

// Little-endian blob pieces, written the way the format lays them out.
struct Blob {
  Bytes bytes;
  Blob& u8(std::uint8_t v) { return bytes.push_back(v), *this; }
  Blob& u16(std::uint16_t v) { return u8(v & 0xFF).u8(v >> 8); }
  // Low half first, as in u16, so u32(1) appends 01 00 00 00. A 64-bit time is written as two of
  // these calls, low word and then high word.
  Blob& u32(std::uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
  Blob& raw(std::string_view s) { return bytes.insert(bytes.end(), s.begin(), s.end()), *this; }
  // The cast keeps only 16 bits of the size, so a text of 65536 bytes or more would get a wrong
  // length here. The over-long entries are tested through the encoder instead.
  Blob& entry(std::string_view s) { return u16(static_cast<std::uint16_t>(s.size())).raw(s); }
  // Magic, format version, airport "A1", version "v1"; fetched_at follows.
  static Blob header(std::uint8_t format = 1) { return Blob().raw("RLRB").u8(format).u8(2).raw("A1").u16(2).raw("v1"); }
};

// The format's own worked example: airport A1, version v1, the epoch, one direct domain a.com.
const Bytes kWorkedExample = {0x52, 0x4C, 0x52, 0x42, 0x01, 0x02, 0x41, 0x31, 0x02, 0x00, 0x76,
                              0x31, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00,
                              0x00, 0x00, 0x05, 0x00, 0x61, 0x2E, 0x63, 0x6F, 0x6D, 0x00, 0x00,
                              0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// fetchedAt is left at its default, and the comparison with kWorkedExample holds only because that
// default is the epoch: bytes 12 to 19 of the example are all zero.
RoutingRuleLists workedExampleLists() {
  RoutingRuleLists lists;
  lists.airportId = "A1";
  lists.version = "v1";
  lists.directDomains = {"a.com"};
  return lists;
}

// The blob decoded while it arrives `step` bytes at a time, as a file read in pieces; no byte past
// what arrived is read.
RoutingRuleLists decodeArriving(const Bytes& blob, std::size_t step, std::size_t stopsAt = SIZE_MAX) {
  const std::size_t comes = std::min(blob.size(), stopsAt);
  // The filler differs from what the blob normally holds, so a decoder that reads ahead of the
  // arrivals gets 0xEE bytes and a wrong result instead of passing by luck.
  Bytes extent(blob.size(), 0xEE);
  std::size_t there = 0;
  const RoutingRulesBinaryReader::Arrived arrived = [&](std::size_t end) {
    // The reader may call back only when it lacks bytes. A request for an end already reached
    // would mean that it lost track of what is available.
    EXPECT_GT(end, there) << "asked for bytes that are there";
    // Pieces are delivered whole, so more may arrive than was asked: with a step of 3 and an end
    // of 4, two rounds leave 6 bytes there. The result falls short of `end` only when `comes` is
    // used up, which is how the callback reports the end of the data.
    while (there < std::min(end, comes)) {
      const std::size_t n = std::min(step, comes - there);
      std::copy_n(blob.begin() + static_cast<std::ptrdiff_t>(there), n, extent.begin() + static_cast<std::ptrdiff_t>(there));
      there += n;
    }
    return there;
  };
  return RoutingRulesBinaryReader::decodeArriving(extent, arrived);
}

// Every decoder of a whole blob: at once, and while it arrives a byte and three bytes at a time.
const std::function<RoutingRuleLists(const Bytes&)> kDecoders[] = {
    [](const Bytes& b) { return RoutingRulesBinaryReader::decode(b); },
    [](const Bytes& b) { return decodeArriving(b, 1); },
    [](const Bytes& b) { return decodeArriving(b, 3); },
};

void expectSameRecord(const RoutingRuleLists& got, const RoutingRuleLists& want) {
  EXPECT_EQ(got.airportId, want.airportId);
  EXPECT_EQ(got.version, want.version);
  EXPECT_EQ(got.fetchedAt, want.fetchedAt);
  // The rule lists are compared by sameRules, so the three fields above are checked on their own
  // to give a readable message when one differs.
  EXPECT_TRUE(RoutingRuleLists::sameRules(&got, want));
}

TEST(RuleBlob, WorkedExampleBothWays) {
  EXPECT_EQ(encodeRoutingRulesBinary(workedExampleLists()), kWorkedExample);
  expectSameRecord(RoutingRulesBinaryReader::decode(kWorkedExample), workedExampleLists());
}

TEST(RuleBlob, RoundTripKeepsTextsAndWholeSeconds) {
  RoutingRuleLists lists;
  lists.airportId = "机场-7";
  lists.version = "2024.05.01+r3";
  // The 987 milliseconds are there to be lost: the blob stores whole seconds, so 1714557600987 ms
  // comes back as 1714557600 s.
  lists.fetchedAt = WideTime(std::chrono::milliseconds(1714557600987));
  lists.directDomains = {"domain:例子.cn", "", "full:a.lan", "full:a.lan"};
  lists.directIps = {"10.0.0.0/8", "2001:db8::/32"};
  lists.blockDomains = {"regexp:^ads\\d+\\.lan$"};
  lists.proxyDomains = {"keyword:emoji-😀"};
  lists.blockIps = {"203.0.113.7/32"};
  lists.proxyIps = {"198.51.100.0/24"};

  const Bytes blob = encodeRoutingRulesBinary(lists);
  // Byte 4 is the format version, right after the four magic bytes. It is 2 here because the block
  // and proxy IP lists are filled.
  EXPECT_EQ(blob[4], 2);
  RoutingRuleLists want = lists;
  want.fetchedAt = WideTime(std::chrono::seconds(1714557600));
  for (const auto& decode : kDecoders) expectSameRecord(decode(blob), want);
  // A file cut short while it is read: the bytes that came are refused wherever they end.
  for (std::size_t stop = 0; stop < blob.size(); ++stop)
    EXPECT_THROW(decodeArriving(blob, 7, stop), RoutingRulesBinaryDecodeException) << "stopped at " << stop;
}

TEST(RuleBlob, FormatVersionFollowsTheIpLists) {
  struct Row {
    std::function<void(RoutingRuleLists&)> fill;
    std::uint8_t format;
  };
  // Direct IPs fit in version 1. Only block or proxy IPs raise the version to 2, so a blob without
  // them keeps the shorter form with four lists.
  const Row rows[] = {
      {[](RoutingRuleLists&) {}, 1},
      {[](RoutingRuleLists& l) { l.directIps = {"1.1.1.1/32"}, l.proxyDomains = {"p.lan"}; }, 1},
      {[](RoutingRuleLists& l) { l.blockIps = {"1.1.1.1/32"}; }, 2},
      {[](RoutingRuleLists& l) { l.proxyIps = {"1.1.1.1/32"}; }, 2},
  };
  for (const auto& row : rows) {
    RoutingRuleLists lists = workedExampleLists();
    row.fill(lists);
    const Bytes blob = encodeRoutingRulesBinary(lists);
    EXPECT_EQ(blob[4], row.format);
    expectSameRecord(RoutingRulesBinaryReader::decode(blob), lists);
  }
}

TEST(RuleBlob, AcceptedShapes) {
  struct Row {
    const char* name;
    Bytes blob;
    RoutingRuleLists want;
  };
  RoutingRuleLists emptyA1;
  emptyA1.airportId = "A1";
  emptyA1.version = "v1";
  RoutingRuleLists raw = emptyA1;
  raw.proxyDomains = {"", "x.lan", "x.lan", " padded "};
  RoutingRuleLists v2 = emptyA1;
  v2.proxyIps = {"192.0.2.0/24"};
  RoutingRuleLists late = emptyA1;
  // Equals the words of the "high word used" row: high 1 and low 0xFFFFFFFF make 0x1FFFFFFFF
  // seconds. A decoder that dropped or swapped the words would fail here.
  late.fetchedAt = WideTime(std::chrono::seconds(0x1FFFFFFFFLL));

  // After the header, the first two u32 values are the time and the rest are section counts: four
  // in version 1, six in version 2. Empty, repeated and blank-padded entries must come back
  // untouched, since the decoder does not tidy texts.
  const Row rows[] = {
      {"v2 with empty ip lists", Blob::header(2).u32(0).u32(0).u32(0).u32(0).u32(0).u32(0).u32(0).u32(0).bytes,
       emptyA1},
      {"v2 ip lists", Blob::header(2).u32(0).u32(0).u32(0).u32(0).u32(0).u32(0).u32(0).u32(1).entry("192.0.2.0/24").bytes,
       v2},
      {"entries unchanged",
       Blob::header().u32(0).u32(0).u32(0).u32(0).u32(0).u32(4).entry("").entry("x.lan").entry("x.lan").entry(" padded ").bytes,
       raw},
      {"trailing bytes ignored", Blob::header().u32(0).u32(0).u32(0).u32(0).u32(0).u32(0).raw("junk\xff").bytes, emptyA1},
      {"high word used", Blob::header().u32(0xFFFFFFFF).u32(1).u32(0).u32(0).u32(0).u32(0).bytes, late},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const auto& decode : kDecoders) expectSameRecord(decode(row.blob), row.want);
  }
}

TEST(RuleBlob, StructuralErrorsNameWhatIsWrong) {
  struct Row {
    Bytes blob;
    std::string message;
  };
  // Offsets follow from the header's 12 bytes (4 magic, 1 version, 1+2 airport, 2+2 version text):
  // the time starts at 12, the first count at 20, the first entry's length at 24 and its text at
  // 26. The count bound is the remaining bytes divided by 2, because even an empty entry takes its
  // two length bytes; 9 bytes left allow 4 entries. A high word of 0x00200000 means 2^53, the
  // first value over the limit.
  const Row rows[] = {
      {{}, "truncated at offset 0 (need 4, have 0)"},
      {{0x52, 0x4C, 0x52}, "truncated at offset 0 (need 4, have 3)"},
      {{0x52, 0x4C, 0x52, 0x43, 0x01}, "bad magic 524c5243"},
      {{0x00, 0xAB, 0x10, 0xFF}, "bad magic 00ab10ff"},
      {Blob().raw("RLRB").u8(3).bytes, "unsupported format version 3 (expected 1 or 2)"},
      {Blob().raw("RLRB").u8(0).bytes, "unsupported format version 0 (expected 1 or 2)"},
      {Blob().raw("RLRB").bytes, "truncated at offset 4 (need 1, have 0)"},
      {Blob().raw("RLRB").u8(1).u8(5).raw("A1").bytes, "truncated at offset 6 (need 5, have 2)"},
      {Blob().raw("RLRB").u8(1).u8(2).raw("A1").u8(2).bytes, "truncated at offset 8 (need 2, have 1)"},
      {Blob::header().u32(0).bytes, "truncated at offset 12 (need 8, have 4)"},
      {Blob::header().u32(0).u32(0x00200000).bytes,
       "u64 at offset 12 exceeds the exactly-representable integer range (hi=2097152, lo=0)"},
      {Blob::header().u32(7).u32(0xFFFFFFFF).bytes,
       "u64 at offset 12 exceeds the exactly-representable integer range (hi=4294967295, lo=7)"},
      {Blob::header().u32(0).u32(0).u32(5).raw("123456789").bytes,
       "section count 5 exceeds upper bound 4 (remaining bytes 9)"},
      {Blob::header().u32(0).u32(0).u32(0xFFFFFFFF).bytes,
       "section count 4294967295 exceeds upper bound 0 (remaining bytes 0)"},
      {Blob::header().u32(0).u32(0).u32(1).u16(6).raw("a.lan").bytes, "truncated at offset 26 (need 6, have 5)"},
      // A version 1 blob missing its fourth list.
      {Blob::header().u32(0).u32(0).u32(0).u32(0).u32(0).bytes, "truncated at offset 32 (need 4, have 0)"},
      // A version 2 blob needs all six.
      {Blob::header(2).u32(0).u32(0).u32(0).u32(0).u32(0).u32(0).u32(0).bytes,
       "truncated at offset 40 (need 4, have 0)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    for (const auto& decode : kDecoders) {
      try {
        decode(row.blob);
        // Reached only when decode did not throw; without it a blob accepted by mistake would pass
        // silently.
        ADD_FAILURE() << "decoded";
      } catch (const RoutingRulesBinaryDecodeException& e) {
        EXPECT_EQ(e.message(), row.message);
        EXPECT_EQ(std::string(e.what()), "RoutingRulesBinaryDecodeException: " + row.message);
      }
    }
  }
}

TEST(RuleBlob, MalformedUtf8AndOutOfRangeTimesFail) {
  // Appends four zero counts, enough to complete a version 1 blob once the time is written. The
  // Blob is taken by value, so the caller's pieces stay as they were.
  const auto rest = [](Blob b) { return b.u32(0).u32(0).u32(0).u32(0).bytes; };
  const Bytes badUtf8[] = {
      rest(Blob().raw("RLRB").u8(1).u8(2).raw("A\xff").u16(0).u32(0).u32(0)),
      rest(Blob().raw("RLRB").u8(1).u8(0).u16(2).raw("\xc0\xaf").u32(0).u32(0)),  // overlong "/"
      Blob::header().u32(0).u32(0).u32(1).entry("\xed\xa0\x80").u32(0).u32(0).u32(0).bytes,  // surrogate
      Blob::header().u32(0).u32(0).u32(0).u32(0).u32(0).u32(1).entry("ok.lan\xe4\xbd").bytes,  // cut short
  };
  for (const auto& blob : badUtf8)
    for (const auto& decode : kDecoders) EXPECT_THROW(decode(blob), FormatException);

  // The widest time a document may name decodes, though the system clock ends in 2262.
  const std::uint64_t widest = kMaxWideTimeMilliseconds / 1000;
  // The cast keeps the low 32 bits and the shift gives the high ones. Comparing with the limit in
  // milliseconds also shows that the limit is a whole number of seconds, as nothing is lost in the
  // division.
  EXPECT_EQ(RoutingRulesBinaryReader::decode(rest(Blob::header().u32(static_cast<std::uint32_t>(widest))
                                                      .u32(static_cast<std::uint32_t>(widest >> 32))))
                .fetchedAt,
            WideTime(std::chrono::milliseconds(kMaxWideTimeMilliseconds)));
  // One second past the limit is still a valid integer for the format, so the refusal must come
  // from the time range and be a RangeError, not a structural error.
  const std::uint64_t past = widest + 1;
  EXPECT_THROW(RoutingRulesBinaryReader::decode(
                   rest(Blob::header().u32(static_cast<std::uint32_t>(past)).u32(static_cast<std::uint32_t>(past >> 32)))),
               RangeError);
  // The largest high word passes the integer check; the time is still beyond the range.
  for (std::uint32_t low : {0u, 0xFFFFFFFFu})
    EXPECT_THROW(RoutingRulesBinaryReader::decode(rest(Blob::header().u32(low).u32(0x1FFFFF))), RangeError);
}

TEST(RuleBlob, EncoderLimits) {
  RoutingRuleLists lists = workedExampleLists();
  // The airport id has a one-byte length, so 255 is the longest that fits; the next lines add one
  // more byte and expect a refusal rather than a cut text.
  lists.airportId = std::string(255, 'a');
  EXPECT_EQ(RoutingRulesBinaryReader::decode(encodeRoutingRulesBinary(lists)).airportId, lists.airportId);
  lists.airportId += 'a';
  try {
    encodeRoutingRulesBinary(lists);
    ADD_FAILURE() << "encoded";
  } catch (const ArgumentError& e) {
    EXPECT_EQ(e.message(), "airport_id too long for binary cache format (256 > 255 bytes)");
  }
  // Bytes, not characters: 86 three-byte characters are 258 bytes.
  std::string wide;
  for (int i = 0; i < 86; ++i) wide += "机";
  lists.airportId = wide;
  EXPECT_THROW(encodeRoutingRulesBinary(lists), ArgumentError);

  lists = workedExampleLists();
  // 65535 is the largest value of the two-byte length, tested at the limit and then one byte over.
  lists.version = std::string(65535, 'v');
  EXPECT_EQ(RoutingRulesBinaryReader::decode(encodeRoutingRulesBinary(lists)).version, lists.version);
  lists.version += 'v';
  try {
    encodeRoutingRulesBinary(lists);
    ADD_FAILURE() << "encoded";
  } catch (const ArgumentError& e) {
    EXPECT_EQ(e.message(), "version too long for binary cache format (65536 > 65535 bytes)");
  }

  // An entry too long for its length field is left out; its neighbours and the count stay right.
  lists = workedExampleLists();
  // The second entry is one byte too long and the third exactly fits, so the written count must be
  // 3, not 4. A count taken before the filtering would make the decoder read one entry too many.
  lists.blockDomains = {"before.lan", std::string(65536, 'x'), std::string(65535, 'y'), "after.lan"};
  const auto decoded = RoutingRulesBinaryReader::decode(encodeRoutingRulesBinary(lists));
  EXPECT_THAT(decoded.blockDomains, testing::ElementsAre("before.lan", std::string(65535, 'y'), "after.lan"));
  EXPECT_EQ(decoded.directDomains, lists.directDomains);
}

TEST(RuleBlob, TimesBeforeTheEpochAreWrittenAsTheEpoch) {
  // Written as raw words, a negative count would give a blob the decoder refuses, and the store
  // would throw its cache away on the next start.
  for (auto before : {std::chrono::milliseconds(-1), std::chrono::milliseconds(-86400000LL * 365 * 30)}) {
    // Rounded down, -1 ms is -1 s, whose high word would be 0xFFFFFFFF, far above the allowed
    // 0x1FFFFF. Both times must give the same bytes as the worked example, whose time is zero.
    RoutingRuleLists lists = workedExampleLists();
    lists.fetchedAt = WideTime(before);
    const Bytes blob = encodeRoutingRulesBinary(lists);
    EXPECT_EQ(blob, kWorkedExample);
    EXPECT_EQ(RoutingRulesBinaryReader::decode(blob).fetchedAt, system_clock::time_point());
  }
}

}  // namespace
}  // namespace kq
