/*
 * Feeds snapshots to the handlers from a WebSocket, and from periodic fetches once pollingForGood_
 * is set. scheduleStart posts start, which spawns attach; the attached socket's signals then
 * arrive in onText, onBinary, onSocketEnd and onSocketError. Failures to open or keep the socket
 * meet in scheduleReconnect, which arms a timer for the next attach or switches to polling. Output
 * passes through deliver, deliverError and end, which do nothing once ended_ or closed_ is set.
 * The pump must be owned by a shared_ptr, because its methods call shared_from_this and
 * weak_from_this.
 */
#include "client/core/hubrin_traffic_pump.h"

#include <algorithm>

#include <QtWebSockets/QWebSocket>

#include "client/foundation/async/detached.h"
#include "client/foundation/async/shared_task.h"
#include "client/foundation/async/timeout.h"
#include "client/foundation/async/ui_dispatch.h"
#include "client/foundation/errors/core_exceptions.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/text_units.h"

namespace kq {

HubrinTrafficPump::HubrinTrafficPump(std::shared_ptr<HubrinClient> client, TrafficStreamHandlers output)
    : client_(std::move(client)), output_(std::move(output)) {}

HubrinTrafficPump::~HubrinTrafficPump() {
  // The socket goes later (deleteLater); none of its signals may reach this pump any more.
  unsubscribe();
  if (socket_) socket_->close(QWebSocketProtocol::CloseCodeNormal);
}

std::chrono::seconds HubrinTrafficPump::reconnectDelay(int attempt) {
  // Attempt 5 gives exponent 4, so 16 s; attempt 7 gives 64 s, cut to 30 s below; attempt 0 is
  // raised to exponent 0, so 1 s. Limiting the exponent before the shift keeps large attempt
  // counts from shifting out of range.
  const int exponent = std::clamp(attempt - 1, 0, 10);  // 2^10 s is past every limit below
  const std::int64_t seconds = std::clamp<std::int64_t>(std::int64_t{1} << exponent, 1, 1000);
  return std::chrono::seconds(std::clamp<std::int64_t>(seconds, 1, 30));
}

void HubrinTrafficPump::scheduleStart() {
  detail::ensureUiDispatcher();
  // Weak, so a queued start does not keep a pump alive that its owner has already dropped.
  std::weak_ptr<HubrinTrafficPump> weak = weak_from_this();
  detail::postToUiThread([weak] {
    if (auto self = weak.lock()) self->start();
  });
}

void HubrinTrafficPump::start() {
  if (closed_) return;
  if (!client_->isSupported()) {
    // The error has to go out before end(), because deliverError does nothing once ended_ is set.
    deliverError(std::make_exception_ptr(HubrinUnavailable()));
    end();
    return;
  }
  if (std::exception_ptr failure = client_->start()) {
    deliverError(failure);
    end();
    return;
  }
  spawnDetached(attach(shared_from_this()), "hubrin stream attach");
}

QCoro::Task<void> HubrinTrafficPump::attach(std::shared_ptr<HubrinTrafficPump> /*self*/) {
  if (closed_) co_return;
  if (pollingForGood_) {
    startPolling();
    co_return;
  }
  // Cleared before the wait: scheduleReconnect returns early while this is set, so a failure below
  // could not arm the next attempt.
  reconnectPending_ = false;
  HubrinSocket socket;
  std::exception_ptr failure;
  try {
    socket = co_await client_->openWebSocket();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    log("[HubrinClient] ws attach failed: " + errorText(failure) + " \xE2\x80\x94 scheduling reconnect");
    scheduleReconnect();
    co_return;
  }
  // close() may have run during the wait, when socket_ was still empty, so the new socket has to
  // be closed here.
  if (closed_) {
    socket->close(QWebSocketProtocol::CloseCodeNormal);
    co_return;
  }
  socket_ = std::move(socket);
  subscribe();
  log("[HubrinClient] ws attached");
}

// The handlers capture a bare this and use the socket as context, so Qt does not drop them when
// the pump goes. The connections are kept for unsubscribe, which must run before the pump is
// destroyed.
void HubrinTrafficPump::subscribe() {
  QWebSocket* socket = socket_.get();
  peerClosing_ = false;
  socketSubscription_ = {
      QObject::connect(socket, &QWebSocket::textMessageReceived, socket, [this](const QString& text) { onText(text); }),
      QObject::connect(socket, &QWebSocket::binaryMessageReceived, socket,
                       [this](const QByteArray& bytes) { onBinary(bytes); }),
      QObject::connect(socket, &QWebSocket::aboutToClose, socket, [this] { peerClosing_ = true; }),
      QObject::connect(socket, &QWebSocket::disconnected, socket, [this] { onSocketEnd(); }),
      QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), socket,
                       [this](QAbstractSocket::SocketError) { onSocketError(); }),
  };
}

