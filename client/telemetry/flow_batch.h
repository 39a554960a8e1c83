#pragma once
// The one pending batch of closed flows: how a close summary from the core is cut down to what
// the panel may see, how a batch is built from the core's pending-flows document, its stored form
// (validated before every store and after every read), the body that is uploaded, and how the
// panel's answer is judged. Pure logic; the outbox stores it, the uploader drives it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kq {

inline constexpr std::size_t kFlowBatchMaxEvents = 200;
inline constexpr std::size_t kFlowUploadBodyBytes = 524288;
inline constexpr std::size_t kFlowStoredBatchBytes = 614400;
inline constexpr std::size_t kFlowAcknowledgedKeysCap = 4096;
inline constexpr std::uint64_t kFlowMaxRevision = 4294967295ULL;
inline constexpr std::uint64_t kFlowMaxSafeInteger = 9007199254740991ULL;

// Exactly 32 lower-case hexadecimal characters.
bool isValidFlowId(std::string_view id);
// "<flow id>:<revision>", the revision 1..4294967295.
bool isValidFlowRecordKey(std::string_view key);
// 1 to 36 ASCII letters, digits, "_", ".", ":" or "-", starting with a letter or digit.
bool isValidFlowPayloadId(std::string_view id);
// A random version-4 UUID in its 36-character form.
std::string newFlowPayloadId();

// The "flow_id" of a summary trimmed and lower-cased (its text form); none unless 32 hex.
std::optional<std::string> normalisedFlowId(const nlohmann::ordered_json& summary);
// The summary's "record_revision" when it is a whole number in 1..4294967295, else 1.
std::uint64_t flowRecordRevision(const nlohmann::ordered_json& summary);
std::string flowRecordKey(const std::string& flowId, std::uint64_t revision);
// A stored key without a colon is a plain flow id of revision 1.
std::string upgradeLegacyRecordKey(const std::string& key);

// The 25 keys a close summary keeps, texts cut, the timeline and correlation attempts rebuilt.
nlohmann::ordered_json sanitizeCloseSummary(const nlohmann::ordered_json& summary, const std::string& flowId,
                                            std::uint64_t revision);

// "app_version", "core_version", "platform", each only when it is a valid version text.
nlohmann::ordered_json flowBatchSource(const std::string& appVersion, const std::string& coreVersion,
                                       const std::string& platform);

struct FlowBatch {
  std::string payloadId;
  std::vector<nlohmann::ordered_json> events;
  std::vector<std::string> flowIds;
  std::vector<std::string> recordKeys;
  std::uint64_t pendingTotal = 0;
  std::uint64_t ringDroppedTotal = 0;
  bool exactAckSupported = false;
  nlohmann::ordered_json source = nlohmann::ordered_json::object();
  std::string accountScope;

  nlohmann::ordered_json toJson() const;
  // Never carries the flow ids, the record keys or the account scope.
  nlohmann::ordered_json uploadBody() const;
  // The read-back rules of the stored form; re-sanitised events that differ get a new payload id.
  // `stored` must already have passed validateFlowBatch.
  static FlowBatch fromJson(const nlohmann::ordered_json& stored, bool acknowledgementAvailable);
};

// The normalised deep copy with "record_keys" filled in; ArgumentError otherwise.
nlohmann::ordered_json validateFlowBatch(const nlohmann::ordered_json& batch);

struct FlowBatchContext {
  std::string accountScope;  // empty: nobody signed in
  std::function<bool(const std::string&)> alreadyAcknowledged;
  bool acknowledgementAvailable = false;
  nlohmann::ordered_json source = nlohmann::ordered_json::object();
};

// A batch from the core's pending-flows document, or none when there is nothing to send.
std::optional<FlowBatch> buildBatch(std::string_view pendingFlowsText, const FlowBatchContext& context);

struct FlowBatchOutcome {
  std::int64_t accepted = 0;
  std::int64_t rejected = 0;
  bool operator==(const FlowBatchOutcome&) const = default;
};

// The durable outcome of an upload answer, or none when the panel did not settle the batch.
std::optional<FlowBatchOutcome> evaluateFlowBatchResponse(const nlohmann::ordered_json& data, std::size_t eventCount);

}  // namespace kq
