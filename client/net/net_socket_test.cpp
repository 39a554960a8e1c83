#include "client/net/net_socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QtCore/QtGlobal>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/foundation/errors/platform_exceptions.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using namespace std::chrono_literals;

// Qt's warnings while it lives.
class QtWarnings {
 public:
  QtWarnings() { previous_ = qInstallMessageHandler(&QtWarnings::handle); }
  ~QtWarnings() {
    qInstallMessageHandler(previous_);
    seen().clear();
  }
  static std::vector<std::string>& seen() {
    static std::vector<std::string> messages;
    return messages;
  }

 private:
  static void handle(QtMsgType, const QMessageLogContext&, const QString& message) {
    seen().push_back(message.toStdString());
  }
  QtMessageHandler previous_ = nullptr;
};

// A loopback peer that accepts one connection and never reads from it.
class SilentPeer {
 public:
  SilentPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
  }
  ~SilentPeer() {
    if (accepted_ >= 0) ::close(accepted_);
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  void accept() { accepted_ = ::accept(listener_, nullptr, nullptr); }

 private:
  int listener_ = -1;
  int accepted_ = -1;
  std::uint16_t port_ = 0;
};

// A listening socket with a write parked until a peer that never reads drains it, destroyed: the
// write ends with "Socket is closed" and nothing is left watching the closed descriptor.
TEST(NetSocket, AWriteWaitingWhenTheSocketIsDestroyedEndsAndLeavesNoWatchBehind) {
  test::FakeClock clock;
  SilentPeer peer;
  std::unique_ptr<NetSocket> socket = test::waitFor(NetSocket::connectTcp("127.0.0.1", peer.port(), clock, 5s));
  peer.accept();
  socket->listen({});
  auto ended = std::make_shared<std::optional<std::string>>();
  auto write = [](NetSocket* s, std::shared_ptr<std::optional<std::string>> result) -> QCoro::Task<void> {
    try {
      co_await s->write(std::string(64 << 20, 'x'));
      *result = "written";
    } catch (const SocketException& e) {
      *result = e.message();
    }
  };
  QtWarnings warnings;
  QCoro::Task<void> writing = write(socket.get(), ended);
  test::drainEvents();
  ASSERT_FALSE(ended->has_value()) << "the peer's buffers hold far less than the write";

  socket.reset();
  EXPECT_TRUE(test::waitUntil([&] { return ended->has_value(); }, 2s));
  EXPECT_EQ(ended->value_or("still waiting"), "Socket is closed");
  // A few turns of the event loop with the descriptor closed: nothing watches it any more.
  test::waitUntil([] { return false; }, 200ms);
  for (const auto& message : QtWarnings::seen()) EXPECT_EQ(message.find("QSocketNotifier"), std::string::npos) << message;
}

}  // namespace
}  // namespace kq
