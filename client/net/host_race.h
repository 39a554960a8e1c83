#pragma once
// One GET raced over several origins: the request's own origin first, then the others one at a
// time, a new attempt 1 s after the last start or at once when an attempt fails or answers 500 or
// more, never more than two at a time. The first answer below 500 wins; otherwise the latest such
// answer, else the latest error. Late answers are dropped and their clients closed.
#include <chrono>
#include <cstddef>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"
#include "client/foundation/async/shared_task.h"
#include "client/net/platform_http_client.h"

namespace kq {

// The clients of one address-hint adapter. Its race shares them, because a race lives on until its
// attempts have settled, which may be after the adapter is gone.
struct HostRaceClients {
  HostRaceClients(std::shared_ptr<PlatformHttpClient> inner, PlatformHttpClientFactory clientFactory, Clock& clock)
      : inner(std::move(inner)), clientFactory(std::move(clientFactory)), clock(clock) {}

  // Marks the adapter closed, stops the stagger timer and closes every client. Idempotent.
  void close();

  std::shared_ptr<PlatformHttpClient> inner;
  PlatformHttpClientFactory clientFactory;
  std::vector<std::shared_ptr<PlatformHttpClient>> createdClients;
  TimerHandle staggerTimer;
  Clock& clock;
  bool closed = false;
};

// The answer that settled a race and the client whose body stream it is.
struct HostRaceWinner {
  PlatformHttpResponse response;
  std::shared_ptr<PlatformHttpClient> client;
};

class HostRace : public std::enable_shared_from_this<HostRace> {
 public:
  static constexpr std::size_t kMaxInFlight = 2;
  static constexpr std::chrono::milliseconds kStagger{1000};

  // candidates[0] is the origin of `request`, which goes out unchanged; the others get copies of it.
  HostRace(std::shared_ptr<HostRaceClients> clients, PlatformHttpRequest request, std::vector<std::string> candidates);

  // Settles once with the winner or the error the race ends with.
  SharedTask<HostRaceWinner> completion() const { return completion_.future(); }

  // The race's steps; the race must be owned by a shared_ptr before the first launchNext.
  void launchNext();
  void onResponse(std::size_t index, std::shared_ptr<PlatformHttpClient> client, PlatformHttpResponse response);
  void onError(std::size_t index, std::exception_ptr error);
  void finishIfDone();

 private:
  static QCoro::Task<void> attempt(std::shared_ptr<HostRace> race, std::size_t index,
                                   std::shared_ptr<PlatformHttpClient> client, PlatformHttpRequest request);
  PlatformHttpRequest requestFor(std::size_t index) const;
  void settle(HostRaceWinner winner);

  std::shared_ptr<HostRaceClients> clients_;
  PlatformHttpRequest request_;
  std::string pathAndQuery_;
  std::vector<std::string> candidates_;
  Completer<HostRaceWinner> completion_;
  std::map<std::size_t, std::shared_ptr<PlatformHttpClient>> inFlight_;
  std::size_t next_ = 0;
  std::optional<HostRaceWinner> kept_;
  std::exception_ptr lastError_;
  bool settled_ = false;
};

}  // namespace kq
