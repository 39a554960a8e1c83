#include "client/lanes/tunnel_liveness_probe.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <QtNetwork/QTcpServer>

#include "tools/test_support/fake_clock.h"
#include "tools/test_support/loopback_server.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kHosts = {"one.test", "two.test"};

std::string expectedRequest(const std::string& host) {
  return "GET http://" + host + "/generate_204 HTTP/1.1\r\nHost: " + host +
         "\r\nUser-Agent: tessoran-liveness\r\nAccept: */*\r\nConnection: close\r\n\r\n";
}

// The local HTTP proxy: reads each request, answers with the next scripted bytes (the last one
// repeats), then closes, or holds the connection open until the client goes.
class LocalProxy {
 public:
  struct Reply {
    std::string bytes;
    bool hold = false;
  };

  explicit LocalProxy(std::vector<Reply> replies)
      : replies_(std::move(replies)), server_([this](test::LoopbackConnection& c) { serve(c); }) {}

  int port() const { return server_.port(); }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve(test::LoopbackConnection& c) {
    const std::string request = c.readUntil("\r\n\r\n");
    Reply reply;
    {
      std::lock_guard lock(mutex_);
      reply = replies_[std::min(requests_.size(), replies_.size() - 1)];
      requests_.push_back(request);
    }
    c.write(reply.bytes);
    if (reply.hold) {
      while (!c.read().empty()) {
      }
    }
    c.close();
  }

  std::vector<Reply> replies_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  test::LoopbackServer server_;  // last: its threads stop before the script goes
};

TEST(TunnelLivenessProbeTest, JudgesTheStatusLineAndTriesTheSecondHostOnlyAfterAFailure) {
  using Reply = LocalProxy::Reply;
  struct Case {
    std::string name;
    std::vector<Reply> replies;
    TunnelProbeResult result;
    std::string detail;
    std::size_t attempts;
    int silentAttempts = 0;  // attempts that wait for the reply limit on the fake clock
  };
  const std::vector<Case> cases = {
      {"204", {{"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n"}}, TunnelProbeResult::ok, "status_204", 1},
      {"503 twice", {{"HTTP/1.0 503 Service Unavailable\r\n\r\n"}}, TunnelProbeResult::failed, "gateway_503", 2},
      {"502 then 204", {{"HTTP/1.1 502 Bad Gateway\r\n\r\n"}, {"HTTP/1.1 204 No Content\r\n\r\n"}},
       TunnelProbeResult::ok, "status_204", 2},
      {"500 is an answer", {{"HTTP/1.1 500 Internal Server Error\r\n\r\n"}}, TunnelProbeResult::ok, "status_500", 1},
      {"407 at once", {{"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"}}, TunnelProbeResult::unavailable,
       "proxy_auth", 1},
      {"HTTP/2", {{"HTTP/2 200 OK\r\n\r\n"}}, TunnelProbeResult::failed, "bad_reply", 2},
      {"four digits", {{"HTTP/1.1 2040 Odd\r\n\r\n"}}, TunnelProbeResult::failed, "bad_reply", 2},
      {"5000 bytes without CR LF", {{std::string(5000, 'x'), true}}, TunnelProbeResult::failed, "bad_reply", 2},
      {"closed before a line", {{"HTTP/1.1 20"}}, TunnelProbeResult::failed, "closed", 2},
      {"silence", {{"", true}}, TunnelProbeResult::failed, "timeout", 2, 2},
  };
  for (const auto& c : cases) {
    LocalProxy proxy(c.replies);
    test::FakeClock clock;
    auto probe = probeTunnelLiveness(proxy.port(), kHosts, clock);
    for (int i = 0; i < c.silentAttempts; ++i) {
      ASSERT_TRUE(test::waitUntil([&] { return proxy.requests().size() > std::size_t(i); })) << c.name;
      clock.advance(kTunnelProbeReplyLimit);
    }
    const TunnelProbeOutcome outcome = test::waitFor(std::move(probe));
    EXPECT_EQ(outcome.result, c.result) << c.name;
    EXPECT_EQ(outcome.detail, c.detail) << c.name;
    // Only fake time counts: nothing waited but the silent attempts.
    EXPECT_EQ(outcome.elapsedMs, c.silentAttempts * kTunnelProbeReplyLimit.count()) << c.name;
    const auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), c.attempts) << c.name;
    for (std::size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(requests[i], expectedRequest(kHosts[i])) << c.name;
  }
}

TEST(TunnelLivenessProbeTest, WithoutAUsablePortOrListenerItIsUnavailable) {
  test::FakeClock clock;
  for (const std::optional<int> port : {std::optional<int>(), std::optional<int>(0), std::optional<int>(70000)}) {
    auto probe = probeTunnelLiveness(port, kHosts, clock);
    EXPECT_TRUE(probe.isReady());  // decided before any socket
    const auto outcome = test::waitFor(std::move(probe));
    EXPECT_EQ(outcome.toString(), "unavailable_no_port");
    EXPECT_EQ(outcome.elapsedMs, std::nullopt);
  }
  // One attempt on its own does not wrap an out-of-range port onto another one.
  EXPECT_EQ(test::waitFor(probeTunnelTarget(70000, "one.test", clock)).toString(), "unavailable_no_port");

  int refusedPort = 0;
  {
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    refusedPort = closed.serverPort();
  }
  const auto refused = test::waitFor(probeTunnelLiveness(refusedPort, kHosts, clock));
  EXPECT_EQ(refused.toString(), "unavailable_proxy_refused");
  EXPECT_EQ(refused.elapsedMs, 0);
}

TEST(TunnelLivenessProbeTest, AHostThatIsNotLatin1TextClosesTheAttemptWithoutARequest) {
  LocalProxy proxy({{"HTTP/1.1 204 No Content\r\n\r\n"}});
  test::FakeClock clock;
  const auto outcome = test::waitFor(probeTunnelTarget(proxy.port(), "\xE4\xB8\xAD.test", clock));
  EXPECT_EQ(outcome.toString(), "failed_closed");
  EXPECT_TRUE(proxy.requests().empty());
  // The status-line wait it abandoned ends on a later turn, when the closed socket's end of
  // stream reaches it (LSan checks nothing was left waiting).
  test::drainEvents();
}

}  // namespace
}  // namespace kq
