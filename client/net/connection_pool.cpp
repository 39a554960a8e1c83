/*
 * Hands out connections per key, queues callers once a key is at its limit, and reads responses
 * off the sockets. checkout bounds acquire with a deadline; acquire takes an idle connection,
 * opens a new one or queues a waiter. A lease that ends gives its connection back or evicts it,
 * and dispatchWaiters then serves the queue. The open count covers leased, idle and still
 * connecting sockets, so a path that drops one must lower it exactly once. Completing a waiter can
 * resume its caller at once, so waiters leave the shared lists before they are completed.
 */
#include "client/net/connection_pool.h"

#include <algorithm>

#include "client/foundation/async/detached.h"
#include "client/foundation/async/timeout.h"
#include "client/foundation/errors/app_exception.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"

namespace kq {
namespace {

constexpr const char* kCheckoutExpired = "Connection checkout deadline expired";

std::chrono::milliseconds toMillis(std::chrono::microseconds d) {
  // duration_cast rounds toward zero: 1500 µs becomes 1 ms and 900 µs becomes 0 ms.
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

}  // namespace

// --- SocketByteReader ---

SocketByteReader::SocketByteReader(std::unique_ptr<NetSocket> socket) : socket_(std::move(socket)) {
  // The callbacks for data, end and error capture this, so the reader must stay at one address
  // while the socket can call them. An end wakes the waiter normally; an error is stored as well,
  // so later waits throw it too.
  socket_->listen({[this](std::string_view chunk) { onData(chunk); },
                   [this](std::exception_ptr unconfirmed) {
                     done_ = true;
                     unconfirmedEnd_ = std::move(unconfirmed);
                     wake();
                   },
                   [this](std::exception_ptr e) {
                     done_ = true;
                     error_ = e;
                     if (auto waiter = std::exchange(waiter_, std::nullopt)) waiter->fail(e);
                   }});
}

SocketByteReader::~SocketByteReader() { socket_->destroy(); }

void SocketByteReader::onData(std::string_view chunk) {
  if (done_) return;
  // Nobody asked an idle connection for anything: kept, these bytes would answer the next request.
  if (idleAction_) return finishIdle();
  buffer_.append(chunk);
  wake();
}

void SocketByteReader::wake() {
  // The waiter is taken out before it is completed: resumed code may wait again and must get a
  // fresh completer, not the used one.
  if (auto waiter = std::exchange(waiter_, std::nullopt)) waiter->complete();
}

QCoro::Task<void> SocketByteReader::waitForData() {
  // Checked before done_, because a failed stream sets both and would otherwise pass for a plain
  // end.
  if (error_) std::rethrow_exception(error_);
  if (done_) co_return;
  if (!waiter_) waiter_.emplace();
  const auto future = waiter_->future();
  co_await future;
}

void SocketByteReader::parkIdle(std::function<void()> action) {
  idleAction_ = std::move(action);
  // Bytes that arrived before parking are just as unsolicited, so they end the connection right
  // away.
  if (!buffer_.empty()) finishIdle();
}

void SocketByteReader::finishIdle() {
  // Moving the action out makes it run once. It runs last because dropIdle may let go of the last
  // reference to this reader, after which no member may be touched.
  auto action = std::exchange(idleAction_, nullptr);
  buffer_.clear();
  done_ = true;
  socket_->stopListening();
  wake();
  if (action) action();
}

void SocketByteReader::shutdown() {
  socket_->destroy();
  done_ = true;
  wake();
}

void SocketByteReader::abort(std::exception_ptr error) {
  // The first error wins. A reader that is merely done still takes the error, so its later waits
  // fail instead of returning.
  if (error_) return;
  socket_->destroy();
  done_ = true;
  error_ = std::move(error);
  if (auto waiter = std::exchange(waiter_, std::nullopt)) waiter->fail(error_);
}

QCoro::Task<ParsedHttpResponse> readHttpResponse(std::shared_ptr<SocketByteReader> reader, bool headRequest) {
  HttpResponseParser parser(headRequest);
  for (;;) {
    // The parser is told of the end only if no error caused it; after an error the loop goes on to
    // waitForData, which throws.
    if (parser.advance(reader->buffer(), reader->done() && !reader->error())) {
      // Only the end of the stream marks where such a body stops; without close_notify that end
      // may be a cut made by anyone on the path.
      if (parser.bodyEndsAtClose() && reader->unconfirmedEnd()) std::rethrow_exception(reader->unconfirmedEnd());
      co_return std::move(parser.response());
    }
    co_await reader->waitForData();  // rethrows the socket's error
  }
}

// --- ConnectionLease ---

ConnectionLease::ConnectionLease(ConnectionPool& pool, std::string key, std::shared_ptr<SocketByteReader> reader)
    : pool_(&pool), key_(std::move(key)), reader_(std::move(reader)) {
  // A leased connection expects bytes; with the idle action still armed, the first piece of the
  // response would end it.
  reader_->clearIdleAction();
}

ConnectionLease::~ConnectionLease() {
  // Dropped without being ended: its slot must not stay taken.
  if (!released_ && pool_) {
    released_ = true;
    pool_->evict(*this);
  }
}

void ConnectionLease::release(bool reusable) {
  if (released_) return;
  // Marked before calling the pool, which can resume other code: a second release or eviction then
  // returns at once, and the slot is given back only once.
  released_ = true;
  orphanTimer_.cancel();
  pool_->returnConnection(*this, reusable);
}

void ConnectionLease::evictAfterError() {
  if (released_) return;
  released_ = true;
  orphanTimer_.cancel();
  pool_->evict(*this);
}

// --- ConnectionPool ---

ConnectionPool::ConnectionPool(Clock& clock) : clock_(clock) {}

ConnectionPool::~ConnectionPool() = default;

int ConnectionPool::openCount(const std::string& key) const {
  const auto it = hosts_.find(key);
  return it == hosts_.end() ? 0 : it->second.open;
}

std::size_t ConnectionPool::idleCount(const std::string& key) const {
  const auto it = hosts_.find(key);
  return it == hosts_.end() ? 0 : it->second.idle.size();
}

std::size_t ConnectionPool::waiterCount(const std::string& key) const {
  const auto it = hosts_.find(key);
  return it == hosts_.end() ? 0 : it->second.waiters.size();
}

void ConnectionPool::abortAll(std::exception_ptr error) {
  // Set first, so that a caller resumed below who tries another checkout is refused.
  refusal_ = error;
  std::vector<std::shared_ptr<Waiter>> waiters;
  for (auto& [key, host] : hosts_) {
    for (auto& waiter : host.waiters) waiters.push_back(std::move(waiter));
    host.waiters.clear();
    for (auto& idle : host.idle) idle.reader->shutdown();
    // Only the idle connections leave the count here; leased ones are subtracted when their leases
    // end.
    host.open -= static_cast<int>(host.idle.size());
    host.idle.clear();
  }
  // The resumed callers end their leases, which changes the pool: nothing of it is iterated now.
  for (const auto& waiter : waiters)
    if (!waiter->completion.isCompleted()) waiter->completion.fail(error);
  for (const auto& weak : std::exchange(leased_, {}))
    if (const auto reader = weak.lock()) reader->abort(error);
}

std::shared_ptr<ConnectionLease> ConnectionPool::lease(const std::string& key, std::shared_ptr<SocketByteReader> reader) {
  // Entries whose reader is gone are dropped on each new lease, as nothing removes them when a
  // lease ends.
  std::erase_if(leased_, [](const std::weak_ptr<SocketByteReader>& r) { return r.expired(); });
  leased_.push_back(reader);
  auto lease = std::make_shared<ConnectionLease>(*this, key, std::move(reader));
  std::weak_ptr<ConnectionLease> weak = lease;
  // The timer holds the lease weakly. A strong reference would keep a dropped lease alive and
  // delay the destructor that frees its slot.
  lease->orphanTimer_ = clock_.singleShot(kOrphanAfter, [weak] {
    const auto l = weak.lock();
    if (!l || l->released()) return;
    appLog("[ConnectionPool] orphaned lease auto-evicted for " + l->key() +
           " (consumer never called release/evictAfterError within " + std::to_string(kOrphanAfter.count()) + "s)");
    l->evictAfterError();
  });
  return lease;
}

QCoro::Task<std::shared_ptr<ConnectionLease>> ConnectionPool::checkout(std::string key, Connect connect,
                                                                       std::chrono::microseconds deadline) {
  if (refusal_) std::rethrow_exception(refusal_);
  // A spent budget fails here, before any pool state has changed.
  if (deadline < std::chrono::microseconds(1)) throw TimeoutException(toMillis(deadline), kCheckoutExpired);
  auto token = std::make_shared<CancelToken>();
  try {
    // Named locals: g++ 12 destroys some temporaries of a co_await expression twice.
    auto bounded = withTimeout(acquire(key, std::move(connect), token), toMillis(deadline), clock_);
    auto lease = co_await std::move(bounded);
    token->onCancel = nullptr;
    co_return lease;
  } catch (const TimeoutException&) {
    // A connect already under way sees the flag when it finishes and destroys its socket; a queued
    // checkout is taken off the list by onCancel.
    token->cancelled = true;
    if (auto onCancel = std::exchange(token->onCancel, nullptr)) onCancel();
    throw TimeoutException(toMillis(deadline), kCheckoutExpired);
  } catch (...) {
    token->onCancel = nullptr;
    throw;
  }
}

QCoro::Task<std::shared_ptr<ConnectionLease>> ConnectionPool::acquire(std::string key, Connect connect,
                                                                      std::shared_ptr<CancelToken> token) {
  // Entries of hosts_ are never erased and a std::map doesn't move them, so this reference stays
  // valid while the pool lives.
  HostPool& host = hosts_[key];
  const auto now = clock_.now();
  // Returned connections are added at the back, so the longest idle is in front. With idle times
  // of 31 s and 10 s the first is discarded and the second, if still open with an empty buffer, is
  // leased.
  while (!host.idle.empty()) {
    const IdleConnection& first = host.idle.front();
    if (now - first.idleSince <= kIdleReuse && !first.reader->done() && first.reader->buffer().empty()) break;
    discardFirstIdle(host);
  }
  if (!host.idle.empty()) {
    auto reader = std::move(host.idle.front().reader);
    host.idle.pop_front();
    // The open count stays as it is: an idle connection already holds a slot.
    co_return lease(key, std::move(reader));
  }
  if (host.open < kMaxPerHost) {
    auto opening = openConnection(key, std::move(connect), token);
    co_return co_await std::move(opening);
  }

  auto waiter = std::make_shared<Waiter>(Waiter{key, {}, std::move(connect), token});
  host.waiters.push_back(waiter);
  std::weak_ptr<Waiter> weak = waiter;
  // The waiter owns the token and the token owns this closure, so a strong waiter pointer here
  // would form a cycle. Failing the completion lets the suspended acquire finish instead of
  // staying parked.
  token->onCancel = [this, weak, key] {
    const auto w = weak.lock();
    if (!w) return;
    auto& waiters = hosts_[key].waiters;
    waiters.erase(std::remove(waiters.begin(), waiters.end(), w), waiters.end());
    if (!w->completion.isCompleted()) {
      w->completion.fail(std::make_exception_ptr(TimeoutException(std::chrono::milliseconds(0), kCheckoutExpired)));
    }
  };
  const auto future = waiter->completion.future();
  co_return co_await future;
}

QCoro::Task<std::shared_ptr<ConnectionLease>> ConnectionPool::openConnection(std::string key, Connect connect,
                                                                             std::shared_ptr<CancelToken> token) {
  // The slot is taken before the connect is awaited, so checkouts arriving meanwhile count it
  // against the limit.
  ++hosts_[key].open;
  const std::weak_ptr<int> alive = life_;
  try {
    auto connecting = connect();
    auto socket = co_await std::move(connecting);
    // The pool may have been destroyed during the await, so this test must come before any use of
    // its members.
    if (alive.expired()) throw StateError("Connection checkout was cancelled or closed");
    if (token->cancelled) {
      socket->destroy();
      throw StateError("Connection checkout was cancelled or closed");
    }
    co_return lease(key, std::make_shared<SocketByteReader>(std::move(socket)));
  } catch (...) {
    if (!alive.expired()) {
      // A failed connect gives its slot back and lets the next waiter try, so the queue doesn't
      // stall behind it.
      --hosts_[key].open;
      dispatchWaiters(key);
    }
    throw;
  }
}

QCoro::Task<void> ConnectionPool::serveWaiter(std::shared_ptr<Waiter> waiter) {
  try {
    auto opening = openConnection(waiter->key, waiter->connect, waiter->token);
    auto lease = co_await std::move(opening);
    // The waiter may have timed out during the connect. The new lease then has no taker, and
    // evicting it frees the slot for others.
    if (waiter->completion.isCompleted() || waiter->token->cancelled) {
      lease->evictAfterError();
    } else {
      waiter->completion.complete(std::move(lease));
    }
  } catch (...) {
    if (!waiter->completion.isCompleted()) waiter->completion.fail(std::current_exception());
  }
}

void ConnectionPool::discardFirstIdle(HostPool& host) {
  host.idle.front().reader->shutdown();
  host.idle.pop_front();
  --host.open;
}

// Serves at most one waiter per call, matching the single connection or slot its callers have just
// freed. An idle connection is handed over with the count unchanged; otherwise a free slot is used
// to open a new one.
void ConnectionPool::dispatchWaiters(const std::string& key) {
  HostPool& host = hosts_[key];
  if (host.waiters.empty()) return;
  while (!host.idle.empty() && !host.idle.front().reader->buffer().empty()) discardFirstIdle(host);
  if (!host.idle.empty()) {
    auto reader = std::move(host.idle.front().reader);
    host.idle.pop_front();
    auto waiter = std::move(host.waiters.front());
    host.waiters.pop_front();
    waiter->completion.complete(lease(key, std::move(reader)));
    return;
  }
  if (host.open < kMaxPerHost) {
    auto waiter = std::move(host.waiters.front());
    host.waiters.pop_front();
    // Nobody awaits this task: its result or error reaches the caller through the waiter's
    // completion.
    spawnDetached(serveWaiter(std::move(waiter)), "connection pool waiter");
  }
}

void ConnectionPool::returnConnection(ConnectionLease& lease, bool reusable) {
  const auto it = hosts_.find(lease.key());
  if (it == hosts_.end()) return;
  HostPool& host = it->second;
  // Bytes beyond the response would be read as the start of the next one: such a connection is spent.
  if (reusable && !lease.reader()->done() && lease.reader()->buffer().empty()) {
    host.idle.push_back({lease.reader(), clock_.now()});
    // The raw pointer only identifies the entry in dropIdle's search. A shared pointer in the idle
    // action would make the reader own itself.
    const SocketByteReader* reader = lease.reader().get();
    const std::string key = lease.key();
    lease.reader()->parkIdle([this, key, reader] { dropIdle(key, reader); });
  } else {
    lease.reader()->socket().close();
    lease.reader()->shutdown();
    --host.open;
  }
  dispatchWaiters(lease.key());
}

void ConnectionPool::dropIdle(const std::string& key, const SocketByteReader* reader) {
  HostPool& host = hosts_[key];
  const auto it = std::find_if(host.idle.begin(), host.idle.end(), [&](const IdleConnection& c) { return c.reader.get() == reader; });
  // No longer in the idle list, so whoever removed it has also dealt with its slot.
  if (it == host.idle.end()) return;
  const auto keep = it->reader;  // the reader is inside its own data handler: keep it alive through it
  host.idle.erase(it);
  keep->shutdown();
  --host.open;
  dispatchWaiters(key);
}

void ConnectionPool::evict(ConnectionLease& lease) {
  const auto it = hosts_.find(lease.key());
  if (it == hosts_.end()) return;
  try {
    lease.reader()->shutdown();
  } catch (const std::exception& e) {
    appLog("[ConnectionPool] evict socket.destroy failed for " + lease.key() + ": " + e.what());
  }
  // Lowered even after a logged shutdown failure, so the slot isn't lost.
  --it->second.open;
  dispatchWaiters(lease.key());
}

}  // namespace kq
