/*
 * Runs a scripted server with blocking sockets: the constructor prepares TLS if asked, binds,
 * listens and starts an acceptor thread, which gives each accepted socket a worker thread. The
 * worker wraps the socket in a plain or TLS connection and runs the handler on it; a standard
 * exception ends that connection alone and is kept for errors(). mutex_ guards the descriptors,
 * workers and errors that these threads share with the destructor. Teardown wakes blocked calls by
 * shutting their sockets down and joins the acceptor before the workers, so no new worker can
 * appear meanwhile.
 */
#include "tools/test_support/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "client/foundation/platform/quiet_socket_bio.h"

namespace kq::test {

namespace {

// Call it directly after the failing system call, because errno is read only here.
[[noreturn]] void systemFailed(const char* what) {
  throw std::runtime_error(std::string("loopback server: ") + what + ": " + std::strerror(errno));
}

// Empties the calling thread's OpenSSL error queue, so old entries do not show up in a later
// message.
std::string sslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(e, buffer, sizeof buffer);
    if (!out.empty()) out += "; ";
    out += buffer;
  }
  return out.empty() ? std::string("no OpenSSL error queued") : out;
}

// Borrows the descriptor: serve() closes it after the connection object is gone.
class PlainConnection : public LoopbackConnection {
 public:
  explicit PlainConnection(int fd) : fd_(fd) {}
  std::string read(std::size_t max) override {
    // Bytes that readUntil() read past its delimiter come first, or the stream would lose its
    // order.
    if (!buffered_.empty()) return takeBuffered(max);
    std::string out(max, '\0');
    for (;;) {
      const ssize_t n = ::recv(fd_, out.data(), max, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) systemFailed("read");
      // At end of stream n is 0, which yields the empty string callers test for. A receive timeout
      // is negative and has thrown above.
      out.resize(static_cast<std::size_t>(n));
      return out;
    }
  }
  void write(std::string_view bytes) override {
    while (!bytes.empty()) {
      // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished peer
      // into an error instead of a SIGPIPE that would end the test process.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) systemFailed("write");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Shuts the sending side only, so the handler can still read what the peer sends.
  void close() override { ::shutdown(fd_, SHUT_WR); }
  // The zero linger time takes effect when serve() closes the descriptor, and makes that close
  // abortive.
  void reset() override {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::shutdown(fd_, SHUT_RDWR);
  }

 protected:
  int fd_;
};

// Owns the SSL object, and through it the BIO, while the descriptor stays borrowed as in the base
// class.
class TlsConnection final : public PlainConnection {
 public:
  TlsConnection(int fd, SSL* ssl) : PlainConnection(fd), ssl_(ssl) {}
  ~TlsConnection() override { SSL_free(ssl_); }
  std::string read(std::size_t max) override {
    if (!buffered_.empty()) return takeBuffered(max);
    std::string out(max, '\0');
    std::size_t got = 0;
    if (SSL_read_ex(ssl_, out.data(), max, &got) != 1) {
      const int err = SSL_get_error(ssl_, 0);
      // A close_notify and a failure of the transport below both read as end of stream; other
      // outcomes throw.
      if (err == SSL_ERROR_ZERO_RETURN || err == SSL_ERROR_SYSCALL) return {};
      throw std::runtime_error("loopback server: TLS read: " + sslErrors());
    }
    out.resize(got);
    return out;
  }
  void write(std::string_view bytes) override {
    std::size_t written = 0;
    if (!bytes.empty() && SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) != 1)
      throw std::runtime_error("loopback server: TLS write: " + sslErrors());
  }
  void close() override {
    // The close_notify must go out before the sending side is shut. The peer's own close_notify is
    // not awaited.
    SSL_shutdown(ssl_);
    PlainConnection::close();
  }
  std::string alpn() const override {
    const unsigned char* data = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(ssl_, &data, &len);
    return std::string(reinterpret_cast<const char*>(data), len);
  }
  std::string serverName() const override {
    const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
    return name != nullptr ? name : "";
  }

 private:
  SSL* ssl_;
};

}  // namespace

std::string LoopbackConnection::takeBuffered(std::size_t max) {
  const std::size_t n = std::min(max, buffered_.size());
  std::string out = buffered_.substr(0, n);
  buffered_.erase(0, n);
  return out;
}

// Asks only for what is missing, so it takes nothing beyond n: with n = 10 and a first chunk of 4
// bytes, the next read asks for 6.
std::string LoopbackConnection::readExactly(std::size_t n) {
  std::string out;
  while (out.size() < n) {
    std::string chunk = read(n - out.size());
    if (chunk.empty()) throw std::runtime_error("loopback server: stream ended before " + std::to_string(n) + " bytes");
    out += chunk;
  }
  return out;
}

std::string LoopbackConnection::readUntil(std::string_view delimiter, std::size_t limit) {
  // The read-ahead is moved out first; left in place, read() would return it again instead of
  // fresh bytes.
  std::string data = std::move(buffered_);
  buffered_.clear();
  for (;;) {
    // With the delimiter "\n" and the data "a\nbc", "a\n" is returned and "bc" waits in buffered_
    // for the next read. The search precedes the limit check, so a delimiter already received
    // wins.
    if (auto at = data.find(delimiter); at != std::string::npos) {
      buffered_ = data.substr(at + delimiter.size());
      data.resize(at + delimiter.size());
      return data;
    }
    if (data.size() > limit) throw std::runtime_error("loopback server: delimiter not found within the limit");
    std::string chunk = read(65536);
    if (chunk.empty()) throw std::runtime_error("loopback server: stream ended before the delimiter");
    data += chunk;
  }
}

