/*
 * Queues diagnostic packs and uploads them one exchange at a time. queuePack merges an occurrence
 * into a waiting pack or builds a new one, stores it and sets the timer; the timer starts
 * runQueue, which picks a due pack and hands it to uploadPack. There each answer goes through
 * readDiagAnswer to choose the next step, and errors go to failed, which sets the next attempt or
 * drops the pack. Packs live in queue_, which can change during any co_await, so code looks them
 * up again by id after waiting. Entry points await load first, so stored packs are present before
 * new decisions.
 */
#include "client/telemetry/diag_upload.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "client/foundation/async/detached.h"
#include "client/foundation/classify/error_trail.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/text/byte_text.h"
#include "client/foundation/text/sha256_text.h"
#include "client/foundation/text/strings.h"

namespace kq {

using json = nlohmann::ordered_json;
using std::chrono::system_clock;
using namespace std::chrono_literals;

namespace {

constexpr std::array kUploadPlatforms = {"windows", "macos", "linux", "android", "ios", "tvos", "openwrt"};
constexpr std::array kOfferNetworks = {"wifi", "cellular", "ethernet", "other", "none"};
constexpr std::array kDecisions = {"upload", "defer", "have", "drop", "resend"};
constexpr std::int64_t kUploadMaxAgeS = 2592000;

template <std::size_t N>
bool isUploadOption(const std::string& value, const std::array<const char*, N>& options) {
  return std::any_of(options.begin(), options.end(), [&](const char* o) { return value == o; });
}

bool uploadMatches(const std::string& text, std::size_t minLength, std::size_t maxLength, bool (*allowed)(char)) {
  return text.size() >= minLength && text.size() <= maxLength && std::all_of(text.begin(), text.end(), allowed);
}

bool isVersion(const std::string& text) {  // ^[0-9]{1,3}(\.[0-9]{1,3}){1,2}$
  std::size_t parts = 0;
  for (const auto part : splitView(text, '.')) {
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    ++parts;
  }
  return parts == 2 || parts == 3;
}

std::int64_t secondsBetween(system_clock::time_point from, system_clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

// Gives nothing for a missing key, a string or a fraction. The JSON library stores non-negative
// integers as unsigned, so values above the signed maximum are capped there instead of turning
// negative in the cast.
std::optional<std::int64_t> uploadIntegerOf(const json& map, const char* key) {
  const auto it = map.find(key);
  if (it == map.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned())
    return static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), INT64_MAX));
  return it->get<std::int64_t>();
}

// system_clock counts from the Unix epoch in UTC, so rounding down to days gives the last
// midnight. At exactly midnight the result is a full day ahead.
system_clock::time_point nextUtcMidnight(system_clock::time_point now) {
  const auto days = std::chrono::floor<std::chrono::days>(now);
  return days + std::chrono::days(1);
}

}  // namespace

std::int64_t DiagUploadPolicy::number(const char* key, std::int64_t fallback) const {
  const auto value = uploadIntegerOf(map, key);
  return value && *value >= 0 ? *value : fallback;
}

// Any value but the two known words, including a missing or non-string one, counts as "on".
std::string DiagUploadPolicy::mode() const {
  const auto it = map.find("mode");
  if (it != map.end() && (*it == "paused" || *it == "off")) return it->get<std::string>();
  return "on";
}

// An age equal to the lifetime already counts as expired: with the default of 21600 s the policy
// holds through second 21599.
bool DiagUploadPolicy::expired(system_clock::time_point now) const { return secondsBetween(received, now) >= ttlS(); }

// The server can only lengthen the window: 10 becomes 30, 90 stays 90.
std::int64_t DiagUploadPolicy::mergeWindowS() const { return std::max<std::int64_t>(30, number("merge_window_s", 30)); }

bool DiagUploadPolicy::triggerOff(DiagTrigger trigger) const {
  const auto it = map.find("triggers_off");
  if (it == map.end() || !it->is_array()) return false;
  return std::any_of(it->begin(), it->end(), [&](const json& item) { return item == enumWire(trigger); });
}

