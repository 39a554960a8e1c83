/*
 * Wraps the blocking FlowOutboxFile in coroutines. A public call checks its input, then queues a
 * job that gets the key, opens a new file object and moves it to a worker, and the caller's task
 * ends with the result or exception of that job. Jobs hold this, so the outbox must outlive the
 * tasks it has handed out.
 */
#include "client/telemetry/flow_observability_outbox.h"

#include "client/foundation/async/worker.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/telemetry/flow_batch.h"

namespace kq {

using json = nlohmann::ordered_json;

FlowObservabilityOutbox::FlowObservabilityOutbox(std::filesystem::path file, JournalKeySource key)
    : path_(std::move(file)), key_(std::move(key)) {}

QCoro::Task<FlowOutboxFile> FlowObservabilityOutbox::file() {
  auto key = co_await key_.get();
  co_return FlowOutboxFile(path_, *key, hook_);
}

QCoro::Task<FlowOutboxState> FlowObservabilityOutbox::load() {
  auto job = [this]() -> QCoro::Task<FlowOutboxState> {
    auto f = co_await file();
    auto work = [f = std::move(f)]() mutable { return f.load(); };
    co_return co_await runOnWorker(std::move(work), "kq-flow-outbox");
  };
  return queue_.run(std::move(job));
}

QCoro::Task<void> FlowObservabilityOutbox::putPending(const json& batch) {
  // This function is no coroutine itself, so a bad batch throws out of the call and not from the
  // task. The job stores the normalised copy and does not depend on the caller's object.
  auto valid = validateFlowBatch(batch);
  auto job = [this, valid = std::move(valid)]() -> QCoro::Task<void> {
    auto f = co_await file();
    auto work = [f = std::move(f), valid]() mutable { f.putPending(valid); };
    co_await runOnWorker(std::move(work), "kq-flow-outbox");
  };
  return queue_.run(std::move(job));
}

QCoro::Task<void> FlowObservabilityOutbox::replacePending(const std::string& expectedPayloadId, const json& batch) {
  auto valid = validateFlowBatch(batch);
  // The id is captured by value because the caller's string may be gone when the job gets its
  // turn.
  auto job = [this, expectedPayloadId, valid = std::move(valid)]() -> QCoro::Task<void> {
    auto f = co_await file();
    auto work = [f = std::move(f), expectedPayloadId, valid]() mutable { f.replacePending(expectedPayloadId, valid); };
    co_await runOnWorker(std::move(work), "kq-flow-outbox");
  };
  return queue_.run(std::move(job));
}

QCoro::Task<void> FlowObservabilityOutbox::acknowledge(const std::string& payloadId) {
  if (!isValidFlowPayloadId(payloadId)) throw ArgumentError("payloadId: invalid");
  auto job = [this, payloadId]() -> QCoro::Task<void> {
    auto f = co_await file();
    auto work = [f = std::move(f), payloadId]() mutable { f.acknowledge(payloadId); };
    co_await runOnWorker(std::move(work), "kq-flow-outbox");
  };
  return queue_.run(std::move(job));
}

QCoro::Task<void> FlowObservabilityOutbox::reset() {
  auto job = [this]() -> QCoro::Task<void> {
    // Builds the file with an empty key instead of calling file(), so a key that cannot be
    // obtained does not stop the deletion.
    auto work = [f = FlowOutboxFile(path_, {})]() mutable { f.reset(); };
    co_await runOnWorker(std::move(work), "kq-flow-outbox");
  };
  return queue_.run(std::move(job));
}

}  // namespace kq
