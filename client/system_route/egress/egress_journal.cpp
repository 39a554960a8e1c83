/*
 * Keeps egress intents and the selected-node record in private files, and does the file work on a
 * worker under a file lock. A handle turns each change into a JSON request and queues it behind
 * earlier changes to the same ledger path; the worker then reads, edits and replaces the file. The
 * outcome comes back as one JSON message through a channel that keeps only the first it gets, so
 * errors cross as data and are thrown again for the caller. Ledger reads wait only for their own
 * handle's changes, and selected-node requests bypass the queue and rely on the file lock.
 */
#include "client/system_route/egress/egress_journal.h"

#include <fstream>
#include <unordered_map>
#include <utility>

#include "client/foundation/async/detached.h"
#include "client/foundation/async/shared_task.h"
#include "client/foundation/async/worker.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/values/value_readers.h"

namespace kq {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kSelectedMismatch = "selected-node installed-file mismatch";
constexpr const char* kLedgerMismatch = "egress intent installed-file mismatch";

// Flattens an exception into data that interpretJournalReply can rebuild. "format" and
// "filesystem" return as their own types, while "state" and "other" both come back as StateError.
Json failureReply(std::exception_ptr error) {
  Json reply = Json::object();
  reply["ok"] = false;
  try {
    // Thrown again so that the catch clauses pick the type. The first match wins, so the general
    // handlers have to stay last.
    std::rethrow_exception(error);
  } catch (const FormatException& e) {
    reply["type"] = "format";
    reply["message"] = e.message();
  } catch (const StateError& e) {
    reply["type"] = "state";
    reply["message"] = e.message();
  } catch (const FileSystemException& e) {
    reply["type"] = "filesystem";
    reply["message"] = e.message();
    // An empty path is sent as null, which the reader turns back into an empty text.
    reply["path"] = e.path().empty() ? Json() : Json(e.path());
    // Beyond the path, the OS error travels too: callers tell a busy lock by its code.
    if (const auto& os = e.osError()) reply["os_error"] = Json{{"code", os->code}, {"message", os->message}};
  } catch (const std::exception& e) {
    reply["type"] = "other";
    reply["message"] = std::string(e.what());
  } catch (...) {
    reply["type"] = "other";
    reply["message"] = "unknown error";
  }
  return reply;
}

// Returns null for a value that is not text. The pointer refers into the message, so it holds only
// while the message lives unchanged.
const std::string* textAt(const Json& message, std::string_view key) {
  const Json& value = valueAt(message, key);
  return value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
}

void writeLockMarker(const std::string& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << "locked";
  // Flushed before the check, because a buffered write can fail as late as this, and the
  // destructor would not report it.
  out.flush();
  if (!out) throw FileSystemException("journal lock test marker write failed", path);
}

}  // namespace

// ---- reply channel ----

void JournalReplyChannel::send(nlohmann::ordered_json message) {
  std::lock_guard lock(mutex_);
  // The first message decides the outcome. The exit notice that follows each normal run is dropped
  // here once a reply exists, and anything sent after closing is dropped too.
  if (closed_ || first_) return;
  first_ = std::move(message);
}

// Closing stops later messages but keeps one that has already arrived, so first() still returns
// it.
void JournalReplyChannel::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

std::optional<nlohmann::ordered_json> JournalReplyChannel::first() const {
  std::lock_guard lock(mutex_);
  return first_;
}

