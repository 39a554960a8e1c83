#pragma once
// Settings for every Qt HTTP client the application creates (DNS over HTTPS, the transport
// document fetch, racing clients): the same accepted roots as our own connections, a 30 s
// time-out and the application's user agent. A configuration passed by the creator is ignored.
#include <QtNetwork/QSslConfiguration>
#include <chrono>
#include <memory>
#include <mutex>

class QNetworkAccessManager;
class QNetworkRequest;

namespace kq {

class SecureSocketContextProvider;

class PlatformHttpClientDefaults {
 public:
  static constexpr std::chrono::seconds kConnectTimeout{30};
  explicit PlatformHttpClientDefaults(const SecureSocketContextProvider& roots);
  // Over the process's accepted roots.
  static const PlatformHttpClientDefaults& instance();

  std::unique_ptr<QNetworkAccessManager> createClient() const;
  // Applies the roots, the time-out and the user agent to one request.
  void prepare(QNetworkRequest& request) const;
  // Built on first use: reading the system's roots scans their folders, which start-up (the window
  // is shown before any request) should not wait for.
  const QSslConfiguration& sslConfiguration() const;

 private:
  const SecureSocketContextProvider& roots_;
  mutable std::once_flag built_;
  mutable QSslConfiguration ssl_;
};

}  // namespace kq
