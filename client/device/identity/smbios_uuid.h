#pragma once
// The system UUID inside a raw SMBIOS data block (the Windows firmware table layout: calling
// method, major, minor, DMI revision, 4-byte length, then the structures). Qt-free.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "client/device/identity/machine_identity.h"

namespace kq {

std::optional<std::string> parseSmbiosUuid(const std::uint8_t* buffer, std::size_t size);
// 16 bytes at offset as the 36-character upper-case text with the first three groups byte-swapped;
// none when fewer than 16 bytes remain or the bytes are all 0x00 or all 0xFF.
std::optional<std::string> formatSmbiosUuid(const std::uint8_t* buffer, std::size_t offset, std::size_t size);

// The firmware table read as the platform call does it: `read`(nullptr, 0) answers the size the
// table needs, `read`(buffer, size) the bytes copied; 0 means the call failed. A failed call is a
// failed reading ("smbios_load"), a table without a usable UUID is absent ("smbios_none").
using FirmwareTableRead = std::function<std::uint32_t(std::uint8_t* buffer, std::uint32_t size)>;
HardwareIdOutcome readSmbiosTable(const FirmwareTableRead& read);

}  // namespace kq
