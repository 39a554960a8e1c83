// The SMBIOS table reader over arbitrary bytes: a UUID text of 36 characters or none, never a read
// past the buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "client/device/identity/smbios_uuid.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly the input's size, so any read beyond it is caught.
  const std::vector<std::uint8_t> table(data, data + size);
  const auto uuid = kq::parseSmbiosUuid(table.data(), table.size());
  if (uuid && uuid->size() != 36) std::abort();
  return 0;
}
