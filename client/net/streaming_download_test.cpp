#include "client/net/streaming_download.h"

#include <gtest/gtest.h>

#include <QtCore/QTimer>

#include <chrono>
#include <set>

#include "client/foundation/async/clock.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/net/secure_socket_context.h"
#include "tools/test_support/connect_proxy.h"
#include "tools/test_support/http_server.h"
#include "tools/test_support/loopback_server.h"
#include "tools/test_support/test_certs.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

const Headers kFixed = {{"user-agent", "Mozilla/5.0 Tessoran/2.1"}, {"accept", "*/*"}};

// The text form of the app exception `run` throws.
std::string failure(const std::function<void()>& run) {
  try {
    run();
  } catch (const AppException& e) {
    return e.toString();
  }
  return "(no failure)";
}

class StreamingDownloadTest : public ::testing::Test {
 protected:
  StreamingDownloadSetup setup(std::optional<std::uint16_t> proxyPort = std::nullopt) {
    StreamingDownloadSetup out;
    out.clock = &Clock::system();
    out.tls = roots.context();
    out.resolve = [this](std::string host) -> QCoro::Task<std::vector<std::string>> {
      resolved.push_back(host);
      co_return std::vector<std::string>{"127.0.0.1"};
    };
    out.proxyPort = proxyPort;
    return out;
  }

  test::TestCa ca;
  SecureSocketContextProvider roots{ca.certificate().certPem};
  std::vector<std::string> resolved;
};

// A sized and a chunked body are counted whole (the chunk framing not counted), nothing else is
// sent than the caller's headers with Host and "Connection: close", and a host name is resolved.
TEST_F(StreamingDownloadTest, CountsWholeBodiesAndSendsOnlyItsHeaders) {
  test::HttpServer server{test::TlsServerOptions{.certificate = ca.issue()}};
  server.on("GET", "/sized", [](const test::HttpRequest&) {
    return test::HttpResponse{.status = 200, .body = std::string(1'000'000, 's')};
  });
  server.on("GET", "/chunked", [](const test::HttpRequest&) {
    return test::HttpResponse{.status = 206, .body = std::string(3'000'001, 'c'), .chunked = true};
  });
  const struct {
    std::string url;
    int status;
    std::int64_t bytes;
  } cases[] = {{server.url("/sized"), 200, 1'000'000},
               {"https://localhost:" + std::to_string(server.port()) + "/chunked?bytes=3", 206, 3'000'001}};
  for (const auto& row : cases) {
    StreamingDownload download(setup());
    EXPECT_EQ(test::waitFor(download.open(row.url, kFixed)), row.status) << row.url;
    const StreamedCount counted = test::waitFor(download.count(20s));
    EXPECT_EQ(counted.bytes, row.bytes) << row.url;
    EXPECT_TRUE(counted.ended) << row.url;
  }
  EXPECT_EQ(resolved, std::vector<std::string>{"localhost"});
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].target, "/chunked?bytes=3");
  for (const test::HttpRequest& request : server.requests()) {
    std::set<std::string> names;
    for (const auto& [name, value] : request.headers) names.insert(QString::fromStdString(name).toLower().toStdString());
    EXPECT_EQ(names, (std::set<std::string>{"host", "user-agent", "accept", "connection"})) << request.target;
    EXPECT_EQ(request.header("user-agent"), "Mozilla/5.0 Tessoran/2.1");
    EXPECT_EQ(request.header("connection"), "close");
  }
  EXPECT_EQ(server.requests()[1].header("host"), "localhost:" + std::to_string(server.port()));
}

// Certificates the roots do not vouch for, or made out to another host, end the download in the
// handshake: no request goes out.
TEST_F(StreamingDownloadTest, RefusesACertificateItCannotVerify) {
  const test::TestCertificate untrusted = test::selfSignedCertificate();
  const test::TestCertificate otherHost =
      ca.issue(test::LeafOptions{.commonName = "other.test", .dnsNames = {"other.test"}, .ipAddresses = {}});
  for (const test::TestCertificate* certificate : {&untrusted, &otherHost}) {
    test::HttpServer server{test::TlsServerOptions{.certificate = *certificate}};
    StreamingDownload download(setup());
    const std::string message = failure([&] { test::waitFor(download.open(server.url("/x"), kFixed)); });
    EXPECT_NE(message.find("HandshakeException"), std::string::npos) << message;
    EXPECT_NE(message.find("CERTIFICATE_VERIFY_FAILED"), std::string::npos) << message;
    EXPECT_TRUE(server.requests().empty());
  }
}

