#pragma once
// One HTTPS GET whose body is only counted, for measuring a link's rate. The connection is set up
// on the UI thread with our own socket (TLS against the given roots, host name checked, SNI),
// optionally tunnelled through an HTTP proxy on 127.0.0.1; the head and the body are then read on
// a worker into one reused buffer and dropped, so neither the UI thread's load nor a copy per
// piece slows the reading down. Nothing read is kept.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

typedef struct ssl_ctx_st SSL_CTX;

namespace kq {

class Clock;

struct StreamingDownloadSetup {
  Clock* clock = nullptr;
  SSL_CTX* tls = nullptr;  // the verification roots
  // Addresses in resolver order; not asked for IP literals nor when a proxy carries the request.
  std::function<QCoro::Task<std::vector<std::string>>(std::string host)> resolve;
  // An HTTP proxy at 127.0.0.1 on this port: the request goes through its CONNECT tunnel.
  std::optional<std::uint16_t> proxyPort;
  std::chrono::milliseconds connectTimeout{6000};
  // No byte for this long fails a read with "Connection timed out".
  std::chrono::milliseconds idleLimit{30000};
};

struct StreamedCount {
  std::int64_t bytes = 0;      // body bytes since the head, those that came with it included
  std::int64_t elapsedMs = 0;  // from the head's arrival to the stop
  bool ended = false;          // the whole body arrived
};

class StreamingDownload {
 public:
  explicit StreamingDownload(StreamingDownloadSetup setup);
  ~StreamingDownload();
  StreamingDownload(const StreamingDownload&) = delete;
  StreamingDownload& operator=(const StreamingDownload&) = delete;

  // Connects, sends the GET with these headers (plus Host and "Connection: close") and completes
  // with the status once the head is in. Throws SocketException, HandshakeException,
  // FormatException, HttpException (a refused tunnel; "Client closed" once closed).
  QCoro::Task<int> open(std::string url, std::vector<std::pair<std::string, std::string>> headers);
  // Counts the body until it ends, `window` has passed since the head arrived, or close(); a
  // close gives what was counted until then. Throws as open() does for a broken body.
  QCoro::Task<StreamedCount> count(std::chrono::milliseconds window);
  // From the UI thread, at any point: ends the connection; a worker reading stops at once.
  // Idempotent.
  void close();

 private:
  struct Stream;
  static QCoro::Task<int> openStream(std::shared_ptr<Stream> stream, std::string url,
                                     std::vector<std::pair<std::string, std::string>> headers);
  std::shared_ptr<Stream> stream_;
};

}  // namespace kq
