/*
 * Tests the line reader twice: fed by hand with chosen chunks, and through readStatusLine over a
 * real loopback connection. The table covers how lines split, the size limit and the ways to end
 * without a line; the loopback test covers the signal handling that joins reader and socket.
 */
#include "client/connection/records/status_line_reader.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include "tools/test_support/wait.h"

namespace kq {
namespace {

TEST(StatusLineReaderTest, CompletesOnceWithTheFirstLineAnOverlongEmptyOneOrNone) {
  enum class End { none, endOfStream, error };
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    End end;
    std::optional<std::string> line;
  };
  // One byte over kMaxBytes.
  const std::string big(4097, 'x');
  // Around the limit, 4094 + 2 bytes make exactly 4096 and give the line, while 4000 + 97 = 4097
  // without CR LF give an empty one. An empty line and none are different results.
  const std::vector<Case> cases = {
      {"one chunk", {"HTTP/1.1 204 No Content\r\nServer: x\r\n\r\n"}, End::none, "HTTP/1.1 204 No Content"},
      {"CR and LF in two chunks", {"HTTP/1.1 200 OK\r", "\nrest"}, End::none, "HTTP/1.1 200 OK"},
      {"line spread over chunks", {"HTTP/1.1 ", "502 Bad", " Gateway\r\n"}, End::none, "HTTP/1.1 502 Bad Gateway"},
      {"empty first line", {"\r\nHTTP/1.1 200 OK\r\n"}, End::none, ""},
      {"exactly the limit then CR LF", {std::string(4094, 'a'), "\r\n"}, End::none, std::string(4094, 'a')},
      {"over the limit without CR LF", {big}, End::none, ""},
      {"over the limit in pieces", {std::string(4000, 'a'), std::string(97, 'a')}, End::none, ""},
      {"bare LF is not a line end", {"HTTP/1.1 200 OK\n"}, End::endOfStream, std::nullopt},
      {"stream ends first", {"HTTP/1.1 2"}, End::endOfStream, std::nullopt},
      {"error first", {}, End::error, std::nullopt},
      {"later bytes change nothing", {"A\r\n", "B\r\n"}, End::error, "A"},
  };
  for (const auto& c : cases) {
    StatusLineReader reader;
    for (const auto& chunk : c.chunks) reader.feed(chunk);
    // In the last case this comes after a complete line, which has to survive the error.
    if (c.end == End::endOfStream) reader.endOfStream();
    if (c.end == End::error) reader.fail();
    ASSERT_TRUE(reader.done()) << c.name;
    EXPECT_EQ(reader.line(), c.line) << c.name;
    // Awaited only after the reader is done: a late awaiter must still get the result.
    EXPECT_EQ(test::waitFor(reader.result()), c.line) << c.name;
  }
  StatusLineReader pending;
  pending.feed("HTTP/1.1");
  EXPECT_FALSE(pending.done());
}

// A loopback server that answers each connection with the given bytes, then closes it.
struct OneShotServer {
  QTcpServer server;
  explicit OneShotServer(std::string reply) {
    EXPECT_TRUE(server.listen(QHostAddress::LocalHost));
    // The handler runs after the constructor has returned, so it holds its own copy of the reply.
    // It also keeps this, so the struct must stay where it was built.
    QObject::connect(&server, &QTcpServer::newConnection, [this, reply] {
      QTcpSocket* peer = server.nextPendingConnection();
      peer->write(reply.data(), static_cast<qint64>(reply.size()));
      // Qt sends the pending bytes before it closes, so the reply is not cut short.
      peer->disconnectFromHost();
      QObject::connect(peer, &QTcpSocket::disconnected, peer, &QObject::deleteLater);
    });
  }
};

QCoro::Task<std::optional<std::string>> fetchStatusLine(quint16 port) {
  QTcpSocket socket;
  socket.connectToHost(QHostAddress::LocalHost, port);
  // A text instead of none, or a failed connect would pass as the closed connection expected
  // below.
  if (!socket.waitForConnected(5000)) co_return std::string("connect failed");
  socket.write("GET /generate_204 HTTP/1.1\r\n\r\n");
  // The socket lives in this coroutine's frame and so outlasts the read that refers to it.
  co_return co_await readStatusLine(socket);
}

TEST(StatusLineReaderTest, ReadsTheStatusLineOfARealReplyAndNoneForAClosedConnection) {
  OneShotServer ok("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(test::waitFor(fetchStatusLine(ok.server.serverPort())), "HTTP/1.1 204 No Content");
  // The server closes after 11 bytes without CR LF, so the partial line is dropped.
  OneShotServer closed("HTTP/1.1 20");
  EXPECT_EQ(test::waitFor(fetchStatusLine(closed.server.serverPort())), std::nullopt);
}

}  // namespace
}  // namespace kq
