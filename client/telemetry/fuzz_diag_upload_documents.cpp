// libFuzzer target: what the diagnostic upload reads back or is answered: a stored queue record,
// "quota.json" and an answer of the exchange. A record that reads writes back to one that reads
// alike; quota counts are never negative; a requested chunk always lies inside its pack.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/telemetry/diag_upload.h"
#include "client/telemetry/diag_upload_stores.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto document = nlohmann::ordered_json::parse(text, nullptr, false);
  if (document.is_discarded()) return 0;
  try {
    const kq::QueuedDiagPack read = kq::queuedDiagPackFromRecord(document);
    const kq::QueuedDiagPack again = kq::queuedDiagPackFromRecord(kq::diagQueueRecord(read));
    if (again.pack.gz != read.pack.gz || again.pack.packId != read.pack.packId || again.created != read.created ||
        again.occurrence.rids.size() != read.occurrence.rids.size())
      __builtin_trap();
  } catch (const kq::FormatException&) {
  }
  if (const auto quota = kq::DiagQuotaStore::normalized(document)) {
    for (const char* key : {"packs", "bytes", "cellular_bytes"})
      if (!(*quota)[key].is_number_unsigned()) __builtin_trap();
  }
  for (const std::size_t packBytes : {std::size_t{0}, std::size_t{1}, std::size_t{600000}}) {
    const kq::DiagExchangeStep step = kq::readDiagAnswer(document, packBytes);
    if (step.chunk && (step.chunk->length == 0 || step.chunk->offset + step.chunk->length > packBytes ||
                       step.chunk->length > kq::DiagUpload::kChunkBytes))
      __builtin_trap();
  }
  return 0;
}
