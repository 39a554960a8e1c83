/*
 * Drives the loopback server with Qt client sockets and compares a generated certificate's key pin
 * with what the openssl command computes. The server's handlers echo a line, in the TLS test with
 * the negotiated protocol and host name in front, so one reply shows what the server saw. Client
 * checks run on the test thread while the server works on its own threads, so server-side results
 * that may lag are polled with waitUntil().
 */
#include "tools/test_support/loopback_server.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <QtNetwork/QSslConfiguration>
#include <QtNetwork/QSslSocket>
#include <QtNetwork/QTcpSocket>

#include "tools/test_support/temp_dir.h"
#include "tools/test_support/test_certs.h"
#include "tools/test_support/wait.h"

namespace kq::test {
namespace {

void echoLine(LoopbackConnection& c) { c.write("echo:" + c.readUntil("\n")); }

// Also stops waiting when the connection is gone, so a server that closes without a reply gives a
// short or empty line rather than a full timeout.
std::string readLine(QAbstractSocket& socket) {
  EXPECT_TRUE(waitUntil([&] { return socket.canReadLine() || socket.state() != QAbstractSocket::ConnectedState; }));
  return socket.readLine().toStdString();
}

TEST(LoopbackServerTest, PlainTcpServesEachConnectionOnLoopback) {
  LoopbackServer server(echoLine);
  EXPECT_EQ(server.host(), "127.0.0.1");
  for (const char* line : {"one\n", "two\n"}) {
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), server.port());
    ASSERT_TRUE(socket.waitForConnected(5000));
    socket.write(line);
    EXPECT_EQ(readLine(socket), std::string("echo:") + line);
  }
  EXPECT_TRUE(waitUntil([&] { return server.acceptedConnections() == 2; }));
  EXPECT_TRUE(server.errors().empty());
}

struct TlsCase {
  const char* name;
  bool trusted;
  std::vector<std::string> clientAlpn;
  std::string expectedAlpn;
};

TEST(LoopbackServerTest, TlsHandshakeWithTestCaAlpnSniAndPins) {
  TestCa ca;
  const TestCertificate leaf = ca.issue();
  const TlsCase cases[] = {
      {"trusted, http/1.1", true, {"http/1.1"}, "http/1.1"},
      {"trusted, server prefers h2", true, {"http/1.1", "h2"}, "h2"},
      {"trusted, no ALPN", true, {}, ""},
      {"untrusted self-signed", false, {}, ""},
  };
  for (const TlsCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The untrusted case serves a certificate the test CA did not sign, so the client must refuse
    // it.
    const TestCertificate served = c.trusted ? leaf : selfSignedCertificate();
    LoopbackServer server(
        [](LoopbackConnection& conn) { conn.write(conn.alpn() + "|" + conn.serverName() + "|" + conn.readUntil("\n")); },
        TlsServerOptions{.certificate = served, .alpn = {"h2", "http/1.1"}});
    QSslSocket socket;
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setCaCertificates(QSslCertificate::fromData(QByteArray::fromStdString(ca.certificate().certPem)));
    QList<QByteArray> protocols;
    for (const auto& p : c.clientAlpn) protocols << QByteArray::fromStdString(p);
    config.setAllowedNextProtocols(protocols);
    socket.setSslConfiguration(config);
    // Connects by address, while "localhost" is the name used for verification and sent as SNI; it
    // comes back in the reply.
    socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), server.port(), QStringLiteral("localhost"));
    const bool encrypted = socket.waitForEncrypted(5000);
    EXPECT_EQ(encrypted, c.trusted);
    if (!c.trusted) {
      // The worker thread records the failed handshake, possibly after the client has given up,
      // hence the wait.
      EXPECT_TRUE(waitUntil([&] { return !server.errors().empty(); }));
      continue;
    }
    EXPECT_EQ(socket.peerCertificate().digest(QCryptographicHash::Sha256).toHex().toStdString(), leaf.certSha256Hex);
    socket.write("hi\n");
    // For the second case the whole reply is "h2|localhost|hi\n": the server's preference beats
    // the client's order.
    EXPECT_EQ(readLine(socket), c.expectedAlpn + "|localhost|hi\n");
  }
}

TEST(TestCertsTest, SpkiPinMatchesOpenssl) {
  TempDir dir;
  const TestCertificate leaf = TestCa().issue();
  // The temporary stream closes at the end of the statement, so the file is complete before
  // openssl reads it.
  std::ofstream(dir.file("leaf.pem")) << leaf.certPem;
  // Recomputes the pin independently: public key, DER form, SHA-256, base64. The -A option keeps
  // the output on one line without a newline, so it compares directly.
  const std::string command = "openssl x509 -in '" + dir.file("leaf.pem").string() +
                              "' -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary"
                              " | openssl base64 -A";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[128] = {};
  const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, pipe);
  ::pclose(pipe);
  EXPECT_EQ(std::string(buffer, n), leaf.spkiSha256Base64);
}

}  // namespace
}  // namespace kq::test
