/*
 * Reaches the core's local daemon and brings its traffic snapshots to the app. Control calls go
 * through the function table in core_, which of() binds to a real core and a caller may replace;
 * data comes over loopback HTTP or a WebSocket, both signed by signedHeaders(). start() or
 * pickUp() must have set started_ and port_ before fetchSnapshot() or openWebSocket() will go
 * ahead, and stop() and close() reset both.
 */
#include "client/core/hubrin_client.h"

#include <cstdlib>

#include <QtCore/QPointer>
#include <QtCore/QUrl>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>
#include <QtWebSockets/QWebSocket>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "client/core/hubrin_traffic_pump.h"
#include "client/core/zuvavoroz.h"
#include "client/foundation/async/clock.h"
#include "client/foundation/async/shared_task.h"
#include "client/foundation/errors/core_exceptions.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/text/byte_text.h"

namespace kq {
namespace {

// An unset variable gives nullopt and an empty one an empty string; signedHeaders() treats the two
// alike. The text is copied, since a later change of the environment may invalidate getenv's
// pointer.
std::optional<std::string> secretFromEnvironment() {
  const char* value = std::getenv(kHubrinSecretVariable);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string hmacHex(const std::string& key, const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), digest, &length);
  return hexEncode(std::span<const std::uint8_t>(digest, length));
}

// The reply of one GET, released with deleteLater once it is no longer awaited (unless the
// closed manager took it along).
struct ReplyHold {
  explicit ReplyHold(QNetworkReply* r) : reply(r) {}
  ~ReplyHold() {
    if (reply) reply->deleteLater();
  }
  ReplyHold(const ReplyHold&) = delete;
  ReplyHold& operator=(const ReplyHold&) = delete;
  // Turns null when the reply is destroyed elsewhere, so the destructor never touches a dead
  // object and get() can tell that the manager has gone.
  QPointer<QNetworkReply> reply;
};

}  // namespace

void DeleteLater::operator()(QWebSocket* socket) const { socket->deleteLater(); }

HubrinCoreAccess HubrinCoreAccess::of(ZuvavOroz& core) {
  HubrinCoreAccess access;
  ZuvavOroz* c = &core;
  access.daemonFunctionsBound = [c] {
    return c->hasSlot("dravi_hubrin_start") && c->hasSlot("dravi_hubrin_stop") && c->hasSlot("dravi_hubrin_listening_port");
  };
  access.capabilities = [c] { return c->queryCapabilities(); };
  access.start = [c] { return c->hubrinStart(); };
  access.stop = [c] { return c->hubrinStop(); };
  access.listeningPort = [c] { return c->hubrinListeningPort(); };
  access.lastError = [c] { return c->lastError(); };
  return access;
}

HubrinCoreAccess hubrinCoreAccess(const HubrinClientSetup& setup) {
  if (setup.access) return *setup.access;
  return HubrinCoreAccess::of(setup.core ? *setup.core : ZuvavOroz::instance());
}

HubrinClient::HubrinClient(HubrinClientSetup setup)
    : secret_(secretFromEnvironment()),
      core_(hubrinCoreAccess(setup)),
      clock_(setup.clock),
      log_(std::move(setup.log)) {}

HubrinClient::~HubrinClient() = default;

Clock& HubrinClient::clock() const { return clock_ ? *clock_ : Clock::system(); }

void HubrinClient::log(const std::string& line) const {
  if (log_) {
    log_(line);
  } else {
    appLog(line);
  }
}

QNetworkAccessManager& HubrinClient::http() {
  if (!http_) {
    http_ = std::make_unique<QNetworkAccessManager>();
    // The daemon is on loopback: never through a proxy, least of all the one this app runs.
    http_->setProxy(QNetworkProxy::NoProxy);
    // A redirect is not followed: its 3xx status reaches get(), which fails it as not 200, and the
    // signed headers go nowhere else.
    http_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  }
  return *http_;
}