// With 500 packs given and unlocked_s at 3600, the limit is 500 for the first hour and 100
// afterwards. A given 20 stays 20 throughout, since the cap only lowers.
std::int64_t DiagUploadPolicy::maxPacksDay(system_clock::time_point now) const {
  const std::int64_t given = number("max_packs_day", DiagUpload::kDefaultPacksDay);
  return secondsBetween(received, now) < number("unlocked_s", 0) ? given : std::min(given, DiagUpload::kDefaultPacksDay);
}

std::int64_t DiagUploadPolicy::maxBytesDay(system_clock::time_point now) const {
  const std::int64_t given = number("max_bytes_day", DiagUpload::kDefaultBytesDay);
  return secondsBetween(received, now) < number("unlocked_s", 0) ? given : std::min(given, DiagUpload::kDefaultBytesDay);
}

// Both hold times start at the current moment, so neither blocks the first run. A fixed seed makes
// the random part of deferPack repeatable.
DiagUpload::DiagUpload(Environment environment, DiagQueueStore& queue, DiagQuotaStore& quota, Clock& clock,
                       std::uint32_t seed)
    : env_(std::move(environment)),
      queueStore_(queue),
      quotaStore_(quota),
      clock_(clock),
      random_(seed),
      pausedUntil_(clock.now()),
      unsupportedUntil_(clock.now()) {}

// The timer callback holds its own share of the flag and tests it before touching the object, so a
// callback that still fires after this point does nothing.
DiagUpload::~DiagUpload() {
  *alive_ = false;
  timer_.cancel();
}

QueuedDiagPack* DiagUpload::find(const std::string& packId) {
  const auto it = std::find_if(queue_.begin(), queue_.end(), [&](const auto& q) { return q.pack.packId == packId; });
  return it == queue_.end() ? nullptr : &*it;
}

// Returns a copy, so a caller keeps one consistent policy even if applyPolicy replaces policy_
// while it waits. An expired policy counts as none, and callers fall back to the defaults.
std::optional<DiagUploadPolicy> DiagUpload::currentPolicy(system_clock::time_point now) const {
  if (!policy_ || policy_->expired(now)) return std::nullopt;
  return policy_;
}

// The first caller starts the read and later callers await the same task, so the store is read
// once. Failures are swallowed, and the queue then goes on with whatever was read.
QCoro::Task<void> DiagUpload::load() {
  if (!loading_) {
    // The object is passed as a parameter and not captured: a coroutine's parameters live in its
    // frame, while captures would die with this temporary lambda.
    loading_.emplace([](DiagUpload* self) -> QCoro::Task<void> {
      try {
        const auto records = co_await self->queueStore_.readAll();
        for (const auto& record : records) {
          // The inner try keeps one bad record from ending the loop, so the records after it are
          // still queued.
          try {
            QueuedDiagPack q = queuedDiagPackFromRecord(record);
            if (!self->find(q.pack.packId)) self->queue_.push_back(std::move(q));
          } catch (...) {
            // A record that does not read stays on disk; it is ignored.
          }
        }
        const auto now = self->clock_.now();
        co_await self->prune(now);
      } catch (...) {
      }
    }(this));
  }
  co_await loading_->get();
}

// Does nothing for an id no longer in the queue. The record is made before the first wait because
// q may dangle after it.
QCoro::Task<void> DiagUpload::persistPack(std::string packId) {
  const QueuedDiagPack* q = find(packId);
  if (!q) co_return;
  json record = diagQueueRecord(*q);
  try {
    // While the store is not ready the pack stays in memory only; a failed write is logged and
    // does not reach the caller.
    if (!co_await queueStore_.isReady()) co_return;
    co_await queueStore_.write(packId, std::move(record));
  } catch (const std::exception& e) {
    appLog("[DiagUpload] could not persist a pack: " + errorText(e));
  }
}

// Takes the id by value, since a reference could point into the very entry that is erased here.
QCoro::Task<void> DiagUpload::removePack(std::string packId) {
  std::erase_if(queue_, [&](const auto& q) { return q.pack.packId == packId; });
  co_await queueStore_.remove(packId);
}

