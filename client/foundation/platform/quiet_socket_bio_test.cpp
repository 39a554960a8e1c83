#include "client/foundation/platform/quiet_socket_bio.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace kq {
namespace {

// With OpenSSL's own socket BIO this write raises SIGPIPE and the test process dies.
TEST(QuietSocketBio, WritingToAPeerThatHasGoneFailsWithEpipeInsteadOfASignal) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  BIO* bio = newQuietSocketBio(fds[0]);
  ASSERT_NE(bio, nullptr);
  EXPECT_EQ(BIO_write(bio, "hello", 5), 5);
  char got[5];
  EXPECT_EQ(::read(fds[1], got, sizeof got), 5);
  ::close(fds[1]);
  EXPECT_LE(BIO_write(bio, "again", 5), 0);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_FALSE(BIO_should_retry(bio));
  BIO_free(bio);
  // The BIO does not own the descriptor.
  EXPECT_EQ(::close(fds[0]), 0);
}

}  // namespace
}  // namespace kq