// Asks the core anew on each call. An unbound function, an error raised by the capabilities query
// and a document of the wrong shape all count as unsupported. Only the JSON boolean true passes,
// not 1 or a string.
bool HubrinClient::isSupported() {
  if (!core_.daemonFunctionsBound()) return false;
  std::optional<nlohmann::ordered_json> capabilities;
  try {
    capabilities = core_.capabilities();
  } catch (...) {
    return false;
  }
  if (!capabilities || !capabilities->is_object()) return false;
  auto hubrin = capabilities->find("hubrin");
  if (hubrin == capabilities->end() || !hubrin->is_object()) return false;
  auto supported = hubrin->find("embedded_supported");
  return supported != hubrin->end() && *supported == true;
}

// Looks for a running daemon before starting one, and again if the start fails, because another
// caller may have got in between. If the core returns -5 and listeningPort() then gives 8123, the
// client adopts 8123 and reports success; if it gives -1, the returned error names the -5 and the
// core's last error.
std::exception_ptr HubrinClient::start() {
  if (!isSupported()) return std::make_exception_ptr(HubrinUnavailable());
  if (pickUp()) return nullptr;
  const int64_t bound = core_.start();
  if (bound >= 0) {
    started_ = true;
    port_ = static_cast<int>(bound);
    log("[HubrinClient] started, listening on 127.0.0.1:" + std::to_string(bound));
    return nullptr;
  }
  const int64_t raced = core_.listeningPort();
  if (raced > 0) {
    started_ = true;
    port_ = static_cast<int>(raced);
    log("[HubrinClient] start lost race; existing daemon on 127.0.0.1:" + std::to_string(raced));
    return nullptr;
  }
  return std::make_exception_ptr(HubrinNotRunning("hubrinStart returned " + std::to_string(bound) +
                                                  " (last error: " + core_.lastError().value_or("(none)") + ")"));
}

bool HubrinClient::pickUp() {
  if (!core_.daemonFunctionsBound()) return false;
  const int64_t existing = core_.listeningPort();
  if (existing <= 0) return false;
  started_ = true;
  port_ = static_cast<int>(existing);
  log("[HubrinClient] picked up existing daemon on 127.0.0.1:" + std::to_string(existing));
  return true;
}

// Does nothing without started_, so a client that never attached does not end a daemon that others
// use. The core's result is only logged; the client's state is reset whatever it says.
void HubrinClient::stop() {
  if (!core_.daemonFunctionsBound() || !started_) return;
  log("[HubrinClient] stop -> " + std::to_string(core_.stop()));
  started_ = false;
  port_ = -1;
}

void HubrinClient::close() {
  if (http_) {
    // Requests still running fail as aborted; their replies belong to the manager.
    for (QNetworkReply* reply : http_->findChildren<QNetworkReply*>()) reply->abort();
    // Deleted on a later turn of the event loop, as close() may run inside a signal of one of the
    // replies. http() makes a new manager when next needed.
    http_.release()->deleteLater();
  }
  started_ = false;
  port_ = -1;
}

// The signature covers version, method, path and time, so headers made for one path do not fit the
// other. For the snapshot path at 1700000000 seconds, the signed text is v1, GET, /api/v1/traffic
// and 1700000000, joined by line feeds.
std::vector<std::pair<std::string, std::string>> HubrinClient::signedHeaders(const std::string& path) const {
  if (!secret_ || secret_->empty()) return {};
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(clock().now().time_since_epoch()).count();
  const int64_t millis = micros / 1000;
  // Rounds down before 1970 too, where plain division would round towards zero: -1500 ms gives
  // -((1500 + 999) / 1000) = -2, and -1000 ms gives -1.
  const int64_t seconds = millis >= 0 ? millis / 1000 : -((-millis + 999) / 1000);
  const std::string t = std::to_string(seconds);
  return {{"X-Hubrin-Timestamp", t}, {"X-Hubrin-Auth", hmacHex(*secret_, "v1\nGET\n" + path + "\n" + t)}};
}

