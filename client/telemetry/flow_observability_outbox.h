#pragma once
// The durable side of flow observability: "flow-observability-outbox.enc" in the logs folder, sealed
// under the error journal's key, holding the one pending flow batch so that it is sent again under
// the same payload id after a crash. Every operation runs on one serial queue, its file work on a
// worker, and reads the file afresh.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/async/serial_queue.h"
#include "client/telemetry/flow_outbox_file.h"
#include "client/telemetry/outbox_journal_key.h"

namespace kq {

class FlowObservabilityOutbox {
 public:
  static constexpr const char* kFileName = "flow-observability-outbox.enc";

  FlowObservabilityOutbox(std::filesystem::path file, JournalKeySource key);
  FlowObservabilityOutbox(const FlowObservabilityOutbox&) = delete;
  FlowObservabilityOutbox& operator=(const FlowObservabilityOutbox&) = delete;

  QCoro::Task<FlowOutboxState> load();
  // Each validates the batch at once (ArgumentError before anything is queued).
  QCoro::Task<void> putPending(const nlohmann::ordered_json& batch);
  QCoro::Task<void> replacePending(const std::string& expectedPayloadId, const nlohmann::ordered_json& batch);
  QCoro::Task<void> acknowledge(const std::string& payloadId);
  // Deletes the file and its companions; needs no key.
  QCoro::Task<void> reset();

  // Tests: stops of a crash helper.
  void setStepHook(FlowOutboxFile::StepHook hook) { hook_ = std::move(hook); }

 private:
  QCoro::Task<FlowOutboxFile> file();

  std::filesystem::path path_;
  OutboxJournalKey key_;
  SerialQueue queue_;
  FlowOutboxFile::StepHook hook_;
};

}  // namespace kq