// The shape tells how the worker ended: null means it finished without replying, an array means it
// failed outside the request, and an object is a real reply. Null and array are sorted out first,
// since neither carries an "ok" flag.
nlohmann::ordered_json interpretJournalReply(const nlohmann::ordered_json& message) {
  if (message.is_null()) throw StateError("journal worker exited before replying");
  if (message.is_array()) throw StateError("journal worker terminated unexpectedly");
  const Json& ok = valueAt(message, "ok");
  if (!message.is_object() || !ok.is_boolean()) throw StateError("invalid journal worker response");
  if (ok.get<bool>()) return valueAt(message, "result");
  const std::string text = toStringOrNull(valueAt(message, "message")).value_or("journal worker failed");
  const Json& type = valueAt(message, "type");
  if (type == "format") throw FormatException(text);
  if (type == "filesystem") {
    std::optional<OsError> os;
    const Json& osValue = valueAt(message, "os_error");
    // The OS error is rebuilt only when its code reads as an integer: code 5 with message "busy"
    // becomes OsError{5, "busy"}, while a reply without a code gives a FileSystemException with no
    // OS error.
    if (const auto code = toIntOrNull(valueAt(osValue, "code")))
      os = OsError{static_cast<int>(*code), toStringOrNull(valueAt(osValue, "message")).value_or("")};
    throw FileSystemException(text, toStringOrNull(valueAt(message, "path")).value_or(""), os);
  }
  // Also takes any type name not handled above, so an unknown failure still throws.
  throw StateError(text);
}

// ---- worker ----

void EgressJournalWorker::run(const EgressJournalRequest& request) {
  // Without a reply port nothing is run, not even a change to the file.
  if (!request.replyPort) return;
  const Json& message = request.message;
  const std::string* operation = textAt(message, "operation");
  // Leaves without replying, so the null exit notice becomes the first message and the caller gets
  // "journal worker exited before replying".
  if (operation && *operation == "test_early_exit") return;
  Json reply;
  try {
    // A missing or non-text operation also goes to runMutation, which rejects it before any lock
    // is taken.
    Json result = operation && (*operation == "read" || *operation == "selected_read") ? runRead(message, *operation)
                                                                                        : runMutation(message);
    reply = Json::object();
    reply["ok"] = true;
    reply["result"] = std::move(result);
  } catch (...) {
    reply = failureReply(std::current_exception());
  }
  request.replyPort->send(std::move(reply));
}

nlohmann::ordered_json EgressJournalWorker::runRead(const nlohmann::ordered_json& message, const std::string& operation) {
  const std::string* path = textAt(message, "path");
  if (!path) throw ArgumentError("journal read request path must be text");
  Json result;
  // The lambda stores its result in the outer variable while the lock is held. Anything other than
  // "read" counts as a selected-node read, so the caller must pass only those two operations.
  files_.withEgressFileLock(*path, [&](EgressLockedFile& file) {
    result = operation == "read" ? readIntents(file) : readSelected(file);
  });
  return result;
}

nlohmann::ordered_json EgressJournalWorker::runMutation(const nlohmann::ordered_json& message) {
  const std::string* path = textAt(message, "path");
  const std::string* operation = textAt(message, "operation");
  if (!path || !operation) throw FormatException("invalid journal worker request");
  Json result;
  // One lock covers both the read and the replacement, so another holder of the lock cannot change
  // the file between them.
  files_.withEgressFileLock(*path, [&](EgressLockedFile& file) { result = dispatch(message, *operation, file); });
  return result;
}

// Picks the change by name. Records are parsed before the file is touched, so a malformed one
// leaves it as it was. Each branch that succeeds yields null, giving the reply {"ok": true,
// "result": null}.
nlohmann::ordered_json EgressJournalWorker::dispatch(const nlohmann::ordered_json& message, const std::string& operation,
                                                     EgressLockedFile& file) {
  if (operation == "write_new") {
    appendIntent(file, EgressIntent::fromJson(valueAt(message, "intent")));
  } else if (operation == "replace") {
    const std::string* expected = textAt(message, "expected_operation_id");
    if (!expected) throw FormatException("invalid journal replace request");
    replaceIntent(file, EgressIntent::fromJson(valueAt(message, "intent")), *expected);
  } else if (operation == "remove") {
    removeIntent(file, EgressIntent::fromJson(valueAt(message, "intent")));
  } else if (operation == "clear") {
    file.clear();
  } else if (operation == "selected_write") {
    writeSelected(file, DurableSelectedNode::fromJson(valueAt(message, "record")));
  } else if (operation == "selected_remove") {
    removeSelected(file, DurableSelectedNode::fromJson(valueAt(message, "record")));
  } else if (operation == "test_hold_lock") {
    const std::string* marker = textAt(message, "marker_path");
    const Json& duration = valueAt(message, "duration_ms");
    // A fraction such as 1.5 is treated as missing. The limits are inclusive: 1 and 5000 pass, 0
    // and 5001 are refused.
    const auto ms = duration.is_number_integer() ? toIntOrNull(duration) : std::nullopt;
    if (!marker || !ms || *ms < 1 || *ms > 5000) throw FormatException("invalid journal lock test request");
    // Written while the lock is held and before the sleep, so a waiting test that sees the marker
    // knows that the lock is taken.
    writeLockMarker(*marker);
    clock_.sleepFor(std::chrono::milliseconds(*ms));
  } else {
    throw FormatException("unknown journal worker operation");
  }
  return Json();
}

