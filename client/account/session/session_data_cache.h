#pragma once
// The per-login, in-memory store of account data that screens and services share, and the owner of
// the login generation: the counter that fences every asynchronous result against a change of
// account. Sign-in, sign-out, re-login and session checks move it on (nextGeneration); work records
// it when it starts and calls expectGeneration after every wait. Nothing here is persisted.
//
// Every value goes in and comes out as a copy, so what a caller holds is its own: the cache scrubs
// (empties, overwriting texts) only its own storage when an entry goes stale or the account ends.
// Reads and writes are synchronous; serialize() runs read-compute-write transactions one at a
// time, putting the values read back when the write fails or the account changed meanwhile.
// UI thread only, except generation(), which any thread may read.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"
#include "client/foundation/async/serial_queue.h"
#include "client/foundation/errors/account_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/nodes/model/server_node.h"
#include "client/support/notice_item.h"

namespace kq {

// The one error of a result that arrived for a login generation that is no longer current: a
// discarded result, never a failure to show.
using SessionGenerationChangedError = UserDataSupersededException;

// Empties a JSON object or list in place: nested objects and lists first, every text overwritten
// before it is let go, each member or element set to null, then the container cleared. A text is
// overwritten and set to null; other values are set to null.
void scrubJsonMap(nlohmann::ordered_json& value);

class SessionDataCache {
 public:
  using Json = nlohmann::ordered_json;
  using Time = std::chrono::system_clock::time_point;