void HubrinTrafficPump::unsubscribe() {
  for (const QMetaObject::Connection& connection : socketSubscription_) QObject::disconnect(connection);
  socketSubscription_.clear();
}

void HubrinTrafficPump::onText(const QString& text) {
  TrafficSnapshot snapshot;
  try {
    snapshot = TrafficSnapshot::decode(text.toStdString());
  } catch (...) {
    log("[HubrinClient] ws decode error: " + errorText(std::current_exception()));
    return;
  }
  // Only a decoded snapshot clears the count, not a mere attach, so a daemon that accepts sockets
  // and drops them at once still leads to polling. An undecodable message is logged and the socket
  // stays.
  reconnectAttempts_ = 0;
  deliver(snapshot);
}

void HubrinTrafficPump::onBinary(const QByteArray& bytes) {
  TrafficSnapshot snapshot;
  try {
    const std::string text = bytes.toStdString();
    // Thrown into the handler just below, so bad bytes are logged and skipped like any other
    // decode error.
    if (!isValidUtf8(text)) throw FormatException("binary snapshot frame is not valid UTF-8");
    snapshot = TrafficSnapshot::decode(text);
  } catch (...) {
    log("[HubrinClient] ws decode error (binary): " + errorText(std::current_exception()));
    return;
  }
  reconnectAttempts_ = 0;
  deliver(snapshot);
}

void HubrinTrafficPump::onSocketEnd() {
  if (closed_) return;
  auto self = shared_from_this();  // a delivery or a reset may drop the stream's last holder
  // Without a close frame from the daemon (a reset, an end of the connection) there is no code.
  std::optional<int> code;
  if (peerClosing_ && socket_) code = static_cast<int>(socket_->closeCode());
  // An empty code never equals 1000, so a reset takes the reconnect path.
  if (code == QWebSocketProtocol::CloseCodeNormal) {
    log("[HubrinClient] ws closed gracefully (code=1000) \xE2\x80\x94 kernel-initiated shutdown; falling back to polling");
    pollingForGood_ = true;
    closeSocketQuietly();
    startPolling();
    return;
  }
  log("[HubrinClient] ws closed by peer (code=" + (code ? std::to_string(*code) : std::string("(null/RST)")) +
      ") \xE2\x80\x94 scheduling reconnect");
  scheduleReconnect();
}

void HubrinTrafficPump::onSocketError() {
  if (closed_ || !socket_) return;
  // The daemon's close frame came first: the end of the connection that follows is its closing
  // handshake, not a failure, and the disconnect that comes next carries the close code.
  if (peerClosing_) return;
  auto self = shared_from_this();
  log("[HubrinClient] ws error: " + socket_->errorString().toStdString() + " \xE2\x80\x94 scheduling reconnect");
  scheduleReconnect();
}

void HubrinTrafficPump::closeSocketQuietly() {
  // Disconnecting first keeps the pump's own close from coming back through onSocketEnd as another
  // failure.
  unsubscribe();
  if (socket_) {
    socket_->close(QWebSocketProtocol::CloseCodeNormal);
    socket_.reset();
  }
}

void HubrinTrafficPump::scheduleReconnect() {
  // One drop can be reported more than once; while a reconnect is pending, further reports are not
  // counted.
  if (reconnectPending_ || closed_) return;
  reconnectPending_ = true;
  closeSocketQuietly();
  const int n = ++reconnectAttempts_;
  // Failures 1 to 5 arm the timer with 1, 2, 4, 8 and 16 s; the sixth gives n = 6, past the limit
  // of 5.
  if (n > kReconnectLimit) {
    log("[HubrinClient] ws permafail after " + std::to_string(n) +
        " attempts \xE2\x80\x94 falling back to polling for the rest of the stream");
    pollingForGood_ = true;
    startPolling();
    return;
  }
  reconnectTimer_.cancel();
  std::weak_ptr<HubrinTrafficPump> weak = weak_from_this();
  reconnectTimer_ = client_->clock().singleShot(reconnectDelay(n), [weak] {
    if (auto self = weak.lock()) spawnDetached(self->attach(self), "hubrin stream reconnect");
  });
}

