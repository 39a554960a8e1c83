// libFuzzer target: the egress journal's files and the core's egress answers are outside input (a
// crash, another run or another program may have left anything there). The first byte picks a
// reader, the rest is the file's bytes or the answer's JSON text. A reader either refuses with the
// error its header names or returns a value that keeps its rules and reads back the same.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/errors/route_exceptions.h"
#include "client/foundation/values/value_readers.h"
#include "client/system_route/egress/egress_ledger.h"
#include "client/system_route/egress/egress_management_responses.h"
#include "client/system_route/egress/egress_records.h"
#include "client/system_route/egress/egress_switch_result.h"

namespace {

using Json = nlohmann::ordered_json;

// What the host expects in the answers that echo its request; seeds carry the same values.
const std::string kExpectedOperation = "op-1";
constexpr std::int64_t kExpectedGeneration = 7;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

// The answer as the binding hands it over: none when the core's text is not JSON.
std::optional<Json> answerOf(std::string_view text) {
  try {
    return kq::decodeJson(text);
  } catch (const kq::FormatException&) {
    return std::nullopt;
  }
}

bool inGenerationRange(std::int64_t generation) { return generation >= 1 && generation <= kq::kMaxEgressGeneration; }

void checkIntent(const kq::EgressIntent& intent) {
  require(!intent.operationId.empty() && intent.operationId.size() <= 128);
  require(intent.generationId.has_value() == kq::carriesGenerationId(intent.phase));
  require(!intent.generationId || inGenerationRange(*intent.generationId));
  require(!intent.dialAddress || !intent.dialAddress->empty());
  require(kq::EgressIntent::fromJson(intent.toJson()) == intent);
}

template <typename Read>
void refusedAsFormat(Read&& read) {
  try {
    read();
  } catch (const kq::FormatException&) {
  }
}

// Management readers may also report the core's coded failure, whose code must be a known one.
template <typename Read>
void refusedAsFormatOrCoded(Read&& read) {
  try {
    read();
  } catch (const kq::FormatException&) {
  } catch (const kq::TransactionalEgressException& e) {
    require(kq::isTransactionalEgressErrorCode(e.errorCode()));
  }
}

void readIntent(std::string_view text) {
  const std::optional<Json> value = answerOf(text);
  if (!value) return;
  refusedAsFormat([&] { checkIntent(kq::EgressIntent::fromJson(*value)); });
}

void readLedger(std::string_view bytes) {
  refusedAsFormat([&] {
    const kq::EgressLedgerEntries entries = kq::parseEgressLedgerBytes(bytes);
    require(entries.size() <= kq::kMaxEgressLedgerEntries);
    std::set<std::string> ids;
    for (const auto& entry : entries) {
      checkIntent(entry);
      require(ids.insert(entry.operationId).second);
    }
    require(kq::parseEgressLedgerBytes(kq::encodeEgressLedger(entries)) == entries);
  });
}

void readSelectedNode(std::string_view bytes) {
  refusedAsFormat([&] {
    const kq::DurableSelectedNode record = kq::parseSelectedNodeBytes(bytes);
    require(kq::isEgressDigest(record.stableNodeId) && kq::isEgressDigest(record.accountScope) &&
            kq::isEgressDigest(record.airportScope));
    require(kq::parseSelectedNodeBytes(kq::encodeSelectedNode(record)) == record);
  });
}

void readEnvelope(std::string_view text) {
  refusedAsFormatOrCoded([&] { require(kq::parseEgressManagementEnvelope(answerOf(text)).is_object()); });
}

void readConfigure(std::string_view text) {
  refusedAsFormatOrCoded([&] { (void)kq::EgressConfigureResult::fromResponse(answerOf(text)); });
}

void readIdentity(std::string_view text) {
  refusedAsFormatOrCoded([&] {
    const std::string fingerprint = kq::EgressIdentityResult::fromResponse(answerOf(text)).configFingerprint;
    require(fingerprint.starts_with("hmac-sha256:") && kq::isEgressDigest(std::string_view(fingerprint).substr(12)));
  });
}

void readAck(std::string_view text) {
  refusedAsFormatOrCoded(
      [&] { (void)kq::EgressAckResult::fromResponse(answerOf(text), kExpectedGeneration, kExpectedOperation); });
}

void readRecovery(std::string_view text) {
  refusedAsFormatOrCoded([&] {
    const kq::EgressRecoveryStatus status = kq::EgressRecoveryStatus::fromResponse(answerOf(text));
    if (status.phase == kq::TransactionalEgressRecoveryPhase::clean) {
      require(status == kq::EgressRecoveryStatus{});
    } else {
      require(status.scopeId.starts_with("sha256:") && !status.operationId.empty() &&
              inGenerationRange(status.generationId) && status.configFingerprint.starts_with("hmac-sha256:"));
    }
  });
}

void readSwitch(std::string_view text) {
  refusedAsFormat([&] {
    const kq::NativeEgressSwitchResult result = kq::parseEgressSwitchResponse(answerOf(text), kExpectedOperation);
    require(result.operationId == kExpectedOperation && inGenerationRange(result.generationId));
  });
}

using Reader = void (*)(std::string_view);
constexpr Reader kReaders[] = {readIntent,    readLedger,   readSelectedNode, readEnvelope, readConfigure,
                               readIdentity,  readAck,      readRecovery,     readSwitch};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // '0' picks the first reader, so the seeds stay readable text.
  const std::size_t reader = static_cast<std::uint8_t>(data[0] - '0') % std::size(kReaders);
  kReaders[reader](std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  return 0;
}
