/*
 * Converts RoutingRuleLists to and from a compact little-endian binary blob. The encoder measures
 * everything first, allocates once and fills the buffer through an unchecked Writer. The decoder
 * moves a single offset forward, and its reads pass through ensureAvailable, which can wait for
 * bytes that are still arriving. Both sides must keep the same field order: magic, version,
 * airport id, version text, time, then four or six sections as the version byte says.
 */
#include "client/routing/rule_blob.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/errors/routing_exceptions.h"
#include "client/foundation/text/byte_text.h"
#include "client/foundation/text/text_units.h"

namespace kq {
namespace {

constexpr std::uint8_t kMagic[4] = {0x52, 0x4C, 0x52, 0x42};
constexpr std::uint8_t kVersionFourLists = 1;
constexpr std::uint8_t kVersionSixLists = 2;
constexpr std::uint32_t kMaxHighWord = 0x1FFFFF;  // keeps the seconds below 2^53
// These two limits follow from the length prefixes, one byte for the airport id and two for the
// version text and each entry.
constexpr std::size_t kMaxAirportIdBytes = 255;
constexpr std::size_t kMaxShortTextBytes = 65535;

// Only ASCII bytes: the common case for domains and addresses, checked a word at a time.
bool isAscii(const std::uint8_t* p, std::size_t n) {
  // All bytes are ORed together, so one byte of 0x80 or more leaves a top bit that the final mask
  // finds. The tail bytes land in the lowest byte, which the mask covers too. Byte order plays no
  // part, and memcpy allows any alignment.
  std::uint64_t high = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    high |= word;
  }
  for (; i < n; ++i) high |= p[i];
  return (high & 0x8080808080808080ULL) == 0;
}

// The failures build their texts out of line, so the reads that check for them stay small.
[[noreturn, gnu::cold, gnu::noinline]] void throwTruncated(std::size_t offset, std::size_t need, std::size_t have) {
  throw RoutingRulesBinaryDecodeException("truncated at offset " + std::to_string(offset) + " (need " +
                                          std::to_string(need) + ", have " + std::to_string(have) + ")");
}

[[noreturn, gnu::cold, gnu::noinline]] void throwBadUtf8(std::size_t at) {
  throw FormatException("invalid UTF-8 in the rule blob text at offset " + std::to_string(at));
}

// Strict UTF-8 of a text of the blob; `at` is where it starts, for the message.
std::string_view utf8View(std::span<const std::uint8_t> bytes, std::size_t at) {
  // The view points into the blob without copying, so the caller must copy it before the blob goes
  // away.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!isAscii(bytes.data(), bytes.size()) && !isValidUtf8(text)) throwBadUtf8(at);
  return text;
}

// Writes into a buffer sized exactly beforehand.
struct Writer {
  // Nothing checks for the end of the buffer. The size computed by encodeRoutingRulesBinary must
  // match every write, so a new field has to be added in both places.
  std::uint8_t* at;
  void u8(std::uint8_t v) { *at++ = v; }
  void u16(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v));
    u8(static_cast<std::uint8_t>(v >> 8));
  }
  void u32(std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) u8(static_cast<std::uint8_t>(v >> shift));
  }
  void text(std::string_view t) {
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!t.empty()) std::memcpy(at, t.data(), t.size());
    at += t.size();
  }
  void section(const std::vector<std::string>& entries) {
    std::uint32_t kept = 0;
    // Entries too long for a 16-bit length are left out, so the count has to be taken over the
    // kept ones. The same test stands in the loop below and in sectionBytes, and all three must
    // agree.
    for (const auto& e : entries) kept += e.size() <= kMaxShortTextBytes ? 1 : 0;
    u32(kept);
    for (const auto& e : entries) {
      if (e.size() > kMaxShortTextBytes) continue;
      u16(static_cast<std::uint16_t>(e.size()));
      text(e);
    }
  }
};

// Four bytes for the count, then two plus the text for each kept entry: a section with only
// "a.lan" takes 4 + 2 + 5 = 11.
std::size_t sectionBytes(const std::vector<std::string>& entries) {
  std::size_t n = 4;
  for (const auto& e : entries)
    if (e.size() <= kMaxShortTextBytes) n += 2 + e.size();
  return n;
}

}  // namespace