// Does all the erasing first and only then waits on the store, so no iterator is held across a
// co_await. A pack of exactly the maximum age is kept.
QCoro::Task<void> DiagUpload::prune(system_clock::time_point now) {
  std::vector<std::string> gone;
  std::erase_if(queue_, [&](const QueuedDiagPack& q) {
    if (now - q.created <= kPackLifetime) return false;
    gone.push_back(q.pack.packId);
    return true;
  });
  auto total = [&] {
    std::uint64_t sum = 0;
    for (const auto& q : queue_) sum += q.pack.gz.size();
    return sum;
  };
  while (!queue_.empty() && (queue_.size() > kMaxPacks || total() > kMaxQueuedBytes)) {
    // Background packs are given up first, in queue order; a user-visible one goes only when no
    // background pack is left.
    auto victim = std::find_if(queue_.begin(), queue_.end(), [](const auto& q) { return !q.occurrence.visible; });
    if (victim == queue_.end()) victim = queue_.begin();
    gone.push_back(victim->pack.packId);
    queue_.erase(victim);
  }
  for (const auto& id : gone) co_await queueStore_.remove(id);
}

// Turns one occurrence into a merge or a new pack. Returns nothing when the policy switches the
// trigger off, the build throws a standard exception or the built pack is unusable.
QCoro::Task<std::optional<std::string>> DiagUpload::queuePack(DiagOccurrence occurrence, Build build) {
  co_await load();
  const auto now = clock_.now();
  const auto policy = currentPolicy(now);
  if (policy && policy->triggerOff(occurrence.trigger)) co_return std::nullopt;
  const auto window = std::chrono::seconds(policy ? policy->mergeWindowS() : 30);
  std::erase_if(recentKeys_, [&](const auto& entry) { return now - entry.second > window; });
  const std::string key = diagMergeKey(occurrence);
  for (auto& q : queue_) {
    // A pack being sent or already offered is closed to merging, because its count and rids have
    // gone out in the offer. The window runs from the first occurrence, so a steady stream of
    // repeats cannot keep one pack open forever.
    if (q.inFlight || q.registered || q.mergeKey() != key || !(now - q.occurrence.first < window)) continue;
    q.occurrence.merged += occurrence.merged;
    for (const auto& mark : occurrence.rids) {
      if (q.occurrence.rids.size() >= DiagOccurrence::kMaxRids) break;
      const bool held = std::any_of(q.occurrence.rids.begin(), q.occurrence.rids.end(),
                                    [&](const auto& m) { return m.rid == mark.rid; });
      if (!held) q.occurrence.rids.push_back(mark);
    }
    // Copied because q refers into queue_, which may change while the pack is being stored.
    std::string id = q.pack.packId;
    co_await persistPack(id);
    co_return id;
  }
  DiagPack pack;
  try {
    pack = co_await build();
  } catch (const std::exception& e) {
    appLog("[DiagUpload] could not build a pack: " + errorText(e));
    co_return std::nullopt;
  }
  if (pack.gz.empty() || pack.gz.size() > DiagPack::kMaxGzipBytes || !isDiagPackId(pack.packId)) co_return std::nullopt;
  QueuedDiagPack q;
  q.created = now;
  // A visible failure is due at once, a background one after the window, which leaves time for
  // repeats to merge. If the same key was last sent at second 0 and the window is 30 s, a visible
  // repeat at second 10 still waits until second 30.
  q.notBefore = occurrence.visible ? now : now + window;
  if (const auto recent = recentKeys_.find(key); recent != recentKeys_.end() && recent->second + window > q.notBefore)
    q.notBefore = recent->second + window;
  q.occurrence = std::move(occurrence);
  q.pack = std::move(pack);
  std::string id = q.pack.packId;
  const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(q.notBefore - now);
  queue_.push_back(std::move(q));
  // Pruning comes before storing, so if the new pack itself is evicted, persistPack finds no entry
  // and writes nothing.
  co_await prune(now);
  co_await persistPack(id);
  schedule(delay);
  co_return id;
}

