#pragma once
// Pooled keep-alive connections per origin ("scheme://host:port"): at most four per origin, idle
// ones reused for up to 30 s, checkouts beyond the limit queued in arrival order, idle connections
// that receive any unsolicited byte evicted, and leases that are never ended evicted after 60 s.
// A connection whose response was not read to its end never goes back to the idle list.
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"
#include "client/foundation/async/shared_task.h"
#include "client/net/byte_buffer.h"
#include "client/net/http_response_parser.h"
#include "client/net/net_socket.h"

namespace kq {

// Buffers what a connection receives for the response parser; owns the connection's socket.
class SocketByteReader {
 public:
  explicit SocketByteReader(std::unique_ptr<NetSocket> socket);
  ~SocketByteReader();

  NetSocket& socket() { return *socket_; }
  ByteBuffer& buffer() { return buffer_; }
  bool done() const { return done_; }
  std::exception_ptr error() const { return error_; }
  // Set when a TLS stream ended without close_notify: what came may have been cut short.
  std::exception_ptr unconfirmedEnd() const { return unconfirmedEnd_; }

  // Completes when more bytes arrive or the stream ends; fails with the socket's error.
  QCoro::Task<void> waitForData();
  // Arms the idle action, run when anything arrives while the connection is idle (cleared when a
  // lease takes the connection).
  void parkIdle(std::function<void()> action);
  void clearIdleAction() { idleAction_ = nullptr; }
  // Ends the stream from our side: the socket is destroyed and any waiter wakes.
  void shutdown();
  // As shutdown, but a waiter and every later wait fail with `error`.
  void abort(std::exception_ptr error);

 private:
  void onData(std::string_view chunk);
  void finishIdle();
  void wake();

  std::unique_ptr<NetSocket> socket_;
  ByteBuffer buffer_;
  bool done_ = false;
  std::exception_ptr error_;
  std::exception_ptr unconfirmedEnd_;
  std::optional<Completer<void>> waiter_;
  std::function<void()> idleAction_;
};

// Reads one response off the connection (framing errors are FormatExceptions; a socket error that
// ended the connection is raised as it is, and so is an unconfirmed TLS end of a body read to the
// close). The caller bounds it with its time budget.
QCoro::Task<ParsedHttpResponse> readHttpResponse(std::shared_ptr<SocketByteReader> reader, bool headRequest = false);

class ConnectionPool;

// One checked-out connection. End it with release or evictAfterError; a lease that is dropped
// without either is evicted, and one that is kept but never ended is evicted after 60 s.
class ConnectionLease : public std::enable_shared_from_this<ConnectionLease> {
 public:
  ConnectionLease(ConnectionPool& pool, std::string key, std::shared_ptr<SocketByteReader> reader);
  ~ConnectionLease();
  const std::string& key() const { return key_; }
  NetSocket& socket() { return reader_->socket(); }
  const std::shared_ptr<SocketByteReader>& reader() const { return reader_; }
  bool released() const { return released_; }
  void release(bool reusable);
  void evictAfterError();

 private:
  friend class ConnectionPool;
  ConnectionPool* pool_;
  std::string key_;
  std::shared_ptr<SocketByteReader> reader_;
  bool released_ = false;
  TimerHandle orphanTimer_;
};

class ConnectionPool {
 public:
  static constexpr int kMaxPerHost = 4;
  static constexpr std::chrono::seconds kIdleReuse{30};
  static constexpr std::chrono::seconds kOrphanAfter{60};
  using Connect = std::function<QCoro::Task<std::unique_ptr<NetSocket>>()>;

  explicit ConnectionPool(Clock& clock);
  ~ConnectionPool();
  // Throws TimeoutException "Connection checkout deadline expired", or the connect's own error.
  QCoro::Task<std::shared_ptr<ConnectionLease>> checkout(std::string key, Connect connect,
                                                         std::chrono::microseconds deadline);
  // Fails every checkout waiting and every exchange on a leased connection with `error`, closes
  // the idle connections, and refuses later checkouts with it. The awaiting callers resume before
  // this returns.
  void abortAll(std::exception_ptr error);
  int openCount(const std::string& key) const;
  std::size_t idleCount(const std::string& key) const;
  std::size_t waiterCount(const std::string& key) const;

 private:
  friend class ConnectionLease;
  struct CancelToken {
    bool cancelled = false;
    std::function<void()> onCancel;
  };
  struct Waiter {
    std::string key;
    Completer<std::shared_ptr<ConnectionLease>> completion;
    Connect connect;
    std::shared_ptr<CancelToken> token;
  };
  struct IdleConnection {
    std::shared_ptr<SocketByteReader> reader;
    std::chrono::system_clock::time_point idleSince;
  };
  struct HostPool {
    std::deque<IdleConnection> idle;
    std::deque<std::shared_ptr<Waiter>> waiters;
    int open = 0;
  };

  QCoro::Task<std::shared_ptr<ConnectionLease>> acquire(std::string key, Connect connect, std::shared_ptr<CancelToken> token);
  QCoro::Task<std::shared_ptr<ConnectionLease>> openConnection(std::string key, Connect connect,
                                                               std::shared_ptr<CancelToken> token);
  QCoro::Task<void> serveWaiter(std::shared_ptr<Waiter> waiter);
  std::shared_ptr<ConnectionLease> lease(const std::string& key, std::shared_ptr<SocketByteReader> reader);
  void dispatchWaiters(const std::string& key);
  void discardFirstIdle(HostPool& host);
  void returnConnection(ConnectionLease& lease, bool reusable);
  void evict(ConnectionLease& lease);
  void dropIdle(const std::string& key, const SocketByteReader* reader);

  Clock& clock_;
  std::map<std::string, HostPool> hosts_;
  std::vector<std::weak_ptr<SocketByteReader>> leased_;  // the readers of the leases handed out
  std::exception_ptr refusal_;  // set by abortAll
  std::shared_ptr<int> life_ = std::make_shared<int>();  // lets late continuations see the pool is gone
};

}  // namespace kq
