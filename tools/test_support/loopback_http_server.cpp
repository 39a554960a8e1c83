/*
 * Answers HTTP/1.1 requests on a loopback port from the Qt event loop, over TLS if asked, with a
 * certificate signed by a CA made in the process. Both kinds of listener hand accepted sockets to
 * serve(), whose readyRead handler cuts complete requests out of a per-connection buffer, records
 * them and writes the bytes the handler returns. Sockets stay in open_ until they disconnect;
 * pushToAll(), closeAll() and the destructor walk that list. No thread is started here, so the
 * owning thread must run its event loop for anything to be served.
 */
#include "tools/test_support/loopback_http_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <QtCore/QPointer>
#include <QtNetwork/QSslConfiguration>

namespace kq::test {
namespace {

std::string pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string keyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// Without an issuer the certificate names itself as issuer and is signed with its own key. The
// caller owns the result and releases it with X509_free.
X509* makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, bool ca) {
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 v3, the version that allows the extensions added
  // below.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), ca ? 1 : 2);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // The subject has to be set by now, because a self-signed certificate copies it as its issuer.
  X509_set_issuer_name(cert, X509_get_subject_name(issuer ? issuer : cert));
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  const auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (ca) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_subject_alt_name, "DNS:localhost");
    add(NID_ext_key_usage, "serverAuth");
  }
  // Signed last, since the signature covers every field and extension set above.
  X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256());
  return cert;
}

}  // namespace

const TestPki& TestPki::get() {
  // Built once on first use and then shared, so every TLS server in the process presents the same
  // certificate under the same CA.
  static const TestPki pki = [] {
    EVP_PKEY* caKey = EVP_EC_gen("P-256");
    EVP_PKEY* serverKey = EVP_EC_gen("P-256");
    X509* ca = makeCert(caKey, "net test ca", nullptr, nullptr, true);
    X509* server = makeCert(serverKey, "localhost", ca, caKey, false);
    TestPki p;
    p.caPem = pem(ca);
    p.serverCert = QSslCertificate(QByteArray::fromStdString(pem(server)));
    p.serverKey = QSslKey(QByteArray::fromStdString(keyPem(serverKey)), QSsl::Ec);
    X509_free(server);
    X509_free(ca);
    EVP_PKEY_free(serverKey);
    EVP_PKEY_free(caKey);
    return p;
  }();
  return pki;
}

LoopbackHttpServer::LoopbackHttpServer(bool tls, Handler handler) : tls_(tls), handler_(std::move(handler)) {
  if (tls) {
    auto* server = new QSslServer;
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(TestPki::get().serverCert);
    config.setPrivateKey(TestPki::get().serverKey);
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    server->setSslConfiguration(config);
    // Hooked to the start of the handshake, so connections_ also counts clients whose handshake
    // fails later.
    QObject::connect(server, &QSslServer::startedEncryptionHandshake, [this](QSslSocket* s) { serve(s); });
    // Served from the handshake on; taking them keeps the pending queue from filling up.
    QObject::connect(server, &QTcpServer::pendingConnectionAvailable, [server] {
      while (server->nextPendingConnection()) {
      }
    });
    server_.reset(server);
  } else {
    server_ = std::make_unique<QTcpServer>();
    QObject::connect(server_.get(), &QTcpServer::pendingConnectionAvailable, [this] {
      while (QTcpSocket* s = server_->nextPendingConnection()) serve(s);
    });
  }
  server_->listen(QHostAddress::LocalHost, 0);
}

LoopbackHttpServer::~LoopbackHttpServer() {
  for (QTcpSocket* s : open_) {
    // Signals are cut first: abort() would otherwise run the disconnected handler, which erases
    // from open_ while this loop walks it.
    s->disconnect();
    s->abort();
    s->deleteLater();
  }
}

std::string LoopbackHttpServer::origin(const std::string& host) const {
  return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port());
}

void LoopbackHttpServer::pushToAll(const std::string& bytes) {
  for (QTcpSocket* s : open_) s->write(bytes.data(), static_cast<qint64>(bytes.size()));
}

void LoopbackHttpServer::closeAll() {
  // Walks a copy, because a socket may disconnect at once and its handler then erases it from
  // open_.
  for (QTcpSocket* s : std::vector<QTcpSocket*>(open_)) s->disconnectFromHost();
}

void LoopbackHttpServer::serve(QTcpSocket* socket) {
  ++connections_;
  open_.push_back(socket);
  auto buffer = std::make_shared<std::string>();
  QObject::connect(socket, &QTcpSocket::disconnected, [this, socket] {
    std::erase(open_, socket);
    socket->deleteLater();
  });
  QObject::connect(socket, &QTcpSocket::readyRead, [this, socket, buffer] {
    const QByteArray bytes = socket->readAll();
    buffer->append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    // Loops because one read can bring several pipelined requests; it ends when the rest of the
    // buffer is not a full request.
    for (;;) {
      const auto end = buffer->find("\r\n\r\n");
      if (end == std::string::npos) return;
      ReceivedRequest request{buffer->substr(0, end), {}};
      std::size_t length = 0;
      std::string lowerHead = request.head;
      for (char& c : lowerHead) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (const auto cl = lowerHead.find("\r\ncontent-length:"); cl != std::string::npos) {
        // The match, line break and colon included, is 17 characters long, so the number starts
        // after it; stoul skips the blank. Without the header the length stays 0.
        length = std::stoul(lowerHead.substr(cl + 17));
      }
      // A partial body stays in the buffer and the head is parsed again on the next read. A
      // 40-byte head with a length of 5 needs 40 + 4 + 5 = 49 bytes.
      if (buffer->size() < end + 4 + length) return;
      request.body = buffer->substr(end + 4, length);
      buffer->erase(0, end + 4 + length);
      requests_.push_back(request);
      bool close = false;
      const std::string response = handler_(request, close);
      socket->write(response.data(), static_cast<qint64>(response.size()));
      if (close) {
        socket->disconnectFromHost();
        return;
      }
    }
  });
}

}  // namespace kq::test