// A missing file is an empty ledger and not an error; bytes that exist must parse.
EgressLedgerEntries EgressJournalWorker::readLedger(EgressLockedFile& file) {
  const auto bytes = file.read(kEgressLedgerFileLimit);
  if (!bytes) return {};
  return parseEgressLedgerBytes(*bytes);
}

void EgressJournalWorker::writeLedger(EgressLockedFile& file, const EgressLedgerEntries& entries) {
  // Encoded in full before the file is replaced, so an encoding failure changes nothing on disk.
  const std::string bytes = encodeEgressLedger(entries);
  file.replace(bytes, kEgressLedgerFileLimit, kLedgerMismatch);
}

nlohmann::ordered_json EgressJournalWorker::readIntents(EgressLockedFile& file) {
  Json list = Json::array();
  for (const auto& entry : readLedger(file)) list.push_back(entry.toJson());
  return list;
}

// If reading or appending throws, the write is never reached and the old ledger stays.
void EgressJournalWorker::appendIntent(EgressLockedFile& file, const EgressIntent& intent) {
  writeLedger(file, ledgerWithAppended(readLedger(file), intent));
}

// The expected operation id goes along with the new intent, so the replacement is bound to the
// entry the caller believes is there.
void EgressJournalWorker::replaceIntent(EgressLockedFile& file, const EgressIntent& intent,
                                        const std::string& expectedOperationId) {
  writeLedger(file, ledgerWithReplaced(readLedger(file), intent, expectedOperationId));
}

void EgressJournalWorker::removeIntent(EgressLockedFile& file, const EgressIntent& intent) {
  const auto rest = ledgerWithRemoved(readLedger(file), intent);
  // An empty ledger is no file at all, never an empty list on disk.
  if (rest.empty())
    file.clear();
  else
    writeLedger(file, rest);
}

std::optional<DurableSelectedNode> EgressJournalWorker::loadSelectedRecord(EgressLockedFile& file) {
  const auto bytes = file.read(kEgressSelectedNodeFileLimit);
  if (!bytes) return std::nullopt;
  return parseSelectedNodeBytes(*bytes);
}

// No file gives null, which readSelectedVia turns back into an empty optional.
nlohmann::ordered_json EgressJournalWorker::readSelected(EgressLockedFile& file) {
  const auto record = loadSelectedRecord(file);
  return record ? record->toJson() : Json();
}

void EgressJournalWorker::writeSelected(EgressLockedFile& file, const DurableSelectedNode& record) {
  file.replace(encodeSelectedNode(record.normalized()), kEgressSelectedNodeFileLimit, kSelectedMismatch);
}

// Removes the record only if it is still the one the caller knows. The encoded forms are compared,
// and a missing file is refused in the same way as a different record, so a stale caller cannot
// delete a newer choice.
void EgressJournalWorker::removeSelected(EgressLockedFile& file, const DurableSelectedNode& record) {
  const auto current = loadSelectedRecord(file);
  if (!current || encodeSelectedNode(*current) != encodeSelectedNode(record))
    throw StateError("selected-node record changed before removal");
  file.clear();
}