// Keeps a single timer at the earliest time asked for. With one due in 10 s, a request for 60 s is
// ignored and a request for 0 s replaces it. The ignored time is not lost, because runQueue plans
// again for the packs that remain.
void DiagUpload::schedule(std::chrono::milliseconds delay) {
  if (delay < 0ms) delay = 0ms;
  const auto due = clock_.now() + delay;
  if (timer_.active() && timerDue_ && *timerDue_ <= due) return;
  timer_.cancel();
  timerDue_ = due;
  timer_ = clock_.singleShot(delay, [this, alive = alive_] {
    if (!*alive) return;
    timerDue_.reset();
    // The lambda captures nothing and gets the object as an argument, since the coroutine outlives
    // this callback's locals.
    auto run = [](DiagUpload* self) -> QCoro::Task<void> { (void)co_await self->runQueue(); };
    spawnDetached(run(this), "diagnostic upload");
  });
}

QCoro::Task<void> DiagUpload::kick() {
  co_await load();
  const auto now = clock_.now();
  // A pack due in ten minutes becomes due now; one due in two hours stays. Packs with a rejected
  // request keep their wait even when less than an hour of it is left.
  for (auto& q : queue_)
    if (q.notBefore > now && q.notBefore - now <= 3600s && q.badRequests == 0) q.notBefore = now;
  schedule(0ms);
}

// There is no reset step: a stored day other than today's simply yields zero counters, and the new
// day reaches the store with the next write.
json DiagUpload::todayQuota() {
  const std::string day = utcDayKey(clock_.now());
  if (const auto stored = quotaStore_.read(); stored && (*stored)["day"] == day) return *DiagQuotaStore::normalized(*stored);
  return json{{"day", day}, {"packs", 0}, {"bytes", 0}, {"cellular_bytes", 0}};
}

// An answer without a policy object leaves the current one in force. A new one replaces it whole
// and restarts its age, and with that ttl_s and unlocked_s.
void DiagUpload::applyPolicy(const json& answer) {
  if (!answer.is_object()) return;
  const auto it = answer.find("policy");
  if (it == answer.end() || !it->is_object()) return;
  const auto now = clock_.now();
  policy_ = DiagUploadPolicy{*it, now};
  if (policy_->mode() == "paused" && policy_->number("pause_s", 0) > 0)
    pausedUntil_ = now + std::chrono::seconds(policy_->number("pause_s", 0));
}

// Missing, non-integer or non-positive delays become 600 s and long ones are cut to 21600 s. Up to
// a fifth is then added at random to spread retries: 600 s gives 600 to 720 s. The caller has to
// store the pack afterwards.
void DiagUpload::deferPack(QueuedDiagPack& pack, const json& retryAfter) {
  std::int64_t a = 600;
  if (retryAfter.is_number_integer()) {
    const std::int64_t given = retryAfter.is_number_unsigned()
                                   ? static_cast<std::int64_t>(std::min<std::uint64_t>(retryAfter.get<std::uint64_t>(), INT64_MAX))
                                   : retryAfter.get<std::int64_t>();
    if (given >= 1) a = given;
  }
  a = std::min<std::int64_t>(a, 21600);
  const double r = std::uniform_real_distribution<double>(0.0, 1.0)(random_);
  pack.notBefore = clock_.now() + std::chrono::seconds(a + std::llround(static_cast<double>(a) * 0.2 * r));
}

