#pragma once
// The egress journal: every read or change of the intent ledger and the selected-node record is
// one request to a journal worker, a thread started for that request alone. It takes the file's
// lock, performs one operation through the private file layer, replies once and ends, so no file
// work, lock wait or flush ever runs on the UI thread. Request and reply are copied JSON maps.
//
// Client side (UI thread): EgressJournal::call sends one request and maps the reply back to the
// error kind the worker raised (FormatException, StateError, FileSystemException with its path and
// OS error). TransactionalEgressJournalHandle orders ledger changes through a process-wide queue
// per ledger path; SelectedNodeFile sends its requests unqueued (the file lock orders them).
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"
#include "client/system_route/egress/egress_ledger.h"
#include "client/system_route/egress/egress_records.h"
#include "client/system_route/egress/private_file_layer.h"

namespace kq {

// Where the worker's one message goes. The first message wins; once the client has taken it the
// channel is closed and anything later is dropped. Safe between the worker and the UI thread.
class JournalReplyChannel {
 public:
  void send(nlohmann::ordered_json message);
  void close();
  // The first message, if any arrived.
  std::optional<nlohmann::ordered_json> first() const;

 private:
  mutable std::mutex mutex_;
  std::optional<nlohmann::ordered_json> first_;
  bool closed_ = false;
};

// One request as the worker receives it: the message map and the channel for its reply (the
// "reply_port"; a request without one is dropped unanswered).
struct EgressJournalRequest {
  nlohmann::ordered_json message;
  std::shared_ptr<JournalReplyChannel> replyPort;
};

// The first message on a reply channel, as the caller sees it: the success reply's "result", or
// the error it describes. Null is the worker's exit notice, a list its uncaught-error notice.
// Throws FormatException, StateError or FileSystemException.
nlohmann::ordered_json interpretJournalReply(const nlohmann::ordered_json& message);

// The worker's body for one request, over one file layer. Runs on the worker thread.
class EgressJournalWorker {
 public:
  EgressJournalWorker(EgressPrivateFiles& files, Clock& clock) : files_(files), clock_(clock) {}

  // Performs the request and sends exactly one reply, except for the diagnostic early exit.
  void run(const EgressJournalRequest& request);

  // The operations, each inside the target's lock.
  static EgressLedgerEntries readLedger(EgressLockedFile& file);
  static void writeLedger(EgressLockedFile& file, const EgressLedgerEntries& entries);
  static nlohmann::ordered_json readIntents(EgressLockedFile& file);
  static void appendIntent(EgressLockedFile& file, const EgressIntent& intent);
  static void replaceIntent(EgressLockedFile& file, const EgressIntent& intent, const std::string& expectedOperationId);
  static void removeIntent(EgressLockedFile& file, const EgressIntent& intent);
  static std::optional<DurableSelectedNode> loadSelectedRecord(EgressLockedFile& file);
  static nlohmann::ordered_json readSelected(EgressLockedFile& file);
  static void writeSelected(EgressLockedFile& file, const DurableSelectedNode& record);
  static void removeSelected(EgressLockedFile& file, const DurableSelectedNode& record);

 private:
  nlohmann::ordered_json runRead(const nlohmann::ordered_json& message, const std::string& operation);
  nlohmann::ordered_json runMutation(const nlohmann::ordered_json& message);
  nlohmann::ordered_json dispatch(const nlohmann::ordered_json& message, const std::string& operation, EgressLockedFile& file);

  EgressPrivateFiles& files_;
  Clock& clock_;
};

// Makes the file layer of one worker, on that worker's thread.
using EgressPrivateFilesFactory = std::function<std::unique_ptr<EgressPrivateFiles>(Clock&)>;

// What a journal worker thread runs: builds its file layer, runs the worker, and reports an exit
// without a reply (null) or an error that escaped (a list: error text, stack text).
void runEgressJournalWorkerThread(const EgressJournalRequest& request, const EgressPrivateFilesFactory& files, Clock& clock);

class EgressJournal {
 public:
  // An empty factory means this platform's layer.
  explicit EgressJournal(EgressPrivateFilesFactory files = {}, Clock& clock = Clock::system());
  // The journal over the platform's layer and the system clock.
  static std::shared_ptr<const EgressJournal> standard();

  // One request on a worker of its own; waits without a time limit (the file layer bounds its
  // own waits). UI thread.
  QCoro::Task<nlohmann::ordered_json> call(nlohmann::ordered_json request) const;

 private:
  EgressPrivateFilesFactory files_;
  Clock* clock_;
};
using EgressJournalPtr = std::shared_ptr<const EgressJournal>;

// The journal folder under the application-support folder, and the two files in it.
std::filesystem::path egressJournalDir(const std::filesystem::path& appSupportDir);
std::filesystem::path egressLedgerPath(const std::filesystem::path& appSupportDir);
std::filesystem::path selectedNodePathBeside(const std::filesystem::path& ledgerPath);

// The per-path queue's key: the lower-cased absolute, normalised path.
std::string egressLedgerQueueKey(const std::string& ledgerPath);
// Ledger paths with requests still queued (diagnostics and tests). UI thread.
std::size_t egressLedgerQueueSize();

// The ledger as its callers reach it. Copies share one state (the path and the completion of the
// last request queued through it), so a copy may be held by any coroutine. UI thread only.
class TransactionalEgressJournalHandle {
 public:
  explicit TransactionalEgressJournalHandle(std::string ledgerPath, EgressJournalPtr journal = EgressJournal::standard());

  const std::string& path() const;

  // Waits for this handle's queued requests (not those of other handles), then reads.
  QCoro::Task<std::vector<EgressIntent>> read() const;
  // Queued behind every earlier request on the same ledger path, from any handle.
  QCoro::Task<void> writeNew(const EgressIntent& intent) const;
  QCoro::Task<void> replace(const EgressIntent& intent, std::string expectedOperationId) const;
  QCoro::Task<void> remove(const EgressIntent& intent) const;
  // The request through the queue; the caller gets its result or error, later requests run either way.
  QCoro::Task<nlohmann::ordered_json> enqueue(nlohmann::ordered_json request) const;
  // The one intent of that operation id, if any; FormatException when the ledger holds several.
  QCoro::Task<std::optional<EgressIntent>> findIntent(std::string operationId) const;
  // Removes every entry, one queued "remove" after another, in ledger order.
  QCoro::Task<void> removeAllIntents() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The selected-node record beside a ledger. Requests are not queued.
class SelectedNodeFile {
 public:
  explicit SelectedNodeFile(const std::string& ledgerPath, EgressJournalPtr journal = EgressJournal::standard());

  const std::string& path() const { return path_; }
  QCoro::Task<std::optional<DurableSelectedNode>> read() const;
  QCoro::Task<void> write(const DurableSelectedNode& record) const;
  // Removes the file only while it still holds `expected`; StateError otherwise (also when absent).
  QCoro::Task<void> remove(const DurableSelectedNode& expected) const;

 private:
  std::string path_;
  EgressJournalPtr journal_;
};

}  // namespace kq
