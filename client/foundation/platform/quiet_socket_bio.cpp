/*
 * Builds an OpenSSL BIO over a caller's descriptor whose writes go through send with MSG_NOSIGNAL,
 * while read, control, create and destroy are borrowed from the stock socket BIO. The method table
 * is built once and shared by the BIOs created here.
 */
#include "client/foundation/platform/quiet_socket_bio.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace kq {
namespace {

int quietWrite(BIO* bio, const char* data, int size) {
  int fd = -1;
  BIO_get_fd(bio, &fd);
  // Cleared so that a send returning 0, which leaves errno alone, is not judged by a stale EAGAIN
  // from an earlier call.
  errno = 0;
  const auto sent = static_cast<int>(::send(fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL));
  // Flags of an earlier write go first, so a hard failure such as EPIPE leaves BIO_should_retry
  // false, while EAGAIN marks the write as repeatable.
  BIO_clear_retry_flags(bio);
  if (sent <= 0 && BIO_sock_should_retry(sent)) BIO_set_retry_write(bio);
  return sent;
}

int quietPuts(BIO* bio, const char* text) { return quietWrite(bio, text, static_cast<int>(std::strlen(text))); }

// Reads, descriptor control and life cycle stay OpenSSL's own socket BIO's.
BIO_METHOD* quietSocketMethod() {
  const BIO_METHOD* socket = BIO_s_socket();
  BIO_METHOD* method = BIO_meth_new(BIO_TYPE_SOCKET, "socket without SIGPIPE");
  if (!method) return nullptr;
  BIO_meth_set_write(method, quietWrite);
  BIO_meth_set_puts(method, quietPuts);
  BIO_meth_set_read(method, BIO_meth_get_read(socket));
  BIO_meth_set_ctrl(method, BIO_meth_get_ctrl(socket));
  BIO_meth_set_create(method, BIO_meth_get_create(socket));
  BIO_meth_set_destroy(method, BIO_meth_get_destroy(socket));
  return method;
}

}  // namespace

BIO* newQuietSocketBio(int fd) {
  // A null from a failed allocation is kept as well, so later calls then return null without
  // trying again.
  static BIO_METHOD* const method = quietSocketMethod();
  BIO* bio = method ? BIO_new(method) : nullptr;
  if (bio) BIO_set_fd(bio, fd, BIO_NOCLOSE);
  return bio;
}

}  // namespace kq
