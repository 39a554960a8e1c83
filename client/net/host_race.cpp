/*
 * Runs the attempts of a race and settles its completion once. launchNext starts an attempt as a
 * detached coroutine and arms the stagger timer; the attempt reports to onResponse or onError,
 * which start the next candidate and let finishIfDone check whether anything is left. The settled_
 * flag guards these steps, because attempts still end after the outcome is known.
 */
#include "client/net/host_race.h"

#include <utility>

#include "client/foundation/async/detached.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/net/http_uri.h"

namespace kq {
namespace {

constexpr std::string_view kTag = "[HostRace] ";

std::string pathAndQueryOf(const std::string& url) {
  const HttpUri uri = HttpUri::parse(url);
  return uri.path + (uri.query ? "?" + *uri.query : "");
}

}  // namespace

// The flag is set before the clients close, so an attempt that fails because of the closing finds
// it in launchNext and starts no further candidate.
void HostRaceClients::close() {
  closed = true;
  staggerTimer.cancel();
  inner->close();
  for (const auto& client : createdClients) client->close();
}

// pathAndQuery_ is read from request_ after the move, which relies on request_ being declared
// before it.
HostRace::HostRace(std::shared_ptr<HostRaceClients> clients, PlatformHttpRequest request,
                   std::vector<std::string> candidates)
    : clients_(std::move(clients)),
      request_(std::move(request)),
      pathAndQuery_(pathAndQueryOf(request_.url)),
      candidates_(std::move(candidates)) {}

PlatformHttpRequest HostRace::requestFor(std::size_t index) const {
  if (index == 0) return request_;
  PlatformHttpRequest copy;
  copy.url = candidates_[index] + pathAndQuery_;
  copy.headers = request_.headers;
  copy.followRedirects = request_.followRedirects;
  copy.maxRedirects = request_.maxRedirects;
  copy.persistentConnection = true;
  return copy;
}

void HostRace::launchNext() {
  clients_->staggerTimer.cancel();
  if (settled_) return;
  // Skipping the remaining candidates lets finishIfDone end the race once the attempts in flight
  // are gone.
  if (clients_->closed) {
    next_ = candidates_.size();
    finishIfDone();
    return;
  }
  if (next_ < candidates_.size() && inFlight_.size() < kMaxInFlight) {
    const std::size_t index = next_++;
    std::shared_ptr<PlatformHttpClient> client = clients_->inner;
    if (index > 0) {
      client = clients_->clientFactory();
      clients_->createdClients.push_back(client);
    }
    // Entered before the attempt starts, since an attempt that ends at once erases its entry
    // inside the call.
    inFlight_[index] = client;
    // A client that refuses at once settles the attempt inside this call; the steps below see it.
    spawnDetached(attempt(shared_from_this(), index, client, requestFor(index)), "host race attempt");
  }
  // The timer is armed even with two attempts in flight: if starts at 0 s and 1 s both hang, the
  // tick at 2 s launches nothing and arms the next. The weak pointer keeps a waiting timer from
  // holding the race alive.
  if (next_ < candidates_.size() && !settled_) {
    std::weak_ptr<HostRace> weak = weak_from_this();
    clients_->staggerTimer = clients_->clock.singleShot(kStagger, [weak] {
      if (auto race = weak.lock()) race->launchNext();
    });
  }
}

QCoro::Task<void> HostRace::attempt(std::shared_ptr<HostRace> race, std::size_t index,
                                    std::shared_ptr<PlatformHttpClient> client, PlatformHttpRequest request) {
  std::optional<PlatformHttpResponse> response;
  std::exception_ptr error;
  try {
    response = co_await client->send(std::move(request));
  } catch (...) {
    error = std::current_exception();
  }
  if (response)
    race->onResponse(index, std::move(client), std::move(*response));
  else
    race->onError(index, error);
}

void HostRace::onResponse(std::size_t index, std::shared_ptr<PlatformHttpClient> client,
                          PlatformHttpResponse response) {
  inFlight_.erase(index);
  if (settled_) {
    client->close();
    return;
  }
  if (response.status < 500) {
    appLog(std::string(kTag) + candidates_[index] + " answered " + std::to_string(response.status) + " (attempt " +
           std::to_string(index + 1) + " of " + std::to_string(candidates_.size()) + ")");
    settle(HostRaceWinner{std::move(response), std::move(client)});
    return;
  }
  // The client stays open with the kept answer, as its body may still be read if no better answer
  // comes.
  if (kept_) kept_->client->close();
  kept_ = HostRaceWinner{std::move(response), std::move(client)};
  launchNext();
  finishIfDone();
}

void HostRace::onError(std::size_t index, std::exception_ptr error) {
  inFlight_.erase(index);
  if (settled_) return;
  lastError_ = std::move(error);
  launchNext();
  finishIfDone();
}

void HostRace::finishIfDone() {
  if (settled_ || !inFlight_.empty() || next_ < candidates_.size()) return;
  if (kept_) {
    HostRaceWinner kept = std::move(*kept_);
    kept_.reset();
    settle(std::move(kept));
    return;
  }
  settled_ = true;
  clients_->staggerTimer.cancel();
  appLog(std::string(kTag) + "no origin answered of " + std::to_string(candidates_.size()));
  // There is no last error when the clients were closed before a first attempt started.
  completion_.fail(lastError_ ? lastError_ : std::make_exception_ptr(HttpException("Client closed", request_.url)));
}

// Settled first, so that attempts failing as their clients close are dropped; the other clients
// are closed before the awaiter resumes, since it may close the adapter or read the body at once.
void HostRace::settle(HostRaceWinner winner) {
  settled_ = true;
  clients_->staggerTimer.cancel();
  // The map is emptied before the clients close, because a close may end an attempt at once and
  // its handler erases from inFlight_.
  for (const auto& entry : std::exchange(inFlight_, {})) entry.second->close();
  if (kept_ && kept_->client != winner.client) kept_->client->close();
  kept_.reset();
  completion_.complete(std::move(winner));
}

}  // namespace kq