QCoro::Task<std::string> HubrinClient::get(std::string path) {
  QNetworkRequest request(QUrl(QString::fromStdString("http://127.0.0.1:" + std::to_string(port_) + path)));
  for (const auto& [name, value] : signedHeaders(path)) request.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
  ReplyHold hold(http().get(request));
  QNetworkReply* reply = hold.reply;
  Completer<void> finished;
  auto settle = [finished]() mutable {
    if (!finished.isCompleted()) finished.complete();
  };
  QObject::connect(reply, &QNetworkReply::finished, reply, settle);
  QObject::connect(reply, &QObject::destroyed, settle);
  // The whole request, body included, has the budget; past it the request is aborted.
  bool timedOut = false;
  TimerHandle budget = clock().singleShot(kRequestBudget, [reply, &timedOut] {
    timedOut = true;
    reply->abort();
  });
  auto done = finished.future();
  co_await done;
  budget.cancel();
  // Must be tested first: the abort on timeout also ends the reply, and would otherwise be
  // reported as a socket error.
  if (timedOut) throw TimeoutException(kRequestBudget);
  if (!hold.reply) throw SocketException("the HTTP client was closed");
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // No status means that no HTTP answer came, as with a refused connection. A 401 does have one
  // and goes on to the next check.
  if (!status.isValid()) throw SocketException(reply->errorString().toStdString());
  std::string body = reply->readAll().toStdString();
  if (status.toInt() != 200) throw HubrinHttpError(status.toInt(), body);
  co_return body;
}

QCoro::Task<TrafficSnapshot> HubrinClient::fetchSnapshot() {
  if (!isSupported()) throw HubrinUnavailable();
  if (!started_) throw HubrinNotRunning("client not started; call start() first");
  if (port_ < 1) throw HubrinNotRunning("listening port not set; call start() first");
  std::string body;
  std::exception_ptr failure;
  try {
    body = co_await get(kHubrinTrafficPath);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const HubrinFailure&) {
      throw;
    } catch (const TimeoutException& e) {
      throw HubrinHttpError(std::nullopt, "timeout: " + e.toString());
    } catch (const SocketException& e) {
      throw HubrinHttpError(std::nullopt, "socket: " + e.message());
    } catch (...) {
      throw HubrinHttpError(std::nullopt, "unexpected: " + errorText(std::current_exception()));
    }
  }
  // Stands outside the try, so that a FormatException from a malformed body reaches the caller as
  // it is.
  co_return TrafficSnapshot::decode(body);
}

QCoro::Task<HubrinSocket> HubrinClient::openWebSocket() {
  if (!isSupported()) throw HubrinUnavailable();
  if (!started_ || port_ <= 0) throw HubrinNotRunning("cannot open WebSocket; not started");
  const std::string path = kHubrinTrafficStreamPath;
  QNetworkRequest request(QUrl(QString::fromStdString("ws://127.0.0.1:" + std::to_string(port_) + path)));
  for (const auto& [name, value] : signedHeaders(path)) request.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
  HubrinSocket socket(new QWebSocket());
  socket->setProxy(QNetworkProxy::NoProxy);
  Completer<void> opened;
  // Resumed inside the connected signal, so that the caller subscribes before the socket reads
  // the frames that followed the handshake.
  QObject::connect(socket.get(), &QWebSocket::connected, socket.get(), [opened]() mutable {
    if (!opened.isCompleted()) opened.complete();
  });
  QWebSocket* raw = socket.get();
  // An error and a disconnect may both follow one failed handshake; the first fails the wait and
  // the second is ignored. The fallback text covers a close for which the socket has no error
  // string.
  auto failed = [opened, raw]() mutable {
    if (opened.isCompleted()) return;
    const std::string why = raw->errorString().isEmpty() ? std::string("connection closed during the handshake")
                                                         : raw->errorString().toStdString();
    opened.fail(std::make_exception_ptr(SocketException(why)));
  };
  QObject::connect(socket.get(), qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), socket.get(), failed);
  QObject::connect(socket.get(), &QWebSocket::disconnected, socket.get(), failed);
  socket->open(request);
  auto done = opened.future();
  co_await done;
  // Removes the handshake handlers before the caller takes the socket; later errors and the close
  // are then the caller's to handle.
  QObject::disconnect(socket.get(), nullptr, socket.get(), nullptr);
  co_return socket;
}

// The client must be owned by a shared_ptr, or shared_from_this() throws bad_weak_ptr. The start
// is only scheduled here, so the caller holds the pump before it begins to work.
std::shared_ptr<HubrinTrafficPump> HubrinClient::trafficStream(TrafficStreamHandlers handlers) {
  auto pump = std::make_shared<HubrinTrafficPump>(shared_from_this(), std::move(handlers));
  pump->scheduleStart();
  return pump;
}

}  // namespace kq
