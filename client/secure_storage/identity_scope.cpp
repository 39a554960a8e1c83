/*
 * Queues a read, transform and write as one step bound to a login generation, and writes the old
 * value back when the step cannot stand.
 */
#include "client/secure_storage/identity_scope.h"

#include "client/foundation/errors/account_exceptions.h"

namespace kq {

using json = nlohmann::ordered_json;

QCoro::Task<void> IdentityScopeSource::runSerialized(std::int64_t generation, Read read, Transform transform,
                                                     Write write) {
  std::function<QCoro::Task<void>()> step = [this, generation, read = std::move(read), transform = std::move(transform),
                                             write = std::move(write)]() -> QCoro::Task<void> {
    if (loginGeneration() != generation) throw UserDataSupersededException();
    const std::optional<json> value = co_await read();
    if (loginGeneration() != generation) throw UserDataSupersededException();
    // A catch handler cannot contain co_await, so the exception is kept here and rethrown after
    // the old value is written back.
    std::exception_ptr failure;
    try {
      co_await write(transform(value));
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure && loginGeneration() == generation) co_return;
    co_await write(value);
    if (failure) std::rethrow_exception(failure);
    throw UserDataSupersededException();
  };
  co_await chain_.enqueue(std::move(step));
}

}  // namespace kq
