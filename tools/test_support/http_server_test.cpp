/*
 * Checks the scripted server from the client's side over real loopback connections. One test
 * compares a fixed series of answers and the server's record of the requests, one holds an answer
 * back and drops another, and one fetches over TLS. fetch() turns a finished Qt reply into plain
 * values for the first and last of these.
 */
#include "tools/test_support/http_server.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>
#include <QtNetwork/QSslConfiguration>
#include <QtNetwork/QTcpSocket>

#include "tools/test_support/wait.h"

namespace kq::test {
namespace {

struct Answer {
  // Stays 0 when the reply carries no HTTP status, as after a failed connection.
  int status = 0;
  std::string body;
  std::string contentType;
  QNetworkReply::NetworkError error = QNetworkReply::NoError;
};

// Sends one request and reads the reply once it has finished. Running out of time is recorded as a
// test failure but does not stop the caller; a null ssl keeps Qt's default settings.
Answer fetch(QNetworkAccessManager& nam, const std::string& url, const std::string& method = "GET",
             const std::string& body = {}, const QSslConfiguration* ssl = nullptr) {
  QNetworkRequest request(QUrl(QString::fromStdString(url)));
  if (ssl != nullptr) request.setSslConfiguration(*ssl);
  request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("text/plain"));
  std::unique_ptr<QNetworkReply> reply(
      nam.sendCustomRequest(request, QByteArray::fromStdString(method), QByteArray::fromStdString(body)));
  EXPECT_TRUE(waitUntil([&] { return reply->isFinished(); }));
  return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll().toStdString(),
          reply->header(QNetworkRequest::ContentTypeHeader).toString().toStdString(), reply->error()};
}

TEST(HttpServerTest, RoutesThenQueuedAnswersThen404AndRecordsRequests) {
  HttpServer server;
  server.on("GET", "/config", [](const HttpRequest& r) { return HttpResponse::json(200, "{\"q\":\"" + r.query + "\"}"); });
  server.enqueue(HttpResponse::text(201, "first"));
  HttpResponse chunked = HttpResponse::text(200, "chunked body");
  chunked.chunked = true;
  server.enqueue(chunked);
  QNetworkAccessManager nam;

  struct Case {
    std::string method, path, body;
    int status;
    std::string expectedBody;
  };
  // The order matters, since two queued answers serve five requests. Both /config cases go to the
  // route, which matches without the query; POST /upload and the first /other take the queue, and
  // the second /other finds it empty.
  const Case cases[] = {
      {"GET", "/config?x=1", "", 200, "{\"q\":\"x=1\"}"},
      {"POST", "/upload", "payload", 201, "first"},
      {"GET", "/config", "", 200, "{\"q\":\"\"}"},  // routes do not use up the queue
      {"GET", "/other", "", 200, "chunked body"},
      {"GET", "/other", "", 404, "no scripted answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const Answer a = fetch(nam, server.url(c.path), c.method, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.expectedBody);
  }
  const auto requests = server.requests();
  // Ends the test on a wrong count, because the checks below index into the list.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].path, "/upload");
  EXPECT_EQ(requests[1].body, "payload");
  // Asked for in lower case to check that header names match in any case; the value is the one
  // fetch() sets.
  EXPECT_EQ(requests[1].header("content-type"), "text/plain");
  EXPECT_TRUE(server.errors().empty());
}

TEST(HttpServerTest, HeldAnswersWaitForTheTestAndDroppedOnesFailTheClient) {
  HttpServer server;
  std::promise<void> gate;
  HttpResponse held = HttpResponse::text(200, "late");
  held.release = gate.get_future().share();
  server.enqueue(held);
  HttpResponse dropped;
  dropped.dropWithoutAnswer = true;
  server.enqueue(dropped);

  QNetworkAccessManager nam;
  std::unique_ptr<QNetworkReply> reply(nam.get(QNetworkRequest(QUrl(QString::fromStdString(server.url("/slow"))))));
  // The server records a request before it waits for the gate, so from here on the request has
  // arrived. Otherwise the reply could be unfinished merely because nothing had been sent yet.
  EXPECT_TRUE(waitUntil([&] { return server.requests().size() == 1; }));
  drainEvents();
  EXPECT_FALSE(reply->isFinished());
  gate.set_value();
  EXPECT_TRUE(waitUntil([&] { return reply->isFinished(); }));
  EXPECT_EQ(reply->readAll().toStdString(), "late");

  // A raw socket, since a client library may quietly resend after the drop.
  QTcpSocket raw;
  raw.connectToHost(QStringLiteral("127.0.0.1"), server.port());
  ASSERT_TRUE(raw.waitForConnected(5000));
  raw.write("GET /gone HTTP/1.1\r\nHost: x\r\n\r\n");
  // The disconnect is the sign that the server handled the request; the empty read after it shows
  // that no part of an answer came first.
  EXPECT_TRUE(waitUntil([&] { return raw.state() == QAbstractSocket::UnconnectedState; }));
  EXPECT_TRUE(raw.readAll().isEmpty());
}

TEST(HttpServerTest, ServesHttpsWithTestCa) {
  TestCa ca;
  HttpServer server(TlsServerOptions{.certificate = ca.issue()});
  server.enqueue(HttpResponse::json(200, "{}"));
  QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
  // Replaces the default roots, so the fetch succeeds only with a certificate that leads back to
  // this test CA.
  ssl.setCaCertificates(QSslCertificate::fromData(QByteArray::fromStdString(ca.certificate().certPem)));
  QNetworkAccessManager nam;
  const Answer a = fetch(nam, server.url("/secure"), "GET", {}, &ssl);
  // Searching backwards from position 0 can match only at the start, so 0 means that the URL has
  // this prefix.
  EXPECT_EQ(server.url("/secure").rfind("https://127.0.0.1:", 0), 0u);
  EXPECT_EQ(a.error, QNetworkReply::NoError);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.contentType, "application/json");
}

}  // namespace
}  // namespace kq::test
