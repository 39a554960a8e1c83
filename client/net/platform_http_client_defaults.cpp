/*
 * Gives Qt's network managers and requests one set of accepted roots, one time-out and one user
 * agent. The TLS configuration is put together on the first prepare() or sslConfiguration() call,
 * from the system's roots plus the provider's extra PEM roots, and reused from then on. A manager
 * from createClient() carries only the time-out, so a request must still go through prepare()
 * before it is sent.
 */
#include "client/net/platform_http_client_defaults.h"

#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkRequest>
#include <QtNetwork/QSslCertificate>

#include "client/net/net_settings.h"
#include "client/net/secure_socket_context.h"

namespace kq {
namespace {

// Read once per process: the system's roots are every certificate file of their folders parsed,
// and each set of defaults (a test makes one per client) would read them again.
const QList<QSslCertificate>& systemRoots() {
  static const QList<QSslCertificate> roots = QSslConfiguration::systemCaCertificates();
  return roots;
}

}  // namespace

// Only binds the provider; its extra roots are read at the first sslConfiguration() call, so it
// must still be alive then.
PlatformHttpClientDefaults::PlatformHttpClientDefaults(const SecureSocketContextProvider& roots) : roots_(roots) {}

const QSslConfiguration& PlatformHttpClientDefaults::sslConfiguration() const {
  // Threads that ask at the same time wait for a single build. If the build throws, the flag stays
  // unset and the next call tries again.
  std::call_once(built_, [this] {
    ssl_ = QSslConfiguration::defaultConfiguration();
    QList<QSslCertificate> certificates = systemRoots();
    certificates += QSslCertificate::fromData(QByteArray::fromStdString(roots_.extraRootsPem()), QSsl::Pem);
    // This replaces the whole list, so the system's roots have to be in it beside the extra ones.
    ssl_.setCaCertificates(certificates);
    ssl_.setPeerVerifyMode(QSslSocket::VerifyPeer);
  });
  return ssl_;
}

const PlatformHttpClientDefaults& PlatformHttpClientDefaults::instance() {
  static const PlatformHttpClientDefaults defaults(SecureSocketContextProvider::instance());
  return defaults;
}

std::unique_ptr<QNetworkAccessManager> PlatformHttpClientDefaults::createClient() const {
  auto client = std::make_unique<QNetworkAccessManager>();
  client->setTransferTimeout(static_cast<int>(std::chrono::milliseconds(kConnectTimeout).count()));
  return client;
}

void PlatformHttpClientDefaults::prepare(QNetworkRequest& request) const {
  request.setSslConfiguration(sslConfiguration());
  request.setTransferTimeout(static_cast<int>(std::chrono::milliseconds(kConnectTimeout).count()));
  request.setHeader(QNetworkRequest::UserAgentHeader, QString::fromUtf8(net_settings::kUserAgent.data(),
                                                                        static_cast<qsizetype>(net_settings::kUserAgent.size())));
}

}  // namespace kq