// A server that sends its head and a first megabyte of a far larger body, then nothing.
class StallingServer {
 public:
  explicit StallingServer(const test::TestCertificate& certificate, bool withHead = true)
      : server_(
            [withHead](test::LoopbackConnection& connection) {
              connection.readUntil("\r\n\r\n");
              if (withHead) connection.write("HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n" + std::string(1'000'000, 'x'));
              connection.read();  // until the client goes
            },
            test::TlsServerOptions{.certificate = certificate}) {}
  std::string url() const { return "https://127.0.0.1:" + std::to_string(server_.port()) + "/big"; }

 private:
  test::LoopbackServer server_;
};

// A close stops the download at once wherever it waits: for the head it fails as "Client closed",
// in the body the count ends with what arrived; a body that stops coming fails at the idle limit.
TEST_F(StreamingDownloadTest, ACloseOrAStallEndsTheDownloadAtOnce) {
  {
    StallingServer server(ca.issue(), false);
    StreamingDownload download(setup());
    QTimer::singleShot(200ms, [&download] { download.close(); });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(failure([&] { test::waitFor(download.open(server.url(), kFixed)); }),
              "HttpException: Client closed");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
  {
    StallingServer server(ca.issue());
    StreamingDownload download(setup());
    ASSERT_EQ(test::waitFor(download.open(server.url(), kFixed)), 200);
    QTimer::singleShot(300ms, [&download] { download.close(); });
    const auto started = std::chrono::steady_clock::now();
    const StreamedCount counted = test::waitFor(download.count(20s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the close, not the window, ended the count";
    EXPECT_GT(counted.bytes, 0);
    EXPECT_LE(counted.bytes, 1'000'000);
    EXPECT_FALSE(counted.ended);
  }
  {
    StallingServer server(ca.issue());
    StreamingDownloadSetup idle = setup();
    idle.idleLimit = 300ms;
    StreamingDownload download(std::move(idle));
    ASSERT_EQ(test::waitFor(download.open(server.url(), kFixed)), 200);
    EXPECT_EQ(failure([&] { test::waitFor(download.count(20s)); }), "SocketException: Connection timed out");
  }
}

// Through a local proxy the host is not resolved here: the proxy is asked for a tunnel to it, and
// the server's certificate is checked for the host through the tunnel. A refused tunnel says so.
TEST_F(StreamingDownloadTest, AProxiedDownloadTunnelsThroughConnect) {
  test::HttpServer server{test::TlsServerOptions{.certificate = ca.issue()}};
  server.on("GET", "/d", [](const test::HttpRequest&) {
    return test::HttpResponse{.status = 200, .body = std::string(2'000'000, 'p'), .chunked = true};
  });
  const std::string authority = "localhost:" + std::to_string(server.port());
  test::ConnectProxy proxy;
  StreamingDownload download(setup(proxy.port()));
  ASSERT_EQ(test::waitFor(download.open("https://" + authority + "/d", kFixed)), 200);
  EXPECT_EQ(test::waitFor(download.count(20s)).bytes, 2'000'000);
  EXPECT_EQ(proxy.requestLines(), std::vector<std::string>{"CONNECT " + authority + " HTTP/1.1"});
  EXPECT_TRUE(resolved.empty());
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("host"), authority);

  test::ConnectProxy refusing(403);
  StreamingDownload refused(setup(refusing.port()));
  EXPECT_EQ(failure([&] { test::waitFor(refused.open("https://" + authority + "/d", kFixed)); }),
            "HttpException: Proxy failed to establish tunnel (403), uri = https://" + authority + "/d");
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace kq
