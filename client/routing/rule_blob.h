#pragma once
// The rule blob: the compact binary form of one set of routing rule lists ("RLRB", versions 1 and
// 2), used by the airport's routing-rules pack, its disk cache and the rule subscription blobs.
// Decoding reads views into the blob and checks every length before it reads or allocates, so a
// damaged or hostile blob fails early. Both directions are pure and run on workers.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/routing/routing_inputs.h"

namespace kq {

class RoutingRulesBinaryReader {
 public:
  // RoutingRulesBinaryDecodeException for a structural error, FormatException for malformed UTF-8,
  // RangeError for a fetched_at outside the representable time range.
  static RoutingRuleLists decode(std::span<const std::uint8_t> bytes);

  // Bytes decoded while they arrive, as a file read in pieces: `extent` is where they land, and a
  // read past what arrived asks `arrived` for the end it needs; it returns how many bytes are there
  // (waiting, if it must), fewer than that end only once no more will come. The lists are decode's
  // over the bytes that came, and what decode refuses of them is refused (the error may differ when
  // fewer came than the extent holds).
  using Arrived = std::function<std::size_t(std::size_t end)>;
  static RoutingRuleLists decodeArriving(std::span<const std::uint8_t> extent, const Arrived& arrived);

  explicit RoutingRulesBinaryReader(std::span<const std::uint8_t> bytes) : bytes_(bytes), available_(bytes.size()) {}
  std::uint8_t readU8();
  std::uint16_t readU16();
  std::uint32_t readU32();
  std::uint64_t readU64();  // low word, then high word; at most 2^53 - 1
  std::span<const std::uint8_t> readBytes(std::size_t n);
  std::vector<std::string> readSection();
  void ensureAvailable(std::size_t n);
  std::size_t offset() const { return offset_; }

 private:
  RoutingRuleLists decodeAll();
  [[gnu::noinline]] void awaitBytes(std::size_t n);

  std::span<const std::uint8_t> bytes_;
  std::size_t available_;  // bytes there to read: all of them unless they are still arriving
  const Arrived* arrived_ = nullptr;
  std::size_t offset_ = 0;
};

// ArgumentError when airport_id is longer than 255 bytes or version longer than 65535 bytes.
// Entries longer than 65535 bytes are left out.
std::vector<std::uint8_t> encodeRoutingRulesBinary(const RoutingRuleLists& lists);

}  // namespace kq
