#pragma once
// The file work of the flow observability outbox, on the caller's thread: one sealed line holding
// the one pending flow batch, the record keys already delivered and the account scope both belong
// to. Rewritten whole through ".tmp" and ".bak"; an operation that fails leaves the file as it was.
// Not thread-safe: the outbox runs every call on its serial queue.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/foundation/errors/message_exception.h"
#include "client/foundation/errors/platform_exceptions.h"

namespace kq {

inline constexpr std::uintmax_t kFlowOutboxFileBytes = 2097152;
inline constexpr std::size_t kFlowOutboxDocumentBytes = 1048576;
// The scope of stored state whose account is unknown.
inline constexpr const char* kFlowLegacyUnscoped = "legacy-unscoped";

// The file exists but cannot be read as an outbox (too large, not opened by the key, not the
// document); every read fails so until the outbox is reset.
KQ_STATE_ERROR(FlowOutboxUnreadable);

struct FlowOutboxState {
  std::optional<nlohmann::ordered_json> pending;  // the validated stored batch
  std::vector<std::string> acknowledgedKeys;      // oldest first
  std::optional<std::string> scope;               // a 32-hex scope, kFlowLegacyUnscoped, or none

  bool nothingStored() const { return !pending && acknowledgedKeys.empty() && !scope; }
};

class FlowOutboxFile {
 public:
  // Steps of a write that a crash may interrupt; tests stop there.
  enum class Step { tmpWritten, fileMovedToBak, tmpMovedToFile };
  using StepHook = std::function<void(Step)>;

  FlowOutboxFile(std::filesystem::path file, std::vector<std::uint8_t> key, StepHook hook = {});

  FlowOutboxState load();
  // Each takes a batch that passed validateFlowBatch.
  void putPending(const nlohmann::ordered_json& batch);
  void replacePending(const std::string& expectedPayloadId, const nlohmann::ordered_json& batch);
  void acknowledge(const std::string& payloadId);
  void reset();

 private:
  void write(const std::optional<nlohmann::ordered_json>& pending, const std::vector<std::string>& keys,
             const std::optional<std::string>& scope);
  void step(Step s) const;

  std::filesystem::path file_;
  std::vector<std::uint8_t> key_;
  StepHook hook_;
};

}  // namespace kq
