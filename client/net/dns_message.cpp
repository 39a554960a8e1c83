/*
 * Encodes DNS queries and decodes the addresses in their answers. A query gets its id from the
 * caller or from OpenSSL's random source, and that id and the name have to be handed to
 * parseDnsAnswer() again to match the reply. The parser checks the header, then the echoed
 * question, then walks the records by offset. skipName() finds where a name ends in the message,
 * while readName() follows pointers to get its text.
 */
#include "client/net/dns_message.h"

#include <arpa/inet.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace kq {
namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kMaxLabel = 63;
constexpr std::size_t kMaxName = 253;
// Pointing backwards does not rule out a loop by itself: a label followed by a pointer to that
// label leads to the same pointer again. This limit ends such a walk.
constexpr int kMaxPointerJumps = 16;

// Reads big-endian without a bounds check, so the caller must know that at + 1 lies inside the
// message. The unsigned casts stop bytes from 0x80 up from being sign-extended.
std::uint16_t read16(std::string_view m, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(m[at]) << 8) | static_cast<unsigned char>(m[at + 1]));
}

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Skips a name at `at`; nullopt when it runs past the message or holds a reserved label type.
std::optional<std::size_t> skipName(std::string_view m, std::size_t at) {
  while (at < m.size()) {
    const auto len = static_cast<unsigned char>(m[at]);
    // A compression pointer takes two bytes and ends the name, whatever it points to.
    if ((len & 0xc0) == 0xc0) return at + 2 <= m.size() ? std::optional(at + 2) : std::nullopt;
    if (len & 0xc0) return std::nullopt;
    if (len == 0) return at + 1;
    // This may step past the end; the loop condition then fails and the result is nullopt.
    at += 1 + len;
  }
  return std::nullopt;
}

// Reads a name with compression; pointers must point backwards and may be followed a few times only,
// so a pointer loop cannot spin. Labels are joined with "." (no trailing dot).
std::optional<std::string> readName(std::string_view m, std::size_t at) {
  std::string name;
  int jumps = 0;
  while (at < m.size()) {
    const auto len = static_cast<unsigned char>(m[at]);
    if ((len & 0xc0) == 0xc0) {
      if (at + 2 > m.size() || ++jumps > kMaxPointerJumps) return std::nullopt;
      // The low 14 bits are the offset: 0xc00c gives 12, the first byte after the header.
      const std::size_t target = read16(m, at) & 0x3fff;
      if (target >= at) return std::nullopt;
      at = target;
      continue;
    }
    if (len & 0xc0) return std::nullopt;
    if (len == 0) return name;
    if (at + 1 + len > m.size()) return std::nullopt;
    if (!name.empty()) name.push_back('.');
    name.append(m.substr(at + 1, len));
    if (name.size() > kMaxName) return std::nullopt;
    at += 1 + len;
  }
  return std::nullopt;
}

std::string addressText(int family, const char* bytes) {
  char text[INET6_ADDRSTRLEN] = {};
  // A failed conversion gives an empty text, which the parser treats as no address.
  if (!inet_ntop(family, bytes, text, sizeof text)) return {};
  return text;
}

}  // namespace

std::uint16_t randomDnsQueryId() {
  unsigned char bytes[2] = {};
  // Throws instead of falling back to a predictable id.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("random source unavailable");
  return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

std::optional<DnsQuery> buildDnsQuery(std::string_view name, DnsRecordType type, std::uint16_t id) {
  if (name.empty() || name.size() > kMaxName) return std::nullopt;
  DnsQuery q{{}, id};
  // 12 header bytes, the name plus 2 for its first length byte and closing zero, then 4 for type
  // and class. "a.Example" has 9 characters and makes 27 bytes.
  q.packet.reserve(kHeaderSize + name.size() + 6);
  put16(q.packet, id);
  // Sets just the recursion-desired flag; the four counts after it announce one question and no
  // records.
  put16(q.packet, 0x0100);
  put16(q.packet, 1);
  put16(q.packet, 0);
  put16(q.packet, 0);
  put16(q.packet, 0);
  std::size_t start = 0;
  // The comparison includes name.size() so that a trailing dot is noticed: for "a." the second
  // round starts at 2, finds an empty label and refuses the name. After a normal last label, start
  // is size + 1 and the loop ends.
  while (start <= name.size()) {
    const std::size_t dot = std::min(name.find('.', start), name.size());
    const std::size_t len = dot - start;
    if (len == 0 || len > kMaxLabel) return std::nullopt;
    q.packet.push_back(static_cast<char>(len));
    q.packet.append(name.substr(start, len));
    start = dot + 1;
  }
  q.packet.push_back('\0');
  put16(q.packet, static_cast<std::uint16_t>(type));
  put16(q.packet, 1);
  return q;
}

std::optional<DnsQuery> buildDnsQuery(std::string_view name, DnsRecordType type) {
  return buildDnsQuery(name, type, randomDnsQueryId());
}

std::vector<std::string> parseDnsAnswer(std::string_view m, std::uint16_t id, std::string_view name,
                                        DnsRecordType type) {
  std::vector<std::string> out;
  if (m.size() < kHeaderSize || read16(m, 0) != id) return out;
  // The top bit of byte 2 marks a response, and the low four bits of byte 3 hold the result code,
  // where 0 means no error.
  if (!(static_cast<unsigned char>(m[2]) & 0x80) || (static_cast<unsigned char>(m[3]) & 0x0f) != 0) return out;
  if (read16(m, 4) != 1) return out;
  const std::uint16_t answers = read16(m, 6);
  if (answers == 0) return out;

  // Both helpers are needed: after following a pointer, readName() no longer knows where the name
  // ended in the question.
  const auto question = readName(m, kHeaderSize);
  const auto afterName = skipName(m, kHeaderSize);
  if (!question || !afterName || *afterName + 4 > m.size()) return out;
  // Names are compared without regard to case, as DNS does; the type and class 1 must match
  // exactly.
  if (lower(*question) != lower(name) || read16(m, *afterName) != static_cast<std::uint16_t>(type) ||
      read16(m, *afterName + 2) != 1) {
    return out;
  }

  std::size_t at = *afterName + 4;
  for (std::uint16_t i = 0; i < answers; ++i) {
    const auto fixed = skipName(m, at);
    // Ten fixed bytes follow the owner name: type 2, class 2, TTL 4 and data length 2, hence the
    // length at offset 8. A record cut short ends the walk but keeps the addresses found so far.
    if (!fixed || *fixed + 10 > m.size()) break;
    const std::uint16_t rtype = read16(m, *fixed);
    const std::uint16_t rdlength = read16(m, *fixed + 8);
    const std::size_t data = *fixed + 10;
    if (data + rdlength > m.size()) break;
    std::string address;
    // An address record with the wrong data length leaves the text empty and is skipped, as are
    // aliases and other types; the walk goes on behind its data.
    if (rtype == 1 && rdlength == 4) address = addressText(AF_INET, m.data() + data);
    if (rtype == 28 && rdlength == 16) address = addressText(AF_INET6, m.data() + data);
    if (!address.empty() && std::find(out.begin(), out.end(), address) == out.end()) out.push_back(std::move(address));
    at = data + rdlength;
  }
  return out;
}

}  // namespace kq
