/*
 * Runs one non-blocking TCP connection on the Qt event loop, either plain or under OpenSSL.
 * Connecting, the TLS handshake and writing are coroutines that try the operation and park in a
 * shared readiness wait when it would block. Incoming bytes reach the owner's handlers after
 * listening starts, or are pulled by a blocking read that polls without the event loop. The order
 * is connect, then optionally TLS, then reading and writing. Teardown runs through one function
 * that may be called while coroutines are parked, so they check a weak life token before touching
 * the socket again.
 */
#include "client/net/net_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "client/foundation/async/shared_task.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/platform/quiet_socket_bio.h"
#include "client/net/certificate_pinning.h"

namespace kq {
namespace {

// The notifier outlives its owning pointer until the event loop runs the deletion, which is why
// the code here disables it before letting go.
struct DeleteLater {
  void operator()(QObject* o) const { o->deleteLater(); }  // may be inside its own signal
};

OsError osError(int code) { return OsError{code, std::strerror(code)}; }

}  // namespace

// One wait for the socket to become ready. The socket ends every wait still open before it closes
// its descriptor: a notifier left on a closed descriptor is disabled by Qt with a warning, or,
// once the number is reused, fires for another connection.
struct NetSocket::Wait {
  Completer<bool> ready;
  std::unique_ptr<QSocketNotifier, DeleteLater> notifier;
  TimerHandle timer;
  // Leaves the completer open, so that teardown can silence a wait before closing the descriptor
  // and complete it afterwards.
  void stop() {
    notifier->setEnabled(false);
    timer.cancel();
  }
  // The notifier and the timer may both report; the first one decides and later calls do nothing.
  void settle(bool value) {
    if (ready.isCompleted()) return;
    stop();
    // Completing may resume the waiter, which then drops its reference to this wait. Working on a
    // local copy keeps the completion independent of the members.
    auto completer = ready;
    completer.complete(value);
  }
};

// True when the descriptor became ready to write (or read); false when `limit` passed first or the
// socket was closed meanwhile (then it may be gone: the caller checks its life first).
QCoro::Task<bool> NetSocket::waitReady(bool forWrite, Clock& clock, std::chrono::milliseconds limit) {
  // The coroutine frame owns the wait, while the callbacks and the socket's list hold weak
  // references. A wait whose coroutine ends therefore goes away by itself.
  auto wait = std::make_shared<Wait>();
  wait->notifier.reset(
      new QSocketNotifier(static_cast<qintptr>(fd_), forWrite ? QSocketNotifier::Write : QSocketNotifier::Read));
  std::weak_ptr<Wait> weak = wait;
  QObject::connect(wait->notifier.get(), &QSocketNotifier::activated, [weak] {
    if (auto w = weak.lock()) w->settle(true);
  });
  wait->timer = clock.singleShot(limit, [weak] {
    if (auto w = weak.lock()) w->settle(false);
  });
  // Finished waits leave expired entries behind; pruning them on each new wait keeps the list from
  // growing over a long connection.
  std::erase_if(waits_, [](const std::weak_ptr<Wait>& w) { return w.expired(); });
  waits_.push_back(weak);
  // From here on nothing of the socket is used, because it may be destroyed while this coroutine
  // is suspended.
  const auto future = wait->ready.future();
  co_return co_await future;
}

namespace {

// Lives in the handshake's coroutine frame and points at the callback there, so the SSL object may
// refer to it only while the handshake runs.
struct ExData {
  std::function<bool(const std::string&)>* acceptBad = nullptr;
  bool accepted = false;
};

// The slot number is registered once for the process on first use; every connection shares the
// number but stores its own pointer under it.
int exDataIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// OpenSSL calls this while it checks the chain, with ok at 0 for a problem. Without a callback to
// ask, the problem stands and the handshake fails.
int verifyCallback(int ok, X509_STORE_CTX* store) {
  if (ok) return 1;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* data = ssl ? static_cast<ExData*>(SSL_get_ex_data(ssl, exDataIndex())) : nullptr;
  if (!data || !data->acceptBad || !*data->acceptBad) return 0;
  // The callback gets the server's own certificate, even when the problem lies further up the
  // chain. Acceptance is remembered, so a chain with two problems asks once and passes the second;
  // a refusal returns 0.
  if (!data->accepted) data->accepted = (*data->acceptBad)(certificateDer(X509_STORE_CTX_get0_cert(store)));
  return data->accepted ? 1 : 0;
}

// The IPv6 structure has 16 bytes and so is large enough for the 4 bytes of an IPv4 address too.
bool isIpAddress(const std::string& host) {
  in6_addr buffer{};
  return inet_pton(AF_INET, host.c_str(), &buffer) == 1 || inet_pton(AF_INET6, host.c_str(), &buffer) == 1;
}

// Taking the errors also empties this thread's OpenSSL queue. Several are joined oldest first with
// "; ", and an empty text means nothing was queued.
std::string openSslErrors() {
  std::string text;
  while (const unsigned long e = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(e, buffer, sizeof buffer);
    text += (text.empty() ? "" : "; ") + std::string(buffer);
  }
  return text;
}

}  // namespace

struct NetSocket::Notifiers {
  std::unique_ptr<QSocketNotifier, DeleteLater> read;
};

NetSocket::NetSocket(int fd, std::string address, std::uint16_t port)
    : fd_(fd), address_(std::move(address)), port_(port) {}

// Closes without sending a TLS close_notify; an owner that wants the peer told must call close()
// first.
NetSocket::~NetSocket() { destroy(); }

// Reads the members, so a coroutine that has been suspended must first make sure that the socket
// still exists.
void NetSocket::raise(const std::string& message, int code) const {
  throw SocketException(message, osError(code), address_, port_);
}

// Takes a numeric IPv4 or IPv6 address and does no name lookup: any other text throws before a
// descriptor is opened.
QCoro::Task<std::unique_ptr<NetSocket>> NetSocket::connectTcp(std::string address, std::uint16_t port, Clock& clock,
                                                              std::chrono::milliseconds limit) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof *v4;
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof *v6;
  } else {
    throw SocketException("Failed host lookup: '" + address + "'", std::nullopt, address, port);
  }
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw SocketException("Connection failed", osError(errno), address, port);
  // From here the socket object owns the descriptor, so each throw below closes it.
  std::unique_ptr<NetSocket> socket(new NetSocket(fd, address, port));
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A non-blocking connect normally reports EINPROGRESS and finishes later. An immediate success
  // skips the wait altogether.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    if (errno != EINPROGRESS) socket->raise("Connection failed", errno);
    if (!co_await socket->waitReady(true, clock, limit)) {
      throw SocketException("Connection timed out", std::nullopt, address, port);
    }
    // Becoming writable says that the attempt has ended, not that it succeeded; SO_ERROR holds the
    // outcome, with 0 for connected.
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0) socket->raise(error == ECONNREFUSED ? "Connection refused" : "Connection failed", error);
  }
  co_return socket;
}