// Works through the due packs until the queue is empty, a hold applies or nothing is due; in the
// last two cases it sets the timer before leaving. A second call during a run returns idle at
// once.
QCoro::Task<DiagUploadOutcome> DiagUpload::runQueue() {
  if (busy_) co_return DiagUploadOutcome::idle;
  busy_ = true;
  // Clears the flag on every way out, exceptions included; a flag left set would turn all later
  // runs away.
  struct Clear {
    bool& flag;
    ~Clear() { flag = false; }
  } clear{busy_};
  co_await load();
  DiagUploadOutcome result = DiagUploadOutcome::idle;
  while (true) {
    auto now = clock_.now();
    co_await prune(now);
    if (queue_.empty()) break;
    // Set after an exchange ends as unsupported, and it holds back the whole queue, not just the
    // pack that met the error.
    if (now < unsupportedUntil_) {
      schedule(std::chrono::duration_cast<std::chrono::milliseconds>(unsupportedUntil_ - now));
      result = DiagUploadOutcome::unsupported;
      break;
    }
    const auto policy = currentPolicy(now);
    // "off" is treated as a pause up to the policy's own expiry; after that the policy no longer
    // counts and uploads are tried again.
    if (policy && policy->mode() == "off")
      pausedUntil_ = std::max(pausedUntil_, policy->received + std::chrono::seconds(policy->ttlS()));
    if (now < pausedUntil_) {
      schedule(std::chrono::duration_cast<std::chrono::milliseconds>(pausedUntil_ - now));
      result = DiagUploadOutcome::deferred;
      break;
    }
    const QueuedDiagPack* next = nullptr;
    // Visible packs go before background ones, and within each group the oldest goes first. The
    // pointer is good only until the next wait, hence the copy of the id below.
    for (const auto& q : queue_) {
      if (q.notBefore > now) continue;
      if (!next || (q.occurrence.visible && !next->occurrence.visible) ||
          (q.occurrence.visible == next->occurrence.visible && q.created < next->created))
        next = &q;
    }
    if (!next) {
      auto earliest = queue_.front().notBefore;
      for (const auto& q : queue_) earliest = std::min(earliest, q.notBefore);
      schedule(std::chrono::duration_cast<std::chrono::milliseconds>(earliest - now));
      // An outcome from an earlier pass of this run is kept; only a run without any exchange
      // reports that packs are waiting.
      if (result == DiagUploadOutcome::idle) result = DiagUploadOutcome::kept;
      break;
    }
    std::string id = next->pack.packId;
    json quota = todayQuota();
    const std::int64_t maxPacks = policy ? policy->maxPacksDay(now) : kDefaultPacksDay;
    const std::int64_t maxBytes = policy ? policy->maxBytesDay(now) : kDefaultBytesDay;
    // True when the pack still fits today's limits. With 99,900,000 bytes used and a limit of
    // 100,000,000, a pack of 200,000 bytes does not fit.
    const bool full = quota["packs"].get<std::int64_t>() < maxPacks &&
                      quota["bytes"].get<std::int64_t>() + static_cast<std::int64_t>(next->pack.gz.size()) <= maxBytes;
    std::optional<system_clock::time_point> deadline;
    if (!full) deadline = nextUtcMidnight(now);
    // A visible pack not yet offered goes out even without room, so the server gets its metadata
    // today; the deadline makes uploadPack stop before any chunk. Other packs wait for the next
    // UTC day.
    if (full || (next->occurrence.visible && !next->registered)) {
      result = co_await uploadPack(id, std::move(quota), deadline);
      if (result == DiagUploadOutcome::unsupported) unsupportedUntil_ = clock_.now() + 24h;
    } else {
      find(id)->notBefore = *deadline;
      co_await persistPack(id);
      result = DiagUploadOutcome::deferred;
    }
  }
  co_return result;
}

// Reads an answer without side effects. A non-object or an unknown decision stays "other", which
// uploadPack handles as a deferral.
DiagExchangeStep readDiagAnswer(const json& answer, std::size_t packBytes) {
  DiagExchangeStep step;
  if (!answer.is_object()) return step;
  const auto decision = answer.find("decision");
  const std::string d = decision != answer.end() && decision->is_string() ? decision->get<std::string>() : "";
  using Kind = DiagExchangeStep::Kind;
  // A true "complete" wins over whatever the decision says, so an "upload" with it still ends the
  // exchange.
  if (d == "have" || answer.value("complete", json()) == true) {
    step.kind = Kind::done;
  } else if (d == "drop") {
    step.kind = Kind::drop;
  } else if (d == "defer") {
    step.kind = Kind::defer;
    step.retryAfter = answer.value("retry_after_s", json());
  } else if (d == "upload" || d == "resend") {
    step.kind = Kind::upload;
    step.resend = d == "resend";
    const auto given = uploadIntegerOf(answer, "chunk_bytes");
    // A missing, zero or oversized chunk size falls back to the maximum, which also keeps the
    // division below away from zero.
    const std::size_t size = given && *given >= 1 && *given <= static_cast<std::int64_t>(DiagUpload::kChunkBytes)
                                 ? static_cast<std::size_t>(*given)
                                 : DiagUpload::kChunkBytes;
    // Rounds up. For 600,000 bytes in chunks of 262,144 the count is 3; seq 2 starts at 524,288
    // and has the remaining 75,712 bytes, while seq 3 gives no chunk.
    const std::size_t count = (packBytes + size - 1) / size;
    const auto seq = uploadIntegerOf(answer, "next_seq");
    if (seq && *seq >= 0 && static_cast<std::uint64_t>(*seq) < count) {
      const std::size_t offset = static_cast<std::size_t>(*seq) * size;
      step.chunk = DiagExchangeStep::Chunk{answer.at("next_seq"), offset, std::min(size, packBytes - offset)};
    }
  }
  return step;
}