  static constexpr std::chrono::minutes kSweepInterval{10};
  static constexpr std::chrono::minutes kUserInfoLifetime{5};
  static constexpr std::chrono::minutes kSubscriptionInfoLifetime{5};
  static constexpr std::chrono::hours kNoticesLifetime{1};
  static constexpr std::chrono::minutes kInviteInfoLifetime{10};
  static constexpr std::chrono::minutes kDevicesLifetime{2};
  static constexpr std::chrono::hours kSubscriptionUrlLifetime{12};
  // Node lists and subscription bodies: 30 minutes, each write drawing an offset within 6 minutes.
  static constexpr std::chrono::milliseconds kContentLifetime{1'800'000};
  static constexpr std::chrono::milliseconds kContentJitter{360'000};

  struct Devices {
    Json list;
    std::int64_t limit = 0;
  };

  // Starts the sweep on `clock` for the life of the object.
  explicit SessionDataCache(Clock& clock);
  SessionDataCache(const SessionDataCache&) = delete;
  SessionDataCache& operator=(const SessionDataCache&) = delete;
  // The process-wide cache on the system clock, created on first use and never destroyed.
  static SessionDataCache& instance();

  // --- the login generation ---
  std::int64_t generation() const { return generation_.load(std::memory_order_acquire); }
  // Invalidates and returns the new generation: called at every account boundary.
  std::int64_t nextGeneration();
  // The account ended: runs the session-end hook, moves the generation on and drops every entry of
  // the account. Notices and the airport configuration survive.
  void invalidate();
  // After an update: as invalidate, but the user id stays and notices and the airport
  // configuration go too.
  void clearAll();
  // SessionGenerationChangedError unless `generation` is the current one.
  void expectGeneration(std::int64_t generation) const;
  // Runs first in invalidate and clearAll, without being waited for: the application ends there
  // what belongs to the ended session and is owned elsewhere (the debug-log session opened through
  // the airport's two-factor flow). Nothing by default; a failing hook is logged and ignored.
  void setSessionEndHook(std::function<void()> hook) { sessionEndHook_ = std::move(hook); }

  // The guarded transaction: queued behind the previous one (whose failure does not matter), then,
  // with the generation still `generation` and the guard passing (it fails by raising), snapshot =
  // read(), the same checks, write(compute(snapshot)) and the guard. When any of that fails the
  // snapshot is written back and the failure raised; when the generation moved during the write
  // the snapshot is written back and SessionGenerationChangedError raised. The order of the calls
  // is the order in which the transactions run.
  template <typename T>
  QCoro::Task<void> serialize(std::int64_t generation, std::function<QCoro::Task<T>()> read,
                              std::function<T(const T&)> compute, std::function<QCoro::Task<void>(T)> write,
                              std::function<void()> guard = {}) {
    std::function<QCoro::Task<void>()> step = [this, generation, read = std::move(read), compute = std::move(compute),
                                               write = std::move(write), guard = std::move(guard)] {
      return runTransaction<T>(*this, generation, read, compute, write, guard);
    };
    return transactions_.enqueue(std::move(step));
  }

  // --- user info (5 minutes) and user id (until invalidated) ---
  // Only for the current generation; stores a copy of the object and the user id derived from it
  // (when it has one). FormatException when `user` is not an object.
  bool setUserInfo(const Json& user, std::int64_t generation);
  // A copy while fresh; a stale entry is scrubbed and dropped (the user id stays).
  std::optional<Json> userInfo();
  // Only for the current generation and a usable id (text or integer); false changes nothing.
  bool setUserId(const Json& id, std::int64_t generation);
  std::optional<std::string> userId() const { return userId_; }

  // --- panel capabilities: feature name -> boolean, with an optional integer "_v" ---
  // Only for the current generation; FormatException when `caps` is not an object or its "_v" is
  // not an integer (nothing stored then).
  bool setCapabilities(const Json& caps, std::int64_t generation);
  // False without a stored map or without the name; FormatException when its value is not a
  // boolean.
  bool hasCapability(std::string_view name) const;
  // The stored map, none before one was stored for this login.
  std::optional<Json> capabilities() const { return capabilities_; }

  // --- node list, each write with a fresh jittered lifetime ---
  void setNodes(std::vector<ServerNode> list, std::optional<Time> at = std::nullopt);
  // The list while fresh; a stale list stays stored.
  std::optional<std::vector<ServerNode>> nodes() const;
  // The stored list whatever its age.
  std::optional<std::vector<ServerNode>> storedNodes() const;
  bool nodesStale() const;
  void clearNodes();
  // 30 minutes plus a uniform offset in whole milliseconds within 6 minutes either way, from the
  // cache's own generator.
  std::chrono::milliseconds randomLifetime();

  // --- subscription content, each write with a fresh jittered lifetime ---
  void setSubscription(std::string body, std::optional<std::string> etag = std::nullopt,
                       std::optional<std::string> identityKey = std::nullopt, std::optional<Time> at = std::nullopt);
  // The body while fresh, whatever its identity key.
  std::optional<std::string> subscription() const;
  // The stored body whatever its age and identity key.
  std::optional<std::string> storedSubscription() const;
  // The body or the ETag while fresh and stored under this identity key.
  std::optional<std::string> subscriptionFor(std::string_view identityKey) const;
  std::optional<std::string> etagFor(std::string_view identityKey) const;
  // The server answered "not modified": the body stored under this identity key counts from now.
  void touchSubscription(std::string_view identityKey);
  void clearSubscription();

  // --- subscription URL (12 hours) ---
  void setSubscriptionUrl(std::string url);
  // The URL while at most 12 hours old; an older one is dropped.
  std::optional<std::string> subscriptionUrl();
  void clearSubscriptionUrl();

  // --- airport configuration (no expiry; survives invalidate) ---
  void setAirportConfig(const Json& config, std::optional<Time> at = std::nullopt);
  std::optional<Json> airportConfig() const;
  void clearAirportConfig();

  // --- subscription summary of the shell and the profile page (5 minutes) ---
  // With a generation that is not current nothing is stored and the result is false.
  bool setSubscriptionInfo(const Json& info, std::optional<std::int64_t> generation = std::nullopt);
  std::optional<Json> subscriptionInfo() const;
  bool isSubscriptionInfoStale() const;
  // Scrubs and drops the summary at once, so the next read fetches it again.
  void scrubSubscriptionInfo();

  // --- notices (1 hour; survive invalidate) ---
  // Stores a copy of the list stamped now; an empty list is stored too.
  void setNotices(std::vector<NoticeItem> list);
  // The list while at most an hour old.
  std::optional<std::vector<NoticeItem>> freshNotices() const;
  // The stored list whatever its age, until the sweep drops it.
  std::optional<std::vector<NoticeItem>> storedNotices() const;

  // --- invitation record (10 minutes) ---
  void setInviteInfo(const Json& info);
  std::optional<Json> inviteInfo() const;
  bool isInviteInfoStale() const;
  // Scrubs and drops the invitation record at once (a new code was generated).
  void scrubTenMinuteCache();

  // --- device list and the account's device limit (2 minutes, dropped by the sweep) ---
  void setDevices(const Json& list, std::int64_t limit);
  std::optional<Devices> devices() const;

  // Every 10 minutes: drops what outlived its lifetime, scrubbing the user info, the subscription
  // summary and the invitation record first. The node list, the subscription content and URL, the
  // airport configuration and the capabilities are left to their readers.
  void sweep();

 private:
  struct Stamped {
    Json value;
    Time at;
  };
  struct NodeEntry {
    std::vector<ServerNode> list;
    Time at;
    std::chrono::milliseconds lifetime;
  };
  struct SubscriptionEntry {
    std::string body;
    std::optional<std::string> etag;
    std::optional<std::string> identityKey;
    Time at;
    std::chrono::milliseconds lifetime;
  };

  template <typename T>
  static QCoro::Task<void> runTransaction(SessionDataCache& cache, std::int64_t generation,
                                          std::function<QCoro::Task<T>()> read, std::function<T(const T&)> compute,
                                          std::function<QCoro::Task<void>(T)> write, std::function<void()> guard) {
    cache.expectGeneration(generation);
    if (guard) guard();
    QCoro::Task<T> reading = read();
    const T snapshot = co_await std::move(reading);
    cache.expectGeneration(generation);
    if (guard) guard();
    std::exception_ptr failure;
    try {
      QCoro::Task<void> writing = write(compute(snapshot));
      co_await std::move(writing);
      if (guard) guard();
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure && cache.generation() == generation) co_return;
    bool restored = true;
    try {
      QCoro::Task<void> restoring = write(snapshot);
      co_await std::move(restoring);
    } catch (...) {
      restored = false;
    }
    // The first failure is the one the caller must see; a failed restore is only logged.
    if (!restored) appLog("[SessionDataCache] a transaction could not put its previous values back");
    if (failure) std::rethrow_exception(failure);
    throw SessionGenerationChangedError();
  }

  bool isCurrent(std::int64_t generation) const { return generation == this->generation(); }
  bool fresh(Time at, std::chrono::microseconds lifetime) const;
  void runSessionEndHook();
  // The entries of the account that both invalidate and clearAll drop.
  void dropAccountEntries();
  static void scrubAndDrop(std::optional<Stamped>& entry);

  Clock& clock_;
  std::atomic<std::int64_t> generation_{0};
  SerialQueue transactions_;
  std::mt19937_64 random_;
  std::function<void()> sessionEndHook_;

  std::optional<Stamped> userInfo_;
  std::optional<std::string> userId_;
  std::optional<Json> capabilities_;
  std::optional<NodeEntry> nodes_;
  std::optional<SubscriptionEntry> subscription_;
  std::optional<std::pair<std::string, Time>> subscriptionUrl_;
  std::optional<Stamped> airportConfig_;
  std::optional<Stamped> subscriptionInfo_;
  std::optional<std::pair<std::vector<NoticeItem>, Time>> notices_;
  std::optional<Stamped> inviteInfo_;
  std::optional<Devices> devices_;
  std::optional<Time> devicesAt_;

  TimerHandle sweepTimer_;  // last: stopped before the entries go
};

}  // namespace kq
