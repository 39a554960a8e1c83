#include "client/net/platform_http_client.h"

#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>

#include "client/foundation/async/shared_task.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/net/platform_http_client_defaults.h"

namespace kq {
namespace {

constexpr qint64 kReadPiece = 16384;

// Qt's network errors as the platform failures the classifiers know.
std::exception_ptr networkFailure(const QNetworkReply& reply) {
  const std::string text = reply.errorString().toStdString();
  switch (reply.error()) {
    case QNetworkReply::HostNotFoundError:
      return std::make_exception_ptr(SocketException("Failed host lookup: '" + reply.url().host().toStdString() + "'"));
    case QNetworkReply::ConnectionRefusedError:
      return std::make_exception_ptr(SocketException("Connection refused"));
    case QNetworkReply::RemoteHostClosedError:
      return std::make_exception_ptr(SocketException("Connection reset by peer"));
    case QNetworkReply::TimeoutError:
      return std::make_exception_ptr(SocketException("Connection timed out"));
    case QNetworkReply::SslHandshakeFailedError:
      return std::make_exception_ptr(HandshakeException(text));
    default:
      return std::make_exception_ptr(HttpException(text, reply.url().toString().toStdString()));
  }
}

// A failure of the connection itself, not an answer whose status Qt also reports as an error.
bool isTransportError(QNetworkReply::NetworkError error) {
  return error != QNetworkReply::NoError && error != QNetworkReply::OperationCanceledError &&
         error < QNetworkReply::ContentAccessDenied;
}

}  // namespace

QtPlatformHttpClient::QtPlatformHttpClient(const PlatformHttpClientDefaults& defaults)
    : defaults_(defaults), manager_(defaults.createClient()) {}

QtPlatformHttpClient::~QtPlatformHttpClient() { close(); }

PlatformHttpClientFactory QtPlatformHttpClient::factory(const PlatformHttpClientDefaults& defaults) {
  return [&defaults] { return std::make_shared<QtPlatformHttpClient>(defaults); };
}

void QtPlatformHttpClient::checkOpen() const {
  if (closed_) throw HttpException("Client closed");
}

void QtPlatformHttpClient::wake() {
  if (event_ && !event_->isCompleted()) event_->completeLater();
}

QCoro::Task<void> QtPlatformHttpClient::nextEvent() {
  auto event = std::make_shared<Completer<void>>();
  event_ = event;
  co_await event->future().get();
  checkOpen();
}

QCoro::Task<PlatformHttpResponse> QtPlatformHttpClient::send(PlatformHttpRequest wanted) {
  checkOpen();
  if (reply_) throw StateError("platform HTTP client: one request per client");
  QNetworkRequest request(QUrl(QString::fromStdString(wanted.url)));
  defaults_.prepare(request);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, wanted.followRedirects
                                                                     ? QNetworkRequest::NoLessSafeRedirectPolicy
                                                                     : QNetworkRequest::ManualRedirectPolicy);
  request.setMaximumRedirectsAllowed(wanted.maxRedirects);
  request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  if (!wanted.persistentConnection) request.setRawHeader("Connection", "close");
  for (const auto& [name, value] : wanted.headers)
    request.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
  // Qt follows redirects only for its own operations, not for a custom verb.
  if (wanted.method == "GET" && wanted.body.empty()) {
    reply_ = manager_->get(request);
  } else {
    reply_ = manager_->sendCustomRequest(request, QByteArray::fromStdString(wanted.method),
                                         QByteArray::fromStdString(wanted.body));
  }
  QObject::connect(reply_, &QNetworkReply::metaDataChanged, [this] { wake(); });
  QObject::connect(reply_, &QNetworkReply::readyRead, [this] { wake(); });
  QObject::connect(reply_, &QNetworkReply::finished, [this] { wake(); });

  // A redirect that Qt is about to follow is not the answer: wait for the one it leads to.
  const auto answered = [this, follow = wanted.followRedirects] {
    const QVariant status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) return false;
    // Qt may show a redirect's status before it decides whether to follow; one it does not
    // follow ends the reply, so until then a redirect status is not the answer.
    const int code = status.toInt();
    const bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    return !follow || !redirect || reply_->isFinished();
  };
  while (!answered()) {
    if (reply_->isFinished()) std::rethrow_exception(networkFailure(*reply_));
    co_await nextEvent();
  }
  PlatformHttpResponse response;
  response.status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (const QVariant length = reply_->header(QNetworkRequest::ContentLengthHeader); length.isValid())
    response.contentLength = length.toLongLong();
  // Qt folds a repeated header into one value: Set-Cookie lines joined by line feeds (which no
  // cookie holds), the others by ", " (which a value may hold, so those stay folded).
  for (const auto& [name, value] : reply_->rawHeaderPairs()) {
    if (name.compare("set-cookie", Qt::CaseInsensitive) != 0) {
      response.headers.emplace_back(name.toStdString(), value.toStdString());
      continue;
    }
    for (const QByteArray& line : value.split('\n')) response.headers.emplace_back(name.toStdString(), line.toStdString());
  }
  response.url = reply_->url().toString(QUrl::FullyEncoded).toStdString();
  co_return response;
}

QCoro::Task<std::optional<std::string>> QtPlatformHttpClient::readBody() {
  checkOpen();
  if (!reply_) co_return std::nullopt;
  while (true) {
    if (reply_->bytesAvailable() > 0) co_return reply_->read(kReadPiece).toStdString();
    if (reply_->isFinished()) {
      if (isTransportError(reply_->error())) std::rethrow_exception(networkFailure(*reply_));
      co_return std::nullopt;
    }
    co_await nextEvent();
  }
}

void QtPlatformHttpClient::close() {
  if (closed_) return;
  closed_ = true;
  if (reply_) {
    QObject::disconnect(reply_, nullptr, nullptr, nullptr);
    reply_->abort();
    reply_->deleteLater();
    reply_ = nullptr;
  }
  wake();
}

}  // namespace kq