// Body of the worker thread. Exceptions are turned into messages here and do not leave the
// function through the thread's task.
void runEgressJournalWorkerThread(const EgressJournalRequest& request, const EgressPrivateFilesFactory& files, Clock& clock) {
  const auto port = request.replyPort;
  const auto notify = [&](Json notice) {
    if (port) port->send(std::move(notice));
  };
  try {
    // The file layer is built inside the try block, so a failing factory is reported as well. It
    // is declared before the worker, which refers to it, and therefore outlives it.
    const auto layer = files ? files(clock) : makeEgressPrivateFiles(clock);
    EgressJournalWorker worker(*layer, clock);
    worker.run(request);
  } catch (const std::exception& e) {
    // The array form marks a failure outside the request. The reader looks only at the shape, so
    // this text does not reach the caller's exception.
    notify(Json::array({std::string(e.what()), ""}));
    return;
  } catch (...) {
    notify(Json::array({"unknown error", ""}));
    return;
  }
  notify(Json());  // the exit notice; ignored when the worker has replied
}

// ---- client ----

EgressJournal::EgressJournal(EgressPrivateFilesFactory files, Clock& clock) : files_(std::move(files)), clock_(&clock) {}

// A function-local static, built once on first use and shared by later callers.
std::shared_ptr<const EgressJournal> EgressJournal::standard() {
  static const auto journal = std::make_shared<const EgressJournal>();
  return journal;
}

// Runs one request on a worker and turns its first message into a result or an exception. It does
// no ordering of its own; that is the handle's part.
QCoro::Task<nlohmann::ordered_json> EgressJournal::call(nlohmann::ordered_json request) const {
  auto channel = std::make_shared<JournalReplyChannel>();
  EgressJournalRequest copy{std::move(request), channel};
  // The factory is copied and the clock taken as a pointer, so the worker does not depend on this
  // journal object. The clock itself must outlive the worker.
  auto files = files_;
  Clock* clock = clock_;
  auto work = [copy = std::move(copy), files = std::move(files), clock] {
    runEgressJournalWorkerThread(copy, files, *clock);
  };
  try {
    // Awaited to the end before the channel is read, so by then the reply or the exit notice has
    // been sent.
    co_await runOnWorker(std::move(work), "kq-egress-jrnl");
  } catch (...) {
    channel->close();
    throw;
  }
  const auto first = channel->first();
  channel->close();
  // An empty channel is read as null and so reported as a worker that never replied.
  co_return interpretJournalReply(first.value_or(Json()));
}

std::filesystem::path egressJournalDir(const std::filesystem::path& appSupportDir) {
  return appSupportDir / kEgressJournalParentDirName / kEgressJournalDirName;
}

std::filesystem::path egressLedgerPath(const std::filesystem::path& appSupportDir) {
  return egressJournalDir(appSupportDir) / kEgressLedgerFileName;
}

// The record lives in the ledger's folder, so moving the ledger path moves both files.
std::filesystem::path selectedNodePathBeside(const std::filesystem::path& ledgerPath) {
  return ledgerPath.parent_path() / kSelectedNodeFileName;
}

// ---- per-path queue ----

