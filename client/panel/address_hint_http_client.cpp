#include "client/panel/address_hint_http_client.h"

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

PlatformAddressHintHttpClient::PlatformAddressHintHttpClient(const PlatformHttpClientDefaults& defaults)
    : defaults_(defaults), manager_(defaults.createClient()) {}

PlatformAddressHintHttpClient::~PlatformAddressHintHttpClient() { close(); }

void PlatformAddressHintHttpClient::checkOpen() const {
  if (closed_) throw HttpException("Client closed");
}

void PlatformAddressHintHttpClient::wake() {
  if (event_ && !event_->isCompleted()) event_->completeLater();
}

QCoro::Task<void> PlatformAddressHintHttpClient::nextEvent() {
  auto event = std::make_shared<Completer<void>>();
  event_ = event;
  co_await event->future().get();
  checkOpen();
}

QCoro::Task<AddressHintResponse> PlatformAddressHintHttpClient::get(std::string url,
                                                                    std::vector<std::pair<std::string, std::string>> headers) {
  checkOpen();
  QNetworkRequest request(QUrl(QString::fromStdString(url)));
  defaults_.prepare(request);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  for (const auto& [name, value] : headers) request.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
  reply_ = manager_->get(request);
  QObject::connect(reply_, &QNetworkReply::metaDataChanged, [this] { wake(); });
  QObject::connect(reply_, &QNetworkReply::readyRead, [this] { wake(); });
  QObject::connect(reply_, &QNetworkReply::finished, [this] { wake(); });

  while (!reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
    if (reply_->isFinished()) std::rethrow_exception(networkFailure(*reply_));
    co_await nextEvent();
  }
  AddressHintResponse response;
  response.status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (const QVariant length = reply_->header(QNetworkRequest::ContentLengthHeader); length.isValid())
    response.declaredLength = length.toLongLong();
  for (const auto& [name, value] : reply_->rawHeaderPairs()) response.headers.emplace_back(name.toStdString(), value.toStdString());
  response.url = reply_->url().toString(QUrl::FullyEncoded).toStdString();
  co_return response;
}

QCoro::Task<std::optional<std::string>> PlatformAddressHintHttpClient::readBody() {
  checkOpen();
  while (true) {
    if (reply_->bytesAvailable() > 0) co_return reply_->read(kReadPiece).toStdString();
    if (reply_->isFinished()) {
      if (isTransportError(reply_->error())) std::rethrow_exception(networkFailure(*reply_));
      co_return std::nullopt;
    }
    co_await nextEvent();
  }
}

void PlatformAddressHintHttpClient::close() {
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
