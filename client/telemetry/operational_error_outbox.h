#pragma once
// The durable journal behind the operational event upload: every operational event is sealed into
// "operational-error-outbox.log.enc" in the logs folder before it is sent, and acknowledged there
// once the panel took it. Every operation runs on one serial lock, its file work on a worker.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/async/serial_queue.h"
#include "client/telemetry/operational_outbox_file.h"
#include "client/telemetry/outbox_journal_key.h"

namespace kq {

class Clock;

class OperationalErrorOutbox {
 public:
  static constexpr const char* kFileName = "operational-error-outbox.log.enc";

  OperationalErrorOutbox(std::filesystem::path file, JournalKeySource key, Clock& clock);
  OperationalErrorOutbox(const OperationalErrorOutbox&) = delete;
  OperationalErrorOutbox& operator=(const OperationalErrorOutbox&) = delete;
  // In the logs folder, under the error journal's key (the telemetry wiring).
  static OperationalErrorOutbox& instance();

  // Validates at once (ArgumentError before anything is queued), then journals.
  QCoro::Task<void> put(const nlohmann::ordered_json& event);
  QCoro::Task<void> ack(const std::string& eventId);
  // Live events in journal order that pass `filter`, at most `limit` (1..100).
  QCoro::Task<std::vector<nlohmann::ordered_json>> readForUpload(
      int limit, std::function<bool(const nlohmann::ordered_json&)> filter = {});
  QCoro::Task<void> drain() { return lock_.drain(); }
  std::uint64_t diskDroppedCount() const { return diskDropped_->load(); }

  static nlohmann::ordered_json validateEvent(const nlohmann::ordered_json& event) {
    return OperationalOutboxFile::validateEvent(event);
  }
  // The capacity rule, shared with the upload's memory index.
  static std::optional<std::string> chooseVictim(const EventBuffer& events, const std::string& incomingClass) {
    return pruneEventBuffer(events, incomingClass);
  }

  // Tests: stops of a crash helper.
  void setStepHook(OperationalOutboxFile::StepHook hook) { hook_ = std::move(hook); }

 private:
  QCoro::Task<OperationalOutboxFile> file();
  // Whether the journal or a companion it is restored from exists. Reading or acknowledging in a
  // journal that does not exist needs no key, so none is minted for it.
  QCoro::Task<bool> journalExists() const;

  std::filesystem::path path_;
  OutboxJournalKey key_;
  Clock& clock_;
  SerialLock lock_;
  std::shared_ptr<std::atomic<std::uint64_t>> diskDropped_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  OperationalOutboxFile::StepHook hook_;
  // What the last operation left, so the next one reads the file only when it changed.
  std::shared_ptr<OperationalOutboxFile::LoadedJournal> loaded_ = OperationalOutboxFile::newLoadedJournal();
};

}  // namespace kq
