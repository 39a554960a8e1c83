// libFuzzer target: the lines of the diagnostic ring file as a damaged or foreign file may hold
// them. Each input line is read raw and sealed under the ring's key: nothing throws, and what is
// read back is an error or connect record.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "client/foundation/log/sealed_line.h"
#include "client/telemetry/diag_ring_log.h"

namespace {

void expectRecord(const std::optional<nlohmann::ordered_json>& record) {
  if (!record) return;
  if (!record->is_object()) __builtin_trap();
  const auto& kind = record->at("k");
  if (kind != "error" && kind != "connect") __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<std::uint8_t> key(32, 0x42);
  std::istringstream lines(std::string(reinterpret_cast<const char*>(data), size));
  for (std::string line; std::getline(lines, line);) {
    expectRecord(kq::readRingLine(line, key));
    expectRecord(kq::readRingLine(kq::sealLogLine(line, key), key));
  }
  return 0;
}
