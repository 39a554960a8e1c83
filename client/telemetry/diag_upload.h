#pragma once
// The upload service of diagnostic packs: merges repeats of one failure inside the merge window,
// has the pack built, keeps the packs in the sealed queue (at most 30, 30 MiB, 7 days), holds to the
// day's quota and the server's policy, and plans one exchange at a time on one timer. The exchange
// offers a pack and sends its gzip bytes in the chunks the server asks for. UI thread only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"
#include "client/foundation/async/shared_task.h"
#include "client/foundation/enums/telemetry_enums.h"
#include "client/telemetry/diag_upload_stores.h"

namespace kq {

struct DiagUploadPolicy {
  nlohmann::ordered_json map = nlohmann::ordered_json::object();
  std::chrono::system_clock::time_point received;

  // A non-negative integer under `key`, else `fallback`.
  std::int64_t number(const char* key, std::int64_t fallback) const;
  std::string mode() const;  // "paused", "off" or "on"
  std::int64_t ttlS() const { return number("ttl_s", 21600); }
  bool expired(std::chrono::system_clock::time_point now) const;
  std::int64_t mergeWindowS() const;
  bool triggerOff(DiagTrigger trigger) const;
  // The two daily limits: as given while the policy is younger than its "unlocked_s", else capped.
  std::int64_t maxPacksDay(std::chrono::system_clock::time_point now) const;
  std::int64_t maxBytesDay(std::chrono::system_clock::time_point now) const;
};

// What one answer of the exchange asks for. For "upload" and "resend", `chunk` is the requested
// piece of a pack of `packBytes` (none for a next_seq outside the pack or not an integer).
struct DiagExchangeStep {
  enum class Kind { done, drop, defer, upload, other };
  struct Chunk {
    nlohmann::ordered_json seq;  // as received
    std::size_t offset = 0;
    std::size_t length = 0;
  };
  Kind kind = Kind::other;
  bool resend = false;
  nlohmann::ordered_json retryAfter;  // of "defer"
  std::optional<Chunk> chunk;
};
DiagExchangeStep readDiagAnswer(const nlohmann::ordered_json& answer, std::size_t packBytes);

class DiagUpload {
 public:
  static constexpr std::size_t kChunkBytes = 262144;
  static constexpr std::size_t kMaxPacks = 30;
  static constexpr std::uint64_t kMaxQueuedBytes = 31457280;
  static constexpr auto kPackLifetime = std::chrono::seconds(604800);
  static constexpr int kMaxChunksPerExchange = 32;
  static constexpr std::int64_t kDefaultPacksDay = 100;
  static constexpr std::int64_t kDefaultBytesDay = 100000000;

  using Transport = std::function<QCoro::Task<nlohmann::ordered_json>(std::string action, nlohmann::ordered_json params)>;
  using Build = std::function<QCoro::Task<DiagPack>()>;

  struct Environment {
    Transport transport;
    std::function<QCoro::Task<bool>()> signedIn;  // a failing test counts as signed out
    // The seconds of a "retry-after" header's values (1..300), none when unreadable.
    std::function<std::optional<int>(const std::vector<std::string>&)> retryAfter;
  };

  DiagUpload(Environment environment, DiagQueueStore& queue, DiagQuotaStore& quota, Clock& clock,
             std::uint32_t seed = std::random_device{}());
  ~DiagUpload();

  // The id of the pack the occurrence went to (merged or new); none when nothing was queued.
  QCoro::Task<std::optional<std::string>> queuePack(DiagOccurrence occurrence, Build build);
  // Brings packs deferred by at most an hour forward and plans at once.
  QCoro::Task<void> kick();
  QCoro::Task<DiagUploadOutcome> runQueue();

  void schedule(std::chrono::milliseconds delay);
  void applyPolicy(const nlohmann::ordered_json& answer);
  void deferPack(QueuedDiagPack& pack, const nlohmann::ordered_json& retryAfter);
  nlohmann::ordered_json todayQuota();

  QCoro::Task<DiagUploadOutcome> uploadPack(std::string packId, nlohmann::ordered_json quota,
                                            std::optional<std::chrono::system_clock::time_point> deadline);

  const std::vector<QueuedDiagPack>& queue() const { return queue_; }
  std::optional<std::chrono::system_clock::time_point> timerDue() const { return timerDue_; }
  bool busy() const { return busy_; }

  // The offer of a queued pack at `now`.
  static nlohmann::ordered_json offerParams(const QueuedDiagPack& pack, std::chrono::system_clock::time_point now);

 private:
  QCoro::Task<void> load();
  QCoro::Task<void> persistPack(std::string packId);
  QCoro::Task<void> removePack(std::string packId);
  QCoro::Task<void> prune(std::chrono::system_clock::time_point now);
  QueuedDiagPack* find(const std::string& packId);
  std::optional<DiagUploadPolicy> currentPolicy(std::chrono::system_clock::time_point now) const;
  QCoro::Task<nlohmann::ordered_json> send(std::string& action, nlohmann::ordered_json params);
  QCoro::Task<DiagUploadOutcome> failed(std::string packId, std::exception_ptr error);

  Environment env_;
  DiagQueueStore& queueStore_;
  DiagQuotaStore& quotaStore_;
  Clock& clock_;
  std::mt19937 random_;
  std::vector<QueuedDiagPack> queue_;
  std::map<std::string, std::chrono::system_clock::time_point> recentKeys_;
  std::optional<DiagUploadPolicy> policy_;
  std::chrono::system_clock::time_point pausedUntil_;
  std::chrono::system_clock::time_point unsupportedUntil_;
  int failureStreak_ = 0;
  bool busy_ = false;
  std::optional<SharedTask<void>> loading_;
  TimerHandle timer_;
  std::optional<std::chrono::system_clock::time_point> timerDue_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kq
