// The bundle readers over arbitrary input: the core's status document, the panel's fetch answer,
// a journal file, the core's owner text and a kernel version. Each gives a value, none, or (the
// status alone) FormatException; nothing else.
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/bundles/bundle_fetch_protocol.h"
#include "client/bundles/bundle_status.h"
#include "client/bundles/confirmed_envelope_journal.h"
#include "client/foundation/errors/platform_exceptions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  kq::parseConfirmedJournal(text);
  kq::ownerRecordFromLastError("remote_kill_switch_owner:" + text);
  const auto json = nlohmann::ordered_json::parse(text, nullptr, false);
  if (json.is_discarded()) return 0;
  kq::normalizeKernelVersion(json);
  kq::BundleFetchResponse::read(json, 0);
  try {
    kq::parseBundleStatus(json);
  } catch (const kq::FormatException&) {
  }
  return 0;
}