// The name and the callback are taken by value so that they live in the coroutine frame across
// every suspension. The limit covers the whole handshake, not each step.
QCoro::Task<void> NetSocket::startTls(SSL_CTX* context, std::string serverName,
                                      std::function<bool(const std::string&)> acceptBadCertificate, Clock& clock,
                                      std::chrono::milliseconds limit) {
  ssl_ = SSL_new(context);
  BIO* bio = ssl_ ? newQuietSocketBio(fd_) : nullptr;
  if (!bio) throw HandshakeException("Handshake error in client: " + openSslErrors());
  // Passing the same BIO for reading and writing hands over its single reference, so freeing the
  // SSL object later frees the BIO as well.
  SSL_set_bio(ssl_, bio, bio);
  // An address is matched against the certificate's IP entries and is not sent as SNI, which
  // carries host names only. For a name, both SNI and the host check are set.
  if (isIpAddress(serverName)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), serverName.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_, serverName.c_str());
    SSL_set1_host(ssl_, serverName.c_str());
  }
  ExData data{&acceptBadCertificate};
  SSL_set_ex_data(ssl_, exDataIndex(), &data);
  SSL_set_verify(ssl_, SSL_VERIFY_PEER, verifyCallback);
  // A fixed deadline keeps repeated waits from stretching the limit: with 10 seconds allowed and 4
  // spent, the next wait gets at most 6.
  const auto deadline = clock.monotonicNow() + limit;
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, so leftovers from another connection
    // would distort the result.
    ERR_clear_error();
    const int r = SSL_connect(ssl_);
    if (r == 1) break;
    const int error = SSL_get_error(ssl_, r);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.monotonicNow());
      if (left.count() <= 0) {
        // The slot points into this coroutine's frame and must be cleared before the frame goes
        // away.
        SSL_set_ex_data(ssl_, exDataIndex(), nullptr);
        throw TimeoutException(limit);
      }
      const std::weak_ptr<int> alive = life_;
      // Copied before suspending, because the message below is also needed when the socket and its
      // members no longer exist.
      const std::string address = address_;
      const std::uint16_t port = port_;
      const bool ready = co_await waitReady(error == SSL_ERROR_WANT_WRITE, clock, left);
      // Life is checked before the descriptor, since reading a member of a destroyed socket is
      // invalid. In both cases teardown has already freed the SSL object, so there is no slot left
      // to clear.
      if (alive.expired()) throw SocketException("Socket is closed", osError(EBADF), address, port);
      if (fd_ < 0) raise("Socket is closed", EBADF);
      if (!ready) {
        SSL_set_ex_data(ssl_, exDataIndex(), nullptr);
        throw TimeoutException(limit);
      }
      continue;
    }
    SSL_set_ex_data(ssl_, exDataIndex(), nullptr);
    // A certificate problem is reported with its own verification code, ahead of the general SSL
    // error that it also causes.
    const long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) {
      throw HandshakeException("Handshake error in client",
                               OsError{static_cast<int>(verify), std::string("CERTIFICATE_VERIFY_FAILED: ") +
                                                                    X509_verify_cert_error_string(verify)});
    }
    if (error == SSL_ERROR_SYSCALL && errno != 0) raise("Connection reset by peer", errno);
    const std::string detail = openSslErrors();
    throw HandshakeException(detail.empty() ? "Connection terminated during handshake" : "Handshake error in client: " + detail);
  }
  SSL_set_ex_data(ssl_, exDataIndex(), nullptr);
}

