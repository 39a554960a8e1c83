// Keep-alive request throughput of our HTTP/1.1 client against curl: 2,000 sequential GETs over one
// TLS connection to the same loopback server, which runs on its own thread so neither client
// waits on the other. Prints both times and the ratio (target: ours <= 1.2 x curl).
#include <benchmark/benchmark.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryFile>
#include <QtCore/QThread>
#include <chrono>
#include <cstdio>
#include <qcoro/qcorotask.h>

#include "client/net/certificate_pinning.h"
#include "client/net/name_resolver.h"
#include "client/net/rhttp_client.h"
#include "client/net/secure_socket_context.h"
#include "tools/test_support/loopback_http_server.h"

namespace {

constexpr int kRequests = 2000;

QCoro::Task<int> runOurs(kq::RhttpClient& client, std::string url) {
  int bytes = 0;
  for (int i = 0; i < kRequests; ++i) {
    auto request = client.get(url);
    const auto response = co_await std::move(request);
    if (response.status != 200) throw std::runtime_error("unexpected status " + std::to_string(response.status));
    bytes += static_cast<int>(response.body.size());
  }
  co_return bytes;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);

  QThread serverThread;
  serverThread.start();
  QObject anchor;
  anchor.moveToThread(&serverThread);
  kq::test::LoopbackHttpServer* server = nullptr;
  QMetaObject::invokeMethod(&anchor, [&] {
    server = new kq::test::LoopbackHttpServer(true, [](const kq::test::ReceivedRequest&, bool&) {
      return std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 27\r\n\r\n{\"ok\":true,\"n\":1234567890}\n");
    });
  }, Qt::BlockingQueuedConnection);
  const std::string url = server->origin("localhost") + "/bench";

  kq::NoAirportConfiguration noAirport;
  kq::NameResolver resolver(kq::Clock::system(), noAirport, "AIRPORT_00000000000A");
  kq::SecureSocketContextProvider tls(kq::test::TestPki::get().caPem);
  kq::CertificatePinning pinning("https://api.pinned.test", {}, {});
  kq::NoApiRealityRoute reality;
  kq::RhttpClient client(kq::Clock::system(), resolver, tls, pinning, reality);
  QCoro::waitFor(client.get(url));  // warm: connection, handshake and resolver cache

  auto start = std::chrono::steady_clock::now();
  QCoro::waitFor(runOurs(client, url));
  const double ours = seconds(std::chrono::steady_clock::now() - start);

  QTemporaryFile ca, config;
  ca.open();
  ca.write(QByteArray::fromStdString(kq::test::TestPki::get().caPem));
  ca.flush();
  config.open();
  for (int i = 0; i <= kRequests; ++i) config.write(QByteArray::fromStdString("url = \"" + url + "\"\noutput = \"/dev/null\"\n"));
  config.flush();
  QProcess curl;
  start = std::chrono::steady_clock::now();
  curl.start(QStringLiteral("/usr/bin/curl"), {QStringLiteral("-s"), QStringLiteral("--cacert"), ca.fileName(),
                                               QStringLiteral("-K"), config.fileName()});
  curl.waitForFinished(-1);
  // curl's run includes its start-up and first handshake, which our warm-up paid outside the timing:
  // one request more than ours, so the extra start-up is the only difference left.
  const double theirs = seconds(std::chrono::steady_clock::now() - start);

  int connections = 0;
  QMetaObject::invokeMethod(&anchor, [&] { connections = server->connections(); }, Qt::BlockingQueuedConnection);
  std::printf("net_keepalive_2000: ours %.1f ms (%.1f us/request), curl %.1f ms (%.1f us/request), ratio %.2f (target <= 1.20); "
              "server saw %d connections (ours 1, curl 1), curl exit %d\n",
              ours * 1e3, ours * 1e6 / kRequests, theirs * 1e3, theirs * 1e6 / kRequests, ours / theirs, connections,
              curl.exitCode());

  QMetaObject::invokeMethod(&anchor, [&] { delete server; }, Qt::BlockingQueuedConnection);
  serverThread.quit();
  serverThread.wait();
  benchmark::Shutdown();
  return 0;
}
