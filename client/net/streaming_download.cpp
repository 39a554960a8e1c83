#include "client/net/streaming_download.h"

#include <algorithm>
#include <atomic>
#include <exception>

#include "client/foundation/async/clock.h"
#include "client/foundation/async/worker.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/net/byte_buffer.h"
#include "client/net/http_response_parser.h"
#include "client/net/http_uri.h"
#include "client/net/name_resolver.h"
#include "client/net/net_socket.h"
#include "client/net/rhttp_client.h"

namespace kq {
namespace {

using Steady = std::chrono::steady_clock;

// Several TLS records per read, one allocation for the whole download.
constexpr std::size_t kReadBuffer = 256 * 1024;

std::chrono::milliseconds wholeMs(Steady::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d); }

}  // namespace

// What the UI thread and, in turn, one worker at a time share. The worker's fields (buffer,
// parsers, times) are touched only by whoever holds the turn; `closed` by anyone.
struct StreamingDownload::Stream {
  explicit Stream(StreamingDownloadSetup s) : setup(std::move(s)) {}

  StreamingDownloadSetup setup;
  std::unique_ptr<NetSocket> socket;
  std::atomic<bool> closed = false;
  bool onWorker = false;  // the UI thread's view: a worker has the socket

  ByteBuffer buffer;
  HttpResponseParser answer{false, HttpResponseParser::Body::count};
  std::vector<char> piece = std::vector<char>(kReadBuffer);
  Steady::time_point headAt;
  std::optional<Steady::time_point> finishedAt;  // the whole answer is in

  // One read into `parser`, waiting at most `wait`: true once the parser has its whole answer.
  // Fails with "Connection timed out" once no byte came for the idle limit.
  bool readInto(HttpResponseParser& parser, std::chrono::milliseconds wait, Steady::time_point& lastByte) {
    const std::optional<std::size_t> n = socket->readBlocking(piece.data(), piece.size(), wait);
    const auto now = Steady::now();
    if (!n) {
      if (now - lastByte >= setup.idleLimit) throw SocketException("Connection timed out");
      return false;
    }
    lastByte = now;
    if (*n > 0) buffer.append(std::string_view(piece.data(), *n));
    // At the end of the stream the parser either completes or says how the answer was cut short.
    if (!parser.advance(buffer, *n == 0)) return false;
    if (&parser == &answer) finishedAt = now;
    return true;
  }

  void checkOpen() const {
    if (closed) throw HttpException("Client closed");
  }
};

namespace {

// A job on a worker while the UI thread knows the socket is taken (a close then only interrupts).
template <typename Stream, typename F>
QCoro::Task<std::invoke_result_t<F>> onWorker(std::shared_ptr<Stream> stream, F job) {
  stream->onWorker = true;
  struct Back {
    Stream& stream;
    ~Back() { stream.onWorker = false; }
  } back{*stream};
  co_return co_await runOnWorker(std::move(job), "kq-download");
}

}  // namespace

StreamingDownload::StreamingDownload(StreamingDownloadSetup setup)
    : stream_(std::make_shared<Stream>(std::move(setup))) {}

StreamingDownload::~StreamingDownload() { close(); }

void StreamingDownload::close() {
  Stream& stream = *stream_;
  if (stream.closed.exchange(true) || !stream.socket) return;
  if (stream.onWorker) {
    stream.socket->interrupt();
  } else {
    stream.socket->destroy();
  }
}

QCoro::Task<int> StreamingDownload::open(std::string url, std::vector<std::pair<std::string, std::string>> headers) {
  return openStream(stream_, std::move(url), std::move(headers));
}

