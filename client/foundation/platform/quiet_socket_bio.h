#pragma once
// A socket BIO for TLS over a descriptor that sends with MSG_NOSIGNAL. OpenSSL's own socket BIO
// writes with write(2), so a record or a close_notify sent to a peer that has already gone raises
// SIGPIPE, whose default action ends the whole process; this one fails the write with EPIPE instead.
#include <openssl/bio.h>

namespace kq {

// The BIO does not own fd. Null when OpenSSL cannot allocate it.
BIO* newQuietSocketBio(int fd);

}  // namespace kq