void RoutingRulesBinaryReader::ensureAvailable(std::size_t n) {
  // Subtracting cannot wrap because offset_ never passes available_, whereas offset_ + n could.
  if (n > available_ - offset_) [[unlikely]]
    awaitBytes(n);
}

void RoutingRulesBinaryReader::awaitBytes(std::size_t n) {
  // The callback is given the end offset this read needs, capped at the extent, and answers how
  // many bytes are there. The clamp keeps available_ from shrinking or passing the extent. It is
  // asked once per shortfall; if bytes are still lacking, the read fails as truncated.
  if (arrived_ && available_ < bytes_.size())
    available_ = std::clamp((*arrived_)(std::min(offset_ + n, bytes_.size())), available_, bytes_.size());
  const std::size_t have = available_ - offset_;
  if (n > have) throwTruncated(offset_, n, have);
}

std::uint8_t RoutingRulesBinaryReader::readU8() {
  ensureAvailable(1);
  return bytes_[offset_++];
}

std::uint16_t RoutingRulesBinaryReader::readU16() {
  ensureAvailable(2);
  const auto* p = bytes_.data() + offset_;
  offset_ += 2;
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t RoutingRulesBinaryReader::readU32() {
  ensureAvailable(4);
  const auto* p = bytes_.data() + offset_;
  offset_ += 4;
  // Each byte is widened before the shift, since shifting an int by 24 could reach the sign bit.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint64_t RoutingRulesBinaryReader::readU64() {
  // Asking for all eight bytes at once makes a truncation report the start of the field and not
  // its second half.
  ensureAvailable(8);
  const std::size_t at = offset_;
  const std::uint32_t low = readU32();
  const std::uint32_t high = readU32();
  if (high > kMaxHighWord)
    throw RoutingRulesBinaryDecodeException("u64 at offset " + std::to_string(at) +
                                            " exceeds the exactly-representable integer range (hi=" +
                                            std::to_string(high) + ", lo=" + std::to_string(low) + ")");
  return (static_cast<std::uint64_t>(high) << 32) | low;
}

std::span<const std::uint8_t> RoutingRulesBinaryReader::readBytes(std::size_t n) {
  ensureAvailable(n);
  auto view = bytes_.subspan(offset_, n);
  offset_ += n;
  return view;
}

std::vector<std::string> RoutingRulesBinaryReader::readSection() {
  const std::uint32_t count = readU32();
  // Measured against the whole extent, not available_, so a valid count is not refused just
  // because its entries have yet to arrive. With 11 bytes left at most 5 entries are possible.
  const std::size_t remaining = bytes_.size() - offset_;
  // Every entry takes at least its 2-byte length, so a forged count fails here, before the list
  // is allocated.
  if (count > remaining / 2)
    throw RoutingRulesBinaryDecodeException("section count " + std::to_string(count) + " exceeds upper bound " +
                                            std::to_string(remaining / 2) + " (remaining bytes " +
                                            std::to_string(remaining) + ")");
  std::vector<std::string> entries;
  entries.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint16_t length = readU16();
    // Saved first because readBytes moves offset_, and an error should name the start of the text.
    const std::size_t at = offset_;
    entries.emplace_back(utf8View(readBytes(length), at));
  }
  return entries;
}

RoutingRuleLists RoutingRulesBinaryReader::decodeArriving(std::span<const std::uint8_t> extent, const Arrived& arrived) {
  RoutingRulesBinaryReader reader(extent);
  // Starting from zero makes even the magic wait for the callback. The reader keeps only a pointer
  // to it, which is enough because decoding finishes within this call.
  reader.available_ = 0;
  reader.arrived_ = &arrived;
  return reader.decodeAll();
}

RoutingRuleLists RoutingRulesBinaryReader::decode(std::span<const std::uint8_t> bytes) {
  RoutingRulesBinaryReader reader(bytes);
  return reader.decodeAll();
}