QCoro::Task<int> StreamingDownload::openStream(std::shared_ptr<Stream> stream, std::string url,
                                               std::vector<std::pair<std::string, std::string>> headers) {
  const StreamingDownloadSetup& setup = stream->setup;
  Clock& clock = *setup.clock;
  const HttpUri uri = HttpUri::parse(url);
  if (uri.scheme != "https") throw FormatException("Unsupported URL scheme: " + uri.scheme);
  stream->checkOpen();
  try {
    const auto port = static_cast<std::uint16_t>(uri.effectivePort());
    std::vector<std::string> addresses;
    if (setup.proxyPort) {
      addresses = {"127.0.0.1"};
    } else if (NameResolver::isIpLiteral(uri.host)) {
      addresses = {uri.host};
    } else {
      addresses = co_await setup.resolve(uri.host);
      if (addresses.empty()) throw SocketException("Failed host lookup: '" + uri.host + "'");
    }
    const std::uint16_t connectPort = setup.proxyPort.value_or(port);
    const auto deadline = clock.monotonicNow() + setup.connectTimeout;
    std::exception_ptr failure;
    for (const std::string& address : addresses) {
      const auto left = wholeMs(deadline - clock.monotonicNow());
      if (left.count() <= 0) break;
      try {
        stream->socket = co_await NetSocket::connectTcp(address, connectPort, clock, left);
        break;
      } catch (const SocketException&) {
        failure = std::current_exception();
      }
      stream->checkOpen();
    }
    stream->checkOpen();
    if (!stream->socket) {
      if (failure) std::rethrow_exception(failure);
      throw SocketException("Connection timed out", std::nullopt, addresses.front(), connectPort);
    }

    if (setup.proxyPort) {
      const std::string authority =
          (uri.host.find(':') != std::string::npos ? "[" + uri.host + "]" : uri.host) + ":" + std::to_string(port);
      std::string connect = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
      co_await stream->socket->write(std::move(connect));
      stream->checkOpen();
      auto tunnel = [stream] {
        // The answer to CONNECT has no body; what follows it belongs to the tunnel.
        HttpResponseParser parser(true);
        auto lastByte = Steady::now();
        while (!stream->closed && !stream->readInto(parser, stream->setup.idleLimit, lastByte)) {
        }
        stream->buffer.clear();
        return parser.response().status;
      };
      const int status = co_await onWorker(stream, std::move(tunnel));
      stream->checkOpen();
      if (status != 200) throw HttpException("Proxy failed to establish tunnel (" + std::to_string(status) + ")", url);
    }

    const std::function<bool(const std::string&)> refuseUnverified;  // named: see worker.h
    co_await stream->socket->startTls(setup.tls, uri.host, refuseUnverified, clock, setup.idleLimit);
    stream->checkOpen();
    std::string request = "GET " + (uri.path.empty() ? "/" : uri.path) + (uri.query ? "?" + *uri.query : "") +
                          " HTTP/1.1\r\nHost: " + RhttpClient::hostHeaderValue(uri) + "\r\n";
    for (const auto& [name, value] : RhttpClient::sanitizeHeaderValues(headers)) request += name + ": " + value + "\r\n";
    request += "Connection: close\r\n\r\n";
    co_await stream->socket->write(std::move(request));
    stream->checkOpen();

    auto head = [stream] {
      auto lastByte = Steady::now();
      while (!stream->closed && !stream->answer.headComplete()) {
        stream->readInto(stream->answer, stream->setup.idleLimit, lastByte);
      }
      stream->headAt = Steady::now();
      return stream->answer.response().status;
    };
    const int status = co_await onWorker(stream, std::move(head));
    stream->checkOpen();
    co_return status;
  } catch (...) {
    // Whatever a close broke reads as the close.
    if (stream->closed) {
      if (stream->socket) stream->socket->destroy();
      throw HttpException("Client closed");
    }
    throw;
  }
}

QCoro::Task<StreamedCount> StreamingDownload::count(std::chrono::milliseconds window) {
  const std::shared_ptr<Stream> stream = stream_;
  if (!stream->socket || !stream->answer.headComplete()) throw StateError("StreamingDownload: count before open");
  auto body = [stream, window] {
    Stream& s = *stream;
    auto lastByte = Steady::now();
    while (!s.finishedAt && !s.closed) {
      const auto elapsed = Steady::now() - s.headAt;
      if (elapsed >= window) break;
      // Woken at the window's end even while no byte comes.
      const auto wait = std::min(std::chrono::ceil<std::chrono::milliseconds>(window - elapsed), s.setup.idleLimit);
      try {
        s.readInto(s.answer, wait, lastByte);
      } catch (...) {
        if (!s.closed) throw;
      }
    }
    const auto stoppedAt = s.finishedAt.value_or(Steady::now());
    return StreamedCount{static_cast<std::int64_t>(s.answer.bodyBytes()), wholeMs(stoppedAt - s.headAt).count(),
                         s.finishedAt.has_value()};
  };
  co_return co_await onWorker(stream, std::move(body));
}

}  // namespace kq