std::string NetSocket::peerCertificateDer() const {
  if (!ssl_) return {};
  // This call adds a reference to the certificate, hence the matching free once the bytes have
  // been copied out.
  X509* cert = SSL_get1_peer_certificate(ssl_);
  std::string der = certificateDer(cert);
  X509_free(cert);
  return der;
}

// The handlers can run before this returns, when TLS already holds data: the owner must be ready
// for them, including an end or an error. On a closed socket they are stored but nothing is
// watched.
void NetSocket::listen(Handlers handlers) {
  handlers_ = std::move(handlers);
  if (fd_ < 0) return;
  notifiers_ = std::make_unique<Notifiers>();
  notifiers_->read.reset(new QSocketNotifier(static_cast<qintptr>(fd_), QSocketNotifier::Read));
  QObject::connect(notifiers_->read.get(), &QSocketNotifier::activated, [this] { onReadable(); });
  // TLS may already hold decrypted bytes that arrived with the handshake.
  if (ssl_ && SSL_has_pending(ssl_)) onReadable();
}

void NetSocket::stopListening() {
  handlers_ = {};
  // Deleted later, but off now: the descriptor may close before the deletion runs.
  if (notifiers_) notifiers_->read->setEnabled(false);
  notifiers_.reset();
}

// Reads on until the socket would block, ends or fails. Stopping after one chunk could strand
// decrypted bytes inside OpenSSL, for which the descriptor gives no further signal.
void NetSocket::onReadable() {
  char buffer[65536];
  for (;;) {
    // A data handler may have closed the socket during the previous round without destroying it.
    if (fd_ < 0) return;
    ssize_t n;
    int code = 0;
    bool ended = false, wouldBlock = false, confirmed = true;
    if (ssl_) {
      ERR_clear_error();
      const int r = SSL_read(ssl_, buffer, sizeof buffer);
      n = r;
      if (r <= 0) {
        const int e = SSL_get_error(ssl_, r);
        // Saved at once, because later calls may overwrite errno.
        code = errno;
        wouldBlock = e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
        // A peer that closes without close_notify still ends the stream, but unconfirmed.
        confirmed = e == SSL_ERROR_ZERO_RETURN;
        ended = confirmed || (e == SSL_ERROR_SYSCALL && code == 0) ||
                (e == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING);
        // For a protocol failure errno carries no meaning, so a fixed code stands in for it.
        if (e == SSL_ERROR_SSL && !ended) code = EPROTO;
      }
    } else {
      n = ::recv(fd_, buffer, sizeof buffer, 0);
      code = errno;
      // On a plain connection zero bytes mean an orderly end, and confirmed stays true, so the end
      // handler gets a null exception.
      ended = n == 0;
      wouldBlock = n < 0 && (code == EAGAIN || code == EWOULDBLOCK);
    }
    if (n > 0) {
      // The token is taken before the handler runs; afterwards it alone can be asked whether this
      // object still exists.
      const std::weak_ptr<int> alive = life_;
      if (handlers_.data) handlers_.data(std::string_view(buffer, static_cast<std::size_t>(n)));
      if (alive.expired()) return;  // the handler destroyed this socket
      continue;
    }
    if (wouldBlock) return;
    // Copied because stopListening clears the members, and the final handler may destroy this
    // socket. Listening has stopped by then, so one of end or error is reported, not both.
    const Handlers handlers = handlers_;
    stopListening();
    if (ended) {
      if (handlers.end) {
        handlers.end(confirmed ? nullptr
                               : std::make_exception_ptr(SocketException(
                                     "TLS connection closed without close_notify (data may be truncated)", std::nullopt,
                                     address_, port_)));
      }
    } else if (handlers.error) {
      handlers.error(std::make_exception_ptr(SocketException(code == ECONNRESET ? "Connection reset by peer" : "Read failed",
                                                             osError(code), address_, port_)));
    }
    return;
  }
}