void HubrinTrafficPump::startPolling() {
  if (closed_) return;
  pollTimer_.cancel();
  std::weak_ptr<HubrinTrafficPump> weak = weak_from_this();
  pollTimer_ = client_->clock().periodic(kPollInterval, [weak] {
    auto self = weak.lock();
    if (self && !self->closed_) spawnDetached(self->pollOnce(self), "hubrin poll");
  });
  log("[HubrinClient] polling fallback active (1Hz)");
}

QCoro::Task<void> HubrinTrafficPump::pollOnce(std::shared_ptr<HubrinTrafficPump> /*self*/) {
  if (closed_) co_return;
  TrafficSnapshot snapshot;
  // Stored rather than handled in the catch block, because co_await is not allowed there and the
  // last failure awaits close().
  std::exception_ptr failure;
  try {
    snapshot = co_await client_->fetchSnapshot();
  } catch (...) {
    failure = std::current_exception();
  }
  if (closed_) co_return;  // a closed stream delivers nothing, late answers included
  if (!failure) {
    // Requests may overlap, so "in a row" means in order of completion: one success finishing
    // between failures starts the count over.
    pollFailures_ = 0;
    deliver(snapshot);
    co_return;
  }
  const int n = ++pollFailures_;
  log("[HubrinClient] poll failure " + std::to_string(n) + "/" + std::to_string(kPollFailureLimit) + ": " +
      errorText(failure));
  if (n < kPollFailureLimit) co_return;
  log("[HubrinClient] poll giving up after " + std::to_string(n) + " failures \xE2\x80\x94 closing stream");
  // The order matters: end() silences deliverError, and close() silences both. Other polls still
  // waiting then stop at their closed_ check.
  deliverError(failure);
  end();
  co_await close();
}

void HubrinTrafficPump::deliver(const TrafficSnapshot& snapshot) {
  if (ended_ || closed_ || !output_.onSnapshot) return;
  // The handler may release the last outside owner; self keeps the pump alive until the call
  // returns.
  auto self = shared_from_this();
  output_.onSnapshot(snapshot);
}

void HubrinTrafficPump::deliverError(std::exception_ptr error) {
  if (ended_ || closed_ || !output_.onError) return;
  auto self = shared_from_this();
  output_.onError(std::move(error));
}

void HubrinTrafficPump::end() {
  if (ended_ || closed_) return;
  // Set before the handler runs, so a call back into end() from there does nothing.
  ended_ = true;
  auto self = shared_from_this();
  if (output_.onEnd) output_.onEnd();
}

QCoro::Task<void> HubrinTrafficPump::close() {
  if (closed_) co_return;
  // Set before the first wait, so a second close() returns at once, without waiting for the first
  // one's handshake.
  closed_ = true;
  auto self = shared_from_this();
  pollTimer_.cancel();
  reconnectTimer_.cancel();
  unsubscribe();
  HubrinSocket socket = std::move(socket_);
  // An unconnected socket has no disconnect left to signal, and waiting for one would use up the
  // whole limit.
  if (!socket || socket->state() == QAbstractSocket::UnconnectedState) co_return;
  // Wait for the closing handshake, but not for long: the daemon may be gone.
  Completer<void> gone;
  // Connected after unsubscribe(), which would not cover it, and before close(), which may already
  // bring the signal.
  QObject::connect(socket.get(), &QWebSocket::disconnected, socket.get(), [gone]() mutable {
    if (!gone.isCompleted()) gone.complete();
  });
  socket->close(QWebSocketProtocol::CloseCodeNormal);
  if (socket->state() == QAbstractSocket::UnconnectedState) co_return;
  try {
    co_await withTimeout(gone.future().get(), kCloseStepLimit, client_->clock());
  } catch (const TimeoutException&) {
    // Dropped below all the same.
  }
}

}  // namespace kq
