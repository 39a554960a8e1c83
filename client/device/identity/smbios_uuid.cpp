/*
 * Finds the system UUID in a raw SMBIOS block and reports it as a hardware id outcome.
 * readSmbiosTable fetches the block through the given callback, parseSmbiosUuid walks its
 * structures, and formatSmbiosUuid checks and prints the 16 bytes. A failed read and a missing
 * UUID stay separate results all the way up.
 */
#include "client/device/identity/smbios_uuid.h"

#include <vector>

#include "client/foundation/log/app_log.h"

namespace kq {

std::optional<std::string> formatSmbiosUuid(const std::uint8_t* buffer, std::size_t offset, std::size_t size) {
  // The offset is compared first because the unsigned subtraction would wrap if it lay past the
  // end.
  if (offset > size || size - offset < 16) return std::nullopt;
  const std::uint8_t* b = buffer + offset;
  bool allZero = true, allOnes = true;
  for (int i = 0; i < 16; ++i) {
    allZero = allZero && b[i] == 0x00;
    allOnes = allOnes && b[i] == 0xFF;
  }
  if (allZero || allOnes) return std::nullopt;
  static constexpr char kDigits[] = "0123456789ABCDEF";
  // Indexes into the 16 bytes, with -1 for a hyphen: bytes 00 11 22 33 44 55 66 77 print as
  // "33221100-5544-7766-".
  static constexpr int kOrder[] = {3, 2, 1, 0, -1, 5, 4, -1, 7, 6, -1, 8, 9, -1, 10, 11, 12, 13, 14, 15};
  std::string out;
  for (int i : kOrder) {
    if (i < 0) {
      out.push_back('-');
      continue;
    }
    out.push_back(kDigits[b[i] >> 4]);
    out.push_back(kDigits[b[i] & 0x0F]);
  }
  return out;
}

std::optional<std::string> parseSmbiosUuid(const std::uint8_t* buffer, std::size_t size) {
  if (size < 12) return std::nullopt;
  const int major = buffer[1], minor = buffer[2];
  if (major < 2 || (major == 2 && minor < 6))
    appLog("[SmbiosUuid] pre-2.6 SMBIOS version " + std::to_string(major) + "." + std::to_string(minor) +
           "; UUID formatting assumes 2.6+ byte order");
  // Structures begin after the 8-byte header; the size check above leaves room for at least one
  // 4-byte structure header.
  std::size_t pos = 8;
  while (size - pos >= 4) {
    const std::uint8_t type = buffer[pos];
    const std::uint8_t length = buffer[pos + 1];
    if (type == 127 || length < 4 || length > size - pos) break;
    // The UUID fills bytes 8 to 23 of a type 1 structure. The first one long enough decides: an
    // all-zero UUID there ends the search with none.
    if (type == 1 && length >= 25) return formatSmbiosUuid(buffer, pos + 8, size);
    // Past the formatted area, then past the string set, which ends with two zero bytes.
    std::size_t next = pos + length;
    while (next + 1 < size && !(buffer[next] == 0 && buffer[next + 1] == 0)) ++next;
    if (next + 1 >= size) break;
    pos = next + 2;
    if (pos > size) break;
  }
  return std::nullopt;
}

HardwareIdOutcome readSmbiosTable(const FirmwareTableRead& read) {
  const HardwareIdOutcome failed{HardwareIdStatus::failed, {}, "smbios_load"};
  const HardwareIdOutcome none{HardwareIdStatus::absent, {}, "smbios_none"};
  // A zero size is the call failing, not a table without a UUID: reported as absent, a passing
  // read failure would key the store without the hardware id this machine has.
  const std::uint32_t needed = read(nullptr, 0);
  if (needed == 0) return failed;
  try {
    std::vector<std::uint8_t> buffer(needed);
    const std::uint32_t got = read(buffer.data(), needed);
    // An answer above the buffer size means that the table no longer fits, so the buffer can't be
    // parsed.
    if (got == 0 || got > needed) return failed;
    const auto uuid = parseSmbiosUuid(buffer.data(), got);
    if (!uuid) return none;
    return {HardwareIdStatus::ok, *uuid, "smbios_ok"};
  } catch (...) {
    return failed;
  }
}

}  // namespace kq