// Returns once all bytes are handed to the system or to OpenSSL. If 100000 bytes are offered and
// 65536 taken, the next round starts at offset 65536 with 34464 left.
QCoro::Task<void> NetSocket::write(std::string bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (fd_ < 0) raise("Socket is closed", EBADF);
    ssize_t n;
    bool wouldBlock;
    if (ssl_) {
      ERR_clear_error();
      // The length is an int here, so a round offers at most 1 MiB. After a would-block the offset
      // is unchanged, which repeats the same pointer and length as OpenSSL requires for a retry.
      const int r = SSL_write(ssl_, bytes.data() + at, static_cast<int>(std::min<std::size_t>(bytes.size() - at, 1 << 20)));
      n = r;
      const int e = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
      wouldBlock = e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ;
      if (r <= 0 && !wouldBlock) raise("Write failed", errno != 0 ? errno : EPIPE);
    } else {
      // Without this flag, writing to a connection closed by the peer would raise SIGPIPE, which
      // ends the process by default; with it the call fails with EPIPE.
      n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      wouldBlock = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      if (n < 0 && !wouldBlock) raise(errno == EPIPE ? "Broken pipe" : "Write failed", errno);
    }
    if (n > 0) {
      at += static_cast<std::size_t>(n);
      continue;
    }
    // The caller's budget bounds the whole write; this wait only parks until the socket drains.
    const std::weak_ptr<int> alive = life_;
    const std::string address = address_;
    const std::uint16_t port = port_;
    // The result is ignored: whether ready, timed out or closed, the loop tries again, and its
    // first check catches a socket that was closed but still exists.
    co_await waitReady(true, Clock::system(), std::chrono::hours(1));
    if (alive.expired()) throw SocketException("Socket is closed", osError(EBADF), address, port);
  }
}

// Returns the number of bytes read, 0 when the stream has ended and nullopt when the wait passed
// without data; failures throw. Unlike the handlers, it doesn't tell an end without close_notify
// from a confirmed one.
std::optional<std::size_t> NetSocket::readBlocking(char* into, std::size_t capacity, std::chrono::milliseconds wait) {
  const int size = static_cast<int>(std::min<std::size_t>(capacity, 1 << 30));
  // Reads first and polls only if that would block. With a 200 ms wait and no data, poll returns
  // 0, one last read is tried and nullopt follows. A wake-up that brings only part of a TLS record
  // polls again with the full wait, so the limit applies to each poll.
  for (bool waited = false;;) {
    if (fd_ < 0) raise("Socket is closed", EBADF);
    int code = 0;
    bool wouldBlock = false;
    if (ssl_) {
      ERR_clear_error();
      const int r = SSL_read(ssl_, into, size);
      if (r > 0) return static_cast<std::size_t>(r);
      const int e = SSL_get_error(ssl_, r);
      code = errno;
      wouldBlock = e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
      if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && code == 0) ||
          (e == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING))
        return 0;
      if (e == SSL_ERROR_SSL) code = EPROTO;
    } else {
      const ssize_t n = ::recv(fd_, into, static_cast<std::size_t>(size), 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      code = errno;
      wouldBlock = code == EAGAIN || code == EWOULDBLOCK;
    }
    if (!wouldBlock) raise(code == ECONNRESET ? "Connection reset by peer" : "Read failed", code);
    if (waited) return std::nullopt;
    pollfd ready{fd_, POLLIN, 0};
    // A negative wait is raised to 0, because poll takes a negative timeout as waiting without
    // end.
    const int polled = ::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(0, wait.count())));
    if (polled < 0 && errno != EINTR) raise("Read failed", errno);
    // Ready, or the wait passed: one more read tells which.
    waited = polled == 0;
  }
}

// Ends traffic in both directions but keeps the descriptor open, so a blocked poll wakes up while
// the number still belongs to this socket.
void NetSocket::interrupt() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void NetSocket::close() {
  // Makes one attempt to send close_notify and doesn't wait for the peer's. It has to come before
  // teardown, which frees the SSL object.
  if (ssl_ && fd_ >= 0) {
    ERR_clear_error();
    SSL_shutdown(ssl_);
  }
  destroy();
}

// May run more than once: later calls find no open waits, no SSL object and a descriptor of -1.
void NetSocket::destroy() {
  stopListening();
  // Strong references keep the open waits alive from here to their completion at the end, after
  // the list has been cleared.
  std::vector<std::shared_ptr<Wait>> open;
  for (const auto& weak : waits_)
    if (auto wait = weak.lock(); wait && !wait->ready.isCompleted()) open.push_back(std::move(wait));
  waits_.clear();
  // All notifiers must be off before the descriptor closes below.
  for (const auto& wait : open) wait->stop();
  if (ssl_) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // Resumed on a later turn: this may be the destructor, and a waiter finds the socket closed or gone.
  for (const auto& wait : open) wait->ready.completeLater(false);
}

}  // namespace kq