namespace {

// Maps a path key to the tail of its latest queued change. It is shared by the handles of the
// process, so two handles on one ledger keep a common order. It has no lock, so its users must
// stay on one thread.
std::unordered_map<std::string, SharedTask<void>>& ledgerQueue() {
  static std::unordered_map<std::string, SharedTask<void>> queue;
  return queue;
}

// Stands in where there is nothing to wait for, so the first request takes the same path as later
// ones.
SharedTask<void> completedTask() {
  Completer<void> done;
  done.complete();
  return done.future();
}

// Waits for this handle's last change and for the last change to the path, which may come from
// another handle. The journal pointer is held by value, so it stays alive while the request waits.
QCoro::Task<Json> runQueued(SharedTask<void> pending, SharedTask<void> previous, EgressJournalPtr journal, Json request) {
  co_await pending;
  co_await previous;
  co_return co_await journal->call(std::move(request));
}

// Makes the tail that successors wait on. It finishes after a success or a failure, so awaiting it
// does not throw the request's error.
QCoro::Task<void> swallowed(SharedTask<Json> run) {
  try {
    co_await run;
  } catch (...) {
    // A failed request fails only its own caller; the next one runs regardless.
  }
}

QCoro::Task<void> dropWhenDone(std::string key, SharedTask<void> tail) {
  co_await tail;
  auto& queue = ledgerQueue();
  const auto it = queue.find(key);
  // Erased only if no later change has taken the slot. With A and then B queued, A finds B's tail
  // and leaves it; B then finds its own and removes it, so the map does not grow with finished
  // paths.
  if (it != queue.end() && it->second == tail) queue.erase(it);
}

QCoro::Task<Json> awaitRun(SharedTask<Json> run) { co_return co_await run; }

QCoro::Task<void> awaitVoid(QCoro::Task<Json> task) { co_await task; }

Json requestFor(const char* operation, const std::string& path) {
  Json request = Json::object();
  request["operation"] = operation;
  request["path"] = path;
  return request;
}

// Does not enter the queue: changes queued by other handles may still be waiting when it reads,
// and the file lock keeps it from seeing one half done.
QCoro::Task<std::vector<EgressIntent>> readAfter(SharedTask<void> pending, EgressJournalPtr journal, std::string path) {
  co_await pending;
  const Json result = co_await journal->call(requestFor("read", path));
  if (!result.is_array()) throw FormatException("invalid journal read result");
  std::vector<EgressIntent> intents;
  intents.reserve(result.size());
  for (const auto& entry : result) intents.push_back(EgressIntent::fromJson(entry));
  co_return intents;
}

}  // namespace

// Spellings of one file share a key: on a POSIX system "/J/a/../X.json" becomes "/j/x.json". The
// work is done on the text alone, so symbolic links are not followed. Paths that differ only in
// ASCII case also share a queue, which costs some waiting but no correctness.
std::string egressLedgerQueueKey(const std::string& ledgerPath) {
  std::error_code error;
  auto absolute = std::filesystem::absolute(ledgerPath, error);
  if (error) absolute = ledgerPath;
  return toLowerAscii(absolute.lexically_normal().string());
}

std::size_t egressLedgerQueueSize() { return ledgerQueue().size(); }

// Held through a shared pointer, so copies of a handle see the same pending change;
// removeAllIntents relies on this when it passes a copy on.
struct TransactionalEgressJournalHandle::State {
  std::string path;
  EgressJournalPtr journal;
  SharedTask<void> pending;
};

TransactionalEgressJournalHandle::TransactionalEgressJournalHandle(std::string ledgerPath, EgressJournalPtr journal)
    : state_(std::make_shared<State>(State{std::move(ledgerPath), std::move(journal), completedTask()})) {}

const std::string& TransactionalEgressJournalHandle::path() const { return state_->path; }

QCoro::Task<nlohmann::ordered_json> TransactionalEgressJournalHandle::enqueue(nlohmann::ordered_json request) const {
  // Everything below happens in the caller's turn, so the queue order is the call order.
  const std::string key = egressLedgerQueueKey(state_->path);
  auto& queue = ledgerQueue();
  const auto found = queue.find(key);
  // Copied out before the slot is overwritten below; this is the link to the change ahead.
  SharedTask<void> previous = found != queue.end() ? found->second : completedTask();
  SharedTask<Json> run{runQueued(state_->pending, std::move(previous), state_->journal, std::move(request))};
  SharedTask<void> tail{swallowed(run)};
  // Set only after the run has taken the old value, otherwise the request would wait for itself.
  state_->pending = tail;
  queue.insert_or_assign(key, tail);
  spawnDetached(dropWhenDone(key, tail), "egress ledger queue");
  return awaitRun(std::move(run));
}