RoutingRuleLists RoutingRulesBinaryReader::decodeAll() {
  const auto magic = readBytes(4);
  if (!std::equal(magic.begin(), magic.end(), std::begin(kMagic)))
    throw RoutingRulesBinaryDecodeException("bad magic " + hexEncode(magic));
  // Checked before anything else is read, as the version decides how many sections follow.
  const std::uint8_t version = readU8();
  if (version != kVersionFourLists && version != kVersionSixLists)
    throw RoutingRulesBinaryDecodeException("unsupported format version " + std::to_string(version) + " (expected " +
                                            std::to_string(kVersionFourLists) + " or " +
                                            std::to_string(kVersionSixLists) + ")");

  RoutingRuleLists lists;
  const std::uint8_t airportLength = readU8();
  std::size_t at = offset();
  lists.airportId = utf8View(readBytes(airportLength), at);
  const std::uint16_t versionLength = readU16();
  at = offset();
  lists.version = utf8View(readBytes(versionLength), at);

  const std::uint64_t seconds = readU64();
  const std::uint64_t milliseconds = seconds * 1000;  // below 2^53 * 1000, no overflow
  // Refused before the conversion below, so an impossible time ends in a RangeError and never
  // becomes a WideTime.
  if (milliseconds > static_cast<std::uint64_t>(kMaxWideTimeMilliseconds))
    throw RangeError("fetched_at " + std::to_string(milliseconds) +
                     " ms after the epoch is outside the representable time range");
  lists.fetchedAt = WideTime(std::chrono::seconds(static_cast<std::int64_t>(seconds)));

  lists.directDomains = readSection();
  lists.directIps = readSection();
  lists.blockDomains = readSection();
  lists.proxyDomains = readSection();
  // A four-list blob leaves blockIps and proxyIps empty, which is also the condition under which
  // the encoder chooses that version.
  if (version == kVersionSixLists) {
    lists.blockIps = readSection();
    lists.proxyIps = readSection();
  }
  return lists;
}

std::vector<std::uint8_t> encodeRoutingRulesBinary(const RoutingRuleLists& lists) {
  // An overlong id or version text is an error, unlike an overlong list entry, which is silently
  // skipped.
  if (lists.airportId.size() > kMaxAirportIdBytes)
    throw ArgumentError("airport_id too long for binary cache format (" + std::to_string(lists.airportId.size()) +
                        " > " + std::to_string(kMaxAirportIdBytes) + " bytes)");
  if (lists.version.size() > kMaxShortTextBytes)
    throw ArgumentError("version too long for binary cache format (" + std::to_string(lists.version.size()) + " > " +
                        std::to_string(kMaxShortTextBytes) + " bytes)");
  const bool sixLists = !lists.blockIps.empty() || !lists.proxyIps.empty();

  // The fixed 16 bytes are 4 of magic, 1 of version, 1 and 2 for the two text lengths, and 8 for
  // the time.
  std::size_t size = 16 + lists.airportId.size() + lists.version.size() + sectionBytes(lists.directDomains) +
                     sectionBytes(lists.directIps) + sectionBytes(lists.blockDomains) +
                     sectionBytes(lists.proxyDomains);
  if (sixLists) size += sectionBytes(lists.blockIps) + sectionBytes(lists.proxyIps);
  std::vector<std::uint8_t> out(size);
  Writer w{out.data()};

  w.text(std::string_view(reinterpret_cast<const char*>(kMagic), sizeof kMagic));
  w.u8(sixLists ? kVersionSixLists : kVersionFourLists);
  w.u8(static_cast<std::uint8_t>(lists.airportId.size()));
  w.text(lists.airportId);
  w.u16(static_cast<std::uint16_t>(lists.version.size()));
  w.text(lists.version);

  // The format holds no time before the epoch; writing the words of a negative count would give
  // a high word the decoder refuses, and the cache would be thrown away on the next load.
  const auto micros = lists.fetchedAt.time_since_epoch().count();
  // Fractions of a second are cut off: 1500000 microseconds are stored as 1, so a decoded time can
  // be slightly earlier than the encoded one.
  const auto seconds = micros > 0 ? static_cast<std::uint64_t>(micros / 1000000) : 0;
  // The cast keeps the low 32 bits and the division yields the high word, in the order readU64
  // expects: 4294967301 is written as 5, then 1.
  w.u32(static_cast<std::uint32_t>(seconds));
  w.u32(static_cast<std::uint32_t>(seconds / 4294967296ULL));

  w.section(lists.directDomains);
  w.section(lists.directIps);
  w.section(lists.blockDomains);
  w.section(lists.proxyDomains);
  // Must use the same condition as the version byte above, or the decoder would read the wrong
  // number of sections.
  if (sixLists) {
    w.section(lists.blockIps);
    w.section(lists.proxyIps);
  }
  return out;
}

}  // namespace kq
