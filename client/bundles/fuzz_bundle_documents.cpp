// The bundle readers over arbitrary input: the core's status document, the panel's fetch answer,
// a journal file, the core's owner text and a kernel version. Each gives a value, none, or (the
// status alone) FormatException; nothing else. The status text, read as it streams, must give
// what its decoded document gives, and a text read in small pieces (as the journal file is) what
// the whole text gives.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "client/bundles/bundle_fetch_protocol.h"
#include "client/bundles/bundle_status.h"
#include "client/bundles/confirmed_envelope_journal.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/values/json_document.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  kq::parseConfirmedJournal(text);
  std::optional<std::string> whole, inPieces;
  try {
    whole = kq::decodeJsonDocument(text).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const kq::FormatException&) {
  }
  std::size_t at = 0;
  const kq::JsonTextSource pieces = [&](char* into, std::size_t room) {
    const std::size_t n = std::min({room, std::size_t{5}, text.size() - at});
    text.copy(into, n, at);
    at += n;
    return n;
  };
  try {
    inPieces = kq::decodeJsonDocument(pieces).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const kq::FormatException&) {
  }
  if (whole != inPieces) std::abort();
  std::optional<kq::BundleStatus> streamed;
  try {
    streamed = kq::parseBundleStatusText(text);
  } catch (const kq::FormatException&) {
  }
  kq::ownerRecordFromLastError("remote_kill_switch_owner:" + text);
  const auto json = nlohmann::ordered_json::parse(text, nullptr, false);
  if (json.is_discarded()) return 0;
  kq::normalizeKernelVersion(json);
  kq::BundleFetchResponse::read(json, 0);
  try {
    const kq::BundleStatus status = kq::parseBundleStatus(json);
    // The library reads deeper documents than the reader accepts: only a text both read compares.
    if (streamed && !(*streamed == status)) std::abort();
  } catch (const kq::FormatException&) {
  }
  return 0;
}