// Lives on the heap because the ALPN callback keeps a pointer to alpnWire, which must not move.
// Held by tls_, the context is also freed when the constructor throws.
struct LoopbackServer::Tls {
  SSL_CTX* ctx = nullptr;
  std::string alpnWire;  // length-prefixed list, server preference order
  ~Tls() { SSL_CTX_free(ctx); }
};

namespace {

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in, unsigned int inLen,
               void* arg) {
  const auto* wire = static_cast<const std::string*>(arg);
  unsigned char* selected = nullptr;
  // The server's list is passed first, so its order decides: h2, http/1.1 here against http/1.1,
  // h2 from the client gives h2. With no common protocol the handshake goes on without ALPN.
  if (SSL_select_next_proto(&selected, outLen, reinterpret_cast<const unsigned char*>(wire->data()),
                            static_cast<unsigned int>(wire->size()), in, inLen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

X509* readCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) throw std::runtime_error("loopback server: bad certificate PEM");
  return cert;
}

}  // namespace

LoopbackServer::LoopbackServer(Handler handler) : LoopbackServer(std::move(handler), std::optional<TlsServerOptions>{}) {}

LoopbackServer::LoopbackServer(Handler handler, TlsServerOptions options)
    : LoopbackServer(std::move(handler), std::optional<TlsServerOptions>(std::move(options))) {}

LoopbackServer::LoopbackServer(Handler handler, std::optional<TlsServerOptions> options) : handler_(std::move(handler)) {
  if (options) {
    tls_ = std::make_unique<Tls>();
    tls_->ctx = SSL_CTX_new(TLS_server_method());
    if (tls_->ctx == nullptr) throw std::runtime_error("loopback server: " + sslErrors());
    X509* leaf = readCert(options->certificate.certPem);
    // The context takes its own reference, so the local one is released right after.
    SSL_CTX_use_certificate(tls_->ctx, leaf);
    X509_free(leaf);
    for (const auto& extra : options->chain) {
      X509* c = readCert(extra.certPem);
      SSL_CTX_add1_chain_cert(tls_->ctx, c);
      X509_free(c);
    }
    BIO* bio = BIO_new_mem_buf(options->certificate.keyPem.data(), static_cast<int>(options->certificate.keyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (key == nullptr || SSL_CTX_use_PrivateKey(tls_->ctx, key) != 1) {
      EVP_PKEY_free(key);
      throw std::runtime_error("loopback server: bad key: " + sslErrors());
    }
    EVP_PKEY_free(key);
    if (options->minVersion != 0) SSL_CTX_set_min_proto_version(tls_->ctx, options->minVersion);
    if (options->maxVersion != 0) SSL_CTX_set_max_proto_version(tls_->ctx, options->maxVersion);
    // Each name is preceded by its length in one byte: h2 and http/1.1 become 2, h2, 8, http/1.1.
    for (const auto& p : options->alpn) tls_->alpnWire += static_cast<char>(p.size()) + p;
    if (!tls_->alpnWire.empty()) SSL_CTX_set_alpn_select_cb(tls_->ctx, selectAlpn, &tls_->alpnWire);
  }

  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) systemFailed("socket");
  const int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // loopback only, never another address
  // Port 0 lets the system choose a free port, which getsockname() reports below.
  addr.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) systemFailed("bind");
  if (::listen(listenFd_, 64) != 0) systemFailed("listen");
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, when the socket, port and TLS context that the threads use are ready.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackServer::~LoopbackServer() {
  // Set before the shutdown, so the acceptor finds the flag when it wakes.
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);  // wakes accept()
  acceptor_.join();
  ::close(listenFd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);  // wakes blocked reads
    workers.swap(workers_);
  }
  // Joined without the lock, because each worker takes mutex_ at its end to remove its descriptor;
  // holding it here would deadlock.
  for (auto& w : workers) w.join();
}

void LoopbackServer::acceptLoop() {
  while (!stopping_) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    std::lock_guard lock(mutex_);
    // Checked again under the lock: a connection accepted just as teardown begins is closed
    // instead of getting a worker.
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++accepted_;
    openFds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void LoopbackServer::serve(int fd) {
  // Ten seconds for each blocking receive or send, after which the call fails instead of hanging
  // the join.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  try {
    if (tls_) {
      SSL* ssl = SSL_new(tls_->ctx);
      BIO* bio = newQuietSocketBio(fd);
      SSL_set_bio(ssl, bio, bio);
      // Created before the handshake, so its destructor frees ssl when SSL_accept fails.
      TlsConnection connection(fd, ssl);
      if (SSL_accept(ssl) != 1) throw std::runtime_error("TLS handshake failed: " + sslErrors());
      handler_(connection);
    } else {
      PlainConnection connection(fd);
      handler_(connection);
    }
  } catch (const std::exception& e) {
    recordError(e.what());
  }
  // Removal and close share one lock; otherwise the destructor could shut down a descriptor number
  // the system had already given to something else.
  std::lock_guard lock(mutex_);
  openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
  ::close(fd);
}

void LoopbackServer::recordError(std::string error) {
  std::lock_guard lock(mutex_);
  errors_.push_back(std::move(error));
}

std::vector<std::string> LoopbackServer::errors() const {
  std::lock_guard lock(mutex_);
  return errors_;
}

}  // namespace kq::test
