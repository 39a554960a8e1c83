#pragma once
// Every connect attempt belongs to a connection session with its own id. The intent holds that id
// from the moment the attempt is requested until the connect that carries it out claims it; the
// registry keeps the pending intents and the active (last claimed) one, so telemetry made while a
// session lives can be stamped with its id and sequence number. Thread-safe.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/foundation/async/clock.h"

namespace kq {

class ServerNode;

struct ConnectIntent {
  std::string id;        // the connection session id
  std::string nodeId;    // the node's stable id, or "pending"
  std::string protocol;  // limited to 32, or "pending"
  std::string routeMode;   // limited to 16
  std::string tunnelMode;  // limited to 32
  std::string platform;    // limited to 32
  std::chrono::system_clock::time_point createdAt;
  std::optional<std::chrono::system_clock::time_point> claimedAt;
  std::optional<std::string> opId;  // the scope id of the request scope that claimed it
  std::int64_t eventSequence = 0;
  bool operator==(const ConnectIntent&) const = default;
};

// The text trimmed and lower-cased when it then has 1 to `max` characters of [a-z0-9-.:_];
// otherwise "unknown".
std::string limitIntentText(std::string_view text, std::size_t max);

// What a sign-out takes out of the registry.
struct PendingOperationSnapshot {
  std::optional<ConnectIntent> active;
  std::vector<ConnectIntent> pending;  // in registration order
};

class ConnectIntentRegistry {
 public:
  explicit ConnectIntentRegistry(Clock& clock = Clock::system());
  static ConnectIntentRegistry& instance();
  ConnectIntentRegistry(const ConnectIntentRegistry&) = delete;
  ConnectIntentRegistry& operator=(const ConnectIntentRegistry&) = delete;

  // A new pending intent, stored under its id. A requested id is kept when it has 1 to 128
  // characters of [A-Za-z0-9-.:_], is not pending and is not the active intent's; otherwise a new
  // "connection-session" tag is made. `platform` is the running platform's name, in any case.
  ConnectIntent registerIntent(std::string_view platform, std::string_view routeMode, std::string_view tunnelMode,
                               const ServerNode* node = nullptr,
                               std::optional<std::string> requestedId = std::nullopt);
  // Removes the pending intent, stamps its claim time and the claiming request scope's id (when
  // the claim runs in one) and makes it the active one; returns the previously active intent. None
  // (and nothing changes) when the id is not pending.
  std::optional<ConnectIntent> claim(const std::string& id, std::optional<std::string> opId = std::nullopt);
  // Gives a pending intent its node: the node's stable id and its protocol (limited to 32).
  // False, and nothing changes, when the id is no longer pending.
  bool setNode(const std::string& id, const ServerNode& node);
  // Removes a pending intent; whether it was pending.
  bool withdraw(const std::string& id);

  // The most recently registered pending intent's id, else the active intent's.
  std::optional<std::string> currentSessionId() const;
  // That same intent's sequence number, which is then raised by one.
  std::optional<std::int64_t> nextEventSequence();

  std::optional<ConnectIntent> active() const;
  std::optional<ConnectIntent> pending(const std::string& id) const;
  // Takes the active and the pending intents out, leaving the registry empty.
  PendingOperationSnapshot drain();

 private:
  ConnectIntent* current();
  const ConnectIntent* current() const;

  Clock& clock_;
  mutable std::mutex mutex_;
  std::vector<ConnectIntent> pending_;  // registration order; a handful at most
  std::optional<ConnectIntent> active_;
};

}  // namespace kq
