#pragma once
// HubrinTrafficPump: the state behind one snapshot stream of the local daemon. WebSocket first:
// a failure or a dropped socket reconnects after 1, 2, 4, 8 and 16 s, and the sixth failure since
// the last decoded snapshot falls back to polling for the rest of the stream, as does a socket the
// daemon closes with code 1000 (it is shutting down). Polling fetches a snapshot every second, the
// requests may overlap, and five failed polls in a row end the stream with the last failure.
// Closed is final. Timers run on the client's clock. UI thread only.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QtCore/QObject>
#include <qcoro/qcorotask.h>

#include "client/core/hubrin_client.h"
#include "client/core/traffic_snapshot.h"
#include "client/foundation/async/clock.h"

namespace kq {

// What a snapshot stream delivers: snapshots, failures, and its end (once; nothing after it).
struct TrafficStreamHandlers {
  std::function<void(const TrafficSnapshot&)> onSnapshot;
  std::function<void(std::exception_ptr)> onError;
  std::function<void()> onEnd;
};

class HubrinTrafficPump : public std::enable_shared_from_this<HubrinTrafficPump> {
 public:
  static constexpr int kReconnectLimit = 5;
  static constexpr int kPollFailureLimit = 5;
  static constexpr std::chrono::seconds kPollInterval{1};
  static constexpr std::chrono::seconds kCloseStepLimit{1};

  HubrinTrafficPump(std::shared_ptr<HubrinClient> client, TrafficStreamHandlers output);
  ~HubrinTrafficPump();
  HubrinTrafficPump(const HubrinTrafficPump&) = delete;
  HubrinTrafficPump& operator=(const HubrinTrafficPump&) = delete;

  // Queues the start for the next turn of the event loop (the stream is handed out first).
  void scheduleStart();
  // Cancels the stream: timers stop, the socket closes with code 1000 (each step waits at most
  // 1 s); nothing is delivered afterwards, not even the end.
  QCoro::Task<void> close();

  // The delay before reconnect attempt n (1-based): 2^(n-1) s within 1..30 s.
  static std::chrono::seconds reconnectDelay(int attempt);

  bool closed() const { return closed_; }
  bool pollingForGood() const { return pollingForGood_; }
  bool attached() const { return socket_ != nullptr; }
  bool reconnectPending() const { return reconnectPending_; }
  int reconnectAttempts() const { return reconnectAttempts_; }
  int pollFailures() const { return pollFailures_; }
  bool ended() const { return ended_; }

 private:
  void start();
  // The coroutines hold the pump alive while they wait.
  QCoro::Task<void> attach(std::shared_ptr<HubrinTrafficPump> self);
  void subscribe();
  void unsubscribe();
  void onText(const QString& text);
  void onBinary(const QByteArray& bytes);
  void onSocketEnd();
  void onSocketError();
  void scheduleReconnect();
  void startPolling();
  QCoro::Task<void> pollOnce(std::shared_ptr<HubrinTrafficPump> self);
  void deliver(const TrafficSnapshot& snapshot);
  void deliverError(std::exception_ptr error);
  void end();
  void closeSocketQuietly();
  void log(const std::string& line) const { client_->log(line); }

  std::shared_ptr<HubrinClient> client_;
  TrafficStreamHandlers output_;
  HubrinSocket socket_;
  std::vector<QMetaObject::Connection> socketSubscription_;
  TimerHandle pollTimer_;
  TimerHandle reconnectTimer_;
  int reconnectAttempts_ = 0;
  int pollFailures_ = 0;
  bool closed_ = false;
  bool pollingForGood_ = false;
  bool reconnectPending_ = false;
  bool ended_ = false;
  bool peerClosing_ = false;  // the daemon sent its close frame on the subscribed socket
};

}  // namespace kq