// Takes the pending change as it stands at the call, so a change queued afterwards is not waited
// for.
QCoro::Task<std::vector<EgressIntent>> TransactionalEgressJournalHandle::read() const {
  return readAfter(state_->pending, state_->journal, state_->path);
}

QCoro::Task<void> TransactionalEgressJournalHandle::writeNew(const EgressIntent& intent) const {
  Json request = requestFor("write_new", state_->path);
  // Serialized during the call, so the caller's intent need not outlive it.
  request["intent"] = intent.toJson();
  return awaitVoid(enqueue(std::move(request)));
}

QCoro::Task<void> TransactionalEgressJournalHandle::replace(const EgressIntent& intent, std::string expectedOperationId) const {
  Json request = requestFor("replace", state_->path);
  request["intent"] = intent.toJson();
  request["expected_operation_id"] = std::move(expectedOperationId);
  return awaitVoid(enqueue(std::move(request)));
}

QCoro::Task<void> TransactionalEgressJournalHandle::remove(const EgressIntent& intent) const {
  Json request = requestFor("remove", state_->path);
  request["intent"] = intent.toJson();
  return awaitVoid(enqueue(std::move(request)));
}

namespace {

QCoro::Task<std::optional<EgressIntent>> findIn(QCoro::Task<std::vector<EgressIntent>> read, std::string operationId) {
  const auto intents = co_await read;
  co_return findEgressIntent(intents, operationId);
}

// Takes the handle by value, because the coroutine may outlive the caller's object. The list is
// read once and each entry removed by its own request: an intent added later stays, and the first
// failed removal ends the loop with the rest still in the ledger.
QCoro::Task<void> removeEach(TransactionalEgressJournalHandle handle) {
  const auto intents = co_await handle.read();
  for (const auto& intent : intents) co_await handle.remove(intent);
}

}  // namespace

// The read starts before findIn is entered, so it waits for the changes pending at this call.
QCoro::Task<std::optional<EgressIntent>> TransactionalEgressJournalHandle::findIntent(std::string operationId) const {
  return findIn(read(), std::move(operationId));
}

QCoro::Task<void> TransactionalEgressJournalHandle::removeAllIntents() const { return removeEach(*this); }

// ---- selected-node file ----

SelectedNodeFile::SelectedNodeFile(const std::string& ledgerPath, EgressJournalPtr journal)
    : path_(selectedNodePathBeside(ledgerPath).string()), journal_(std::move(journal)) {}

namespace {

// Null means that no record is stored; anything else must parse as one.
QCoro::Task<std::optional<DurableSelectedNode>> readSelectedVia(EgressJournalPtr journal, Json request) {
  const Json result = co_await journal->call(std::move(request));
  if (result.is_null()) co_return std::nullopt;
  co_return DurableSelectedNode::fromJson(result);
}

QCoro::Task<void> callVoid(EgressJournalPtr journal, Json request) { co_await journal->call(std::move(request)); }

}  // namespace

QCoro::Task<std::optional<DurableSelectedNode>> SelectedNodeFile::read() const {
  return readSelectedVia(journal_, requestFor("selected_read", path_));
}

namespace {

// Path and record are owned by the coroutine, so the caller may drop its own once write() has
// returned the task.
QCoro::Task<void> writeSelectedVia(EgressJournalPtr journal, std::string path, DurableSelectedNode record) {
  Json request = requestFor("selected_write", path);
  request["record"] = record.normalized().toJson();  // exactly the serialiser's form reaches the worker
  co_await journal->call(std::move(request));
}

}  // namespace

QCoro::Task<void> SelectedNodeFile::write(const DurableSelectedNode& record) const {
  return writeSelectedVia(journal_, path_, record);
}

QCoro::Task<void> SelectedNodeFile::remove(const DurableSelectedNode& expected) const {
  Json request = requestFor("selected_remove", path_);
  // Sent as given, without normalizing, so the caller should pass the record as read() returned
  // it; the worker compares its encoded form with the stored one.
  request["record"] = expected.toJson();
  return callVoid(journal_, std::move(request));
}

}  // namespace kq