// Builds the offer from fields that are checked one by one: most that fail are left out, so one
// odd value does not cost the whole offer. Ages are clamped at 0, which covers a clock that was
// set back.
json DiagUpload::offerParams(const QueuedDiagPack& q, system_clock::time_point now) {
  const DiagOccurrence& o = q.occurrence;
  const DiagPack& pack = q.pack;
  json meta{{"v", 1},
            {"encoding", "gzip"},
            {"trigger", std::string(enumWire(o.trigger))},
            {"visibility", o.visible ? "user_visible" : "background"}};
  json rids = json::array();
  for (std::size_t i = 0; i < o.rids.size() && i < DiagOccurrence::kMaxRids; ++i) {
    const auto& mark = o.rids[i];
    // Only marks of exactly 16 lowercase hex digits go out; others are skipped without ending the
    // loop.
    if (!uploadMatches(mark.rid, 16, 16, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) continue;
    rids.push_back({{"rid", mark.rid}, {"age_s", std::clamp<std::int64_t>(secondsBetween(mark.at, now), 0, kUploadMaxAgeS)}});
  }
  meta["rids"] = std::move(rids);
  meta["display_code"] = o.code;
  if (o.stage && isSnakeIdentifier(*o.stage)) meta["stage"] = *o.stage;
  if (o.reason && isSnakeIdentifier(*o.reason)) meta["reason"] = *o.reason;
  meta["merged_count"] = std::clamp(o.merged, 1, 100000);
  auto version = [&](const char* key) -> std::optional<std::string> {
    const auto it = pack.versions.find(key);
    if (it == pack.versions.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (const auto platform = version("platform"); platform && isUploadOption(*platform, kUploadPlatforms)) meta["platform"] = *platform;
  if (const auto v = version("app_version"); v && isVersion(*v)) meta["app_version"] = *v;
  if (const auto v = version("build"); v && uploadMatches(*v, 1, 9, [](char c) { return c >= '0' && c <= '9'; }))
    meta["build"] = *v;
  if (const auto v = version("core_version"); v && isVersion(*v)) meta["core_version"] = *v;
  if (const auto os = sanitizeOsVersion(version("os_version"));
      os && uploadMatches(*os, 1, 48, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '_' ||
               c == ' ' || c == '-';
      }))
    meta["os_version"] = *os;
  // Unlike the optional fields, the network is always present, with "other" for an unlisted name.
  meta["network"] = isUploadOption(pack.network, kOfferNetworks) ? pack.network : std::string("other");
  meta["queued_s"] = std::clamp<std::int64_t>(secondsBetween(q.created, now), 0, kUploadMaxAgeS);
  if (o.crashId) meta["crash_id"] = *o.crashId;
  const std::size_t bytes = pack.gz.size();
  return json{{"step", "offer"},
              {"pack_id", pack.packId},
              {"pack_bytes", bytes},
              {"pack_sha256", pack.sha256},
              {"chunks", (bytes + kChunkBytes - 1) / kChunkBytes},
              {"meta", std::move(meta)}};
}

// Sends one request and, if the signed-in action is refused as signed out, repeats it once with
// the preauth action. The action is a reference, so the switch also holds for the later chunks of
// the exchange. The params are passed as a copy because the second attempt needs them again.
QCoro::Task<json> DiagUpload::send(std::string& action, json params) {
  bool fallback = false;
  json answer;
  try {
    answer = co_await env_.transport(action, params);
  } catch (const EncryptedHttpException& e) {
    const bool signedOutAnswer =
        (e.code() == 2001 && !e.isBusinessError()) || (e.code() == 2002 && e.isBusinessError());
    if (action != "client.diag.upload" || !signedOutAnswer) throw;
    fallback = true;
  }
  // The repeat happens out here because a co_await is not allowed inside a catch handler.
  if (fallback) {
    action = "client.diag.upload_preauth";
    answer = co_await env_.transport(action, params);
  }
  const auto decision = answer.is_object() ? answer.find("decision") : answer.end();
  if (!answer.is_object() || decision == answer.end() || !decision->is_string() ||
      !isUploadOption(decision->get<std::string>(), kDecisions))
    throw FormatException("diagnostic upload answer without a known decision");
  co_return answer;
}

// Runs one exchange: an offer, then the chunks the answers ask for. A deadline means there is no
// quota left, so the offer is made but no chunk is sent.
QCoro::Task<DiagUploadOutcome> DiagUpload::uploadPack(std::string packId, json quota,
                                                      std::optional<system_clock::time_point> deadline) {
  QueuedDiagPack* q = find(packId);
  if (!q) co_return DiagUploadOutcome::idle;
  bool signedIn = false;
  try {
    signedIn = env_.signedIn && co_await env_.signedIn();
  } catch (...) {
    signedIn = false;
  }
  std::string action = signedIn ? "client.diag.upload" : "client.diag.upload_preauth";
  // Looked up again because the sign-in test may have waited, and the pack may have moved or gone
  // meanwhile.
  q = find(packId);
  if (!q) co_return DiagUploadOutcome::idle;
  q->inFlight = true;
  // Finds the pack by id at the end and keeps no pointer, since the entry may have been removed or
  // moved during the exchange.
  struct ClearInFlight {
    DiagUpload* self;
    std::string id;
    ~ClearInFlight() {
      if (auto* pack = self->find(id)) pack->inFlight = false;
    }
  } clearInFlight{this, packId};
  // Noted at the start and whatever the outcome, so queuePack holds back a new pack with the same
  // key for the rest of the window.
  recentKeys_[q->mergeKey()] = clock_.now();

  std::exception_ptr error;
  try {
    json offer = offerParams(*q, clock_.now());
    json answer = co_await send(action, std::move(offer));
    if (!(q = find(packId))) co_return DiagUploadOutcome::dropped;
    // From here on queuePack no longer merges into this pack, and runQueue does not offer it again
    // while the quota is spent.
    q->registered = true;
    applyPolicy(answer);
    int sent = 0;
    while (sent < kMaxChunksPerExchange) {
      const DiagExchangeStep step = readDiagAnswer(answer, q->pack.gz.size());
      if (step.kind == DiagExchangeStep::Kind::done) {
        failureStreak_ = 0;
        co_await removePack(packId);
        // A pack counts towards the daily number only if this exchange sent data; one the server
        // already had costs nothing.
        if (sent > 0) {
          quota["packs"] = quota["packs"].get<std::int64_t>() + 1;
          co_await quotaStore_.write(quota);
        }
        co_return DiagUploadOutcome::uploaded;
      }
      if (step.kind == DiagExchangeStep::Kind::drop) {
        co_await removePack(packId);
        co_return DiagUploadOutcome::dropped;
      }
      if (step.kind == DiagExchangeStep::Kind::defer) {
        deferPack(*q, step.retryAfter);
        co_await persistPack(packId);
        co_return DiagUploadOutcome::deferred;
      }
      if (step.kind != DiagExchangeStep::Kind::upload) break;
      if (deadline) {
        q->notBefore = *deadline;
        co_await persistPack(packId);
        co_return DiagUploadOutcome::deferred;
      }
      // The count belongs to the pack and goes on across exchanges while it is queued: three
      // resends are served, the fourth drops it.
      if (step.resend && ++q->resends > 3) {
        co_await removePack(packId);
        co_return DiagUploadOutcome::dropped;
      }
      if (!step.chunk) break;
      // A copy, so that its size can still be counted after the wait, when q may no longer be
      // valid.
      const std::string chunk = q->pack.gz.substr(step.chunk->offset, step.chunk->length);
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(chunk.data());
      json params{{"step", "chunk"},
                  {"pack_id", packId},
                  {"seq", step.chunk->seq},
                  {"chunk_sha256", sha256Hex(chunk)},
                  {"data", base64Encode(std::span(bytes, chunk.size()))}};
      answer = co_await send(action, std::move(params));
      failureStreak_ = 0;
      // Counted before the lookup, so bytes that were sent are charged even if the pack has left
      // the queue meanwhile.
      quota["bytes"] = quota["bytes"].get<std::int64_t>() + static_cast<std::int64_t>(chunk.size());
      co_await quotaStore_.write(quota);
      if (!(q = find(packId))) co_return DiagUploadOutcome::dropped;
      applyPolicy(answer);
      ++sent;
    }
    // Reached after the chunk limit, an unknown step or a next_seq without a chunk. The pack waits
    // about ten minutes, and the next offer's answer names the chunk to go on with.
    deferPack(*q, json());
    co_await persistPack(packId);
    co_return DiagUploadOutcome::deferred;
  } catch (...) {
    // Only kept here: failed has to be awaited, which a catch handler does not allow.
    error = std::current_exception();
  }
  co_return co_await failed(packId, error);
}

// Rethrows the error to sort it by type into one of four rules, then applies the rule to the pack.
// Errors not named here follow the growing delay of the streak rule.
QCoro::Task<DiagUploadOutcome> DiagUpload::failed(std::string packId, std::exception_ptr error) {
  enum class Rule { unsupported, wait, bad, streak };
  Rule rule = Rule::streak;
  std::chrono::seconds wait{0};
  try {
    std::rethrow_exception(error);
  } catch (const ProviderV3ContractIncompatibility&) {
    rule = Rule::unsupported;
  } catch (const ArgumentError&) {
    rule = Rule::unsupported;
  } catch (const EncryptedHttpException& e) {
    const auto status = e.httpStatus();
    if (status == 404) {
      rule = Rule::unsupported;
    } else if (status == 429 || status == 503) {
      std::optional<int> after;
      if (env_.retryAfter && e.retryAfterHeader()) after = env_.retryAfter(*e.retryAfterHeader());
      rule = Rule::wait;
      // At least a minute, whatever the header says: 20 becomes 60, 300 stays 300, and no readable
      // header gives 60.
      wait = std::chrono::seconds(std::max(60, after.value_or(0)));
    } else if (e.code() == 4001 && e.isBusinessError()) {
      rule = Rule::bad;
    } else if (e.code() == 1001 && !e.isBusinessError()) {
      rule = Rule::wait;
      wait = 1h;
    }
  } catch (const FormatException&) {
    rule = Rule::bad;
  } catch (...) {
    rule = Rule::streak;
  }
  appLog("[DiagUpload] exchange failed: " + errorText(error));
  // The pack is left as it is, since runQueue answers this outcome with a 24-hour hold on the
  // whole queue.
  if (rule == Rule::unsupported) co_return DiagUploadOutcome::unsupported;
  QueuedDiagPack* q = find(packId);
  if (!q) co_return DiagUploadOutcome::kept;
  const auto now = clock_.now();
  if (rule == Rule::bad) {
    // The first two bad requests each cost a day's wait; the third removes the pack.
    if (++q->badRequests > 2) {
      co_await removePack(packId);
      co_return DiagUploadOutcome::dropped;
    }
    q->notBefore = now + 24h;
  } else if (rule == Rule::wait) {
    q->notBefore = now + wait;
  } else {
    // The streak is shared by all packs and returns to 0 after a chunk or a finished pack. Delays
    // run 60, 120, 240 and so on to 1920 s; the seventh step would be 3840 and is cut to 3600. The
    // cap of 7 also keeps the shift small.
    failureStreak_ = std::min(failureStreak_ + 1, 7);
    q->notBefore = now + std::chrono::seconds(std::min(60 << (failureStreak_ - 1), 3600));
  }
  co_await persistPack(packId);
  co_return DiagUploadOutcome::kept;
}

}  // namespace kq
