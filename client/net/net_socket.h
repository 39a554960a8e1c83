#pragma once
// A connected TCP stream of our own (non-blocking POSIX socket on the Qt event loop), optionally
// carrying a TLS session made with OpenSSL directly. Failures keep the OS error number, which the
// transient-error rules read. Incoming bytes are pushed to the handlers; writes are awaited.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace kq {

class NetSocket {
 public:
  struct Handlers {
    std::function<void(std::string_view)> data;
    // `unconfirmed` is set (a SocketException) when a TLS stream ended without close_notify, so its
    // last data may have been cut short; whether that matters depends on how the data is framed.
    std::function<void(std::exception_ptr unconfirmed)> end;
    std::function<void(std::exception_ptr)> error;
  };

  // Throws SocketException (with the OS error) or, after `limit`, SocketException "Connection timed out".
  static QCoro::Task<std::unique_ptr<NetSocket>> connectTcp(std::string address, std::uint16_t port, Clock& clock,
                                                            std::chrono::milliseconds limit);
  ~NetSocket();
  NetSocket(const NetSocket&) = delete;
  NetSocket& operator=(const NetSocket&) = delete;

  // TLS client handshake with SNI and host check = serverName. `acceptBadCertificate` gets the
  // server certificate's DER when ordinary verification fails. Throws HandshakeException,
  // SocketException, or TimeoutException after `limit`.
  QCoro::Task<void> startTls(SSL_CTX* context, std::string serverName,
                             std::function<bool(const std::string& der)> acceptBadCertificate, Clock& clock,
                             std::chrono::milliseconds limit);
  bool isTls() const { return ssl_ != nullptr; }
  std::string peerCertificateDer() const;

  // Starts delivering incoming bytes; handlers run on the event loop.
  void listen(Handlers handlers);
  void stopListening();
  // Writes every byte; throws SocketException.
  QCoro::Task<void> write(std::string bytes);

  // For a worker that has the socket to itself (it does not listen, nothing else uses it
  // meanwhile): up to `capacity` bytes into `into`, waiting at most `wait` for some to arrive.
  // 0 at the end of the stream; none when the wait passed first. Throws SocketException.
  std::optional<std::size_t> readBlocking(char* into, std::size_t capacity, std::chrono::milliseconds wait);
  // From any thread: a blocked or later read finds the stream ended at once. The descriptor
  // stays open until close() or destroy().
  void interrupt();
  // Orderly close (TLS close_notify) and immediate destroy; both are idempotent.
  void close();
  void destroy();
  bool isOpen() const { return fd_ >= 0; }

 private:
  NetSocket(int fd, std::string address, std::uint16_t port);
  struct Notifiers;
  struct Wait;
  QCoro::Task<bool> waitReady(bool forWrite, Clock& clock, std::chrono::milliseconds limit);
  void onReadable();
  [[noreturn]] void raise(const std::string& message, int code) const;

  int fd_;
  std::string address_;
  std::uint16_t port_;
  SSL* ssl_ = nullptr;
  Handlers handlers_;
  std::unique_ptr<Notifiers> notifiers_;
  std::vector<std::weak_ptr<Wait>> waits_;  // open waits, ended before the descriptor closes
  std::shared_ptr<int> life_ = std::make_shared<int>();  // expires with the object
};

}  // namespace kq
