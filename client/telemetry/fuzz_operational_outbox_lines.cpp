// libFuzzer target: the records of the operational error outbox as a damaged or foreign journal
// may hold them. Every input line is sealed as a record and the journal loaded: the load never
// fails on a record, and every event it keeps has a valid id and passes validation again.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "client/foundation/log/sealed_line.h"
#include "client/telemetry/operational_outbox_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<std::uint8_t> key(32, 0x42);
  static const auto file =
      std::filesystem::temp_directory_path() / ("kq-fuzz-outbox-" + std::to_string(::getpid()) + ".enc");
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    std::istringstream lines(std::string(reinterpret_cast<const char*>(data), size));
    std::string line;
    while (std::getline(lines, line)) out << kq::sealLogLine(line, key) << '\n';
  }
  kq::OperationalOutboxFile journal(file, key, [] { return std::int64_t{0}; });
  const auto live = journal.loadAll();
  for (const auto& [id, event] : live.entries()) {
    if (!kq::isValidOutboxId(id)) __builtin_trap();
    if (kq::OperationalOutboxFile::validateEvent(event)["event_id"] != id) __builtin_trap();
  }
  return 0;
}
