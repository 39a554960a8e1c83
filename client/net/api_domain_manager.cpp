/*
 * Probes the listed API base URLs and settles on one current domain, which selection keeps while
 * it is listed, healthy and measured. Start-up has a fixed order: cache, merge, stored sticky
 * domain, probes, selection, save, timer. Later list updates and timer ticks queue on chain_,
 * while initialize runs outside it. The coroutines suspend on storage and HTTP, so a node is
 * remembered by its domain and looked up again afterwards, not held by pointer. Storage and probe
 * failures end in a log line instead of reaching the caller.
 */
#include "client/net/api_domain_manager.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <set>

#include <nlohmann/json.hpp>

#include "client/foundation/async/detached.h"
#include "client/foundation/async/timeout.h"
#include "client/foundation/async/when_all.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/text/strings.h"
#include "client/net/local_iso_time.h"
#include "client/net/rhttp_client.h"
#include "client/secure_storage/secure_storage.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
using Time = ApiDomainNode::Time;

void log(const std::string& line) { appLog("[ApiDomainManager] " + line); }

// An unset time is written as null, which timeMember reads back as unset.
json timeJson(const std::optional<Time>& time) { return time ? json(formatLocalIsoTime(*time)) : json(nullptr); }

// The keys must match those nodeFromJson looks up, since a key it misses silently becomes a
// default. The ordered json type writes them in this order.
json nodeJson(const ApiDomainNode& node) {
  return {{"domain", node.domain},
          {"latency", node.latency},
          {"is_healthy", node.isHealthy},
          {"fail_count", node.failCount},
          {"last_check", timeJson(node.lastCheck)},
          {"last_success", timeJson(node.lastSuccess)},
          {"next_eligible_probe_at", timeJson(node.nextEligibleProbeAt)},
          {"consecutive_probe_failures", node.consecutiveProbeFailures}};
}

// A missing key gives the default, so a cache without that field still loads. A key with the wrong
// type throws, null included, and a number such as 1.0 does not pass as an integer.
template <typename T>
T member(const json& object, const char* key, T absent) {
  const auto it = object.find(key);
  if (it == object.end()) return absent;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) throw FormatException(std::string("\"") + key + "\" is not a boolean");
  } else {
    if (!it->is_number_integer()) throw FormatException(std::string("\"") + key + "\" is not an integer");
  }
  return it->get<T>();
}

// Missing and null both mean unset. A value that is not a string takes the same path as text that
// fails to parse, and both throw.
std::optional<Time> timeMember(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  const auto time = it->is_string() ? parseIsoTime(it->get<std::string>()) : std::nullopt;
  if (!time) throw FormatException(std::string("\"") + key + "\" is not an ISO-8601 time");
  return time;
}

// Only the domain is required; the other fields fall back to the values of a node that was never
// probed. The domain is taken as stored, so the merge that follows keeps it only if it equals a
// normalised given one.
ApiDomainNode nodeFromJson(const json& object) {
  if (!object.is_object()) throw FormatException("cached node is not an object");
  const auto domain = object.find("domain");
  if (domain == object.end() || !domain->is_string()) throw FormatException("\"domain\" is not a text");
  ApiDomainNode node;
  node.domain = domain->get<std::string>();
  node.latency = member<std::int64_t>(object, "latency", -1);
  node.isHealthy = member<bool>(object, "is_healthy", true);
  node.failCount = member<int>(object, "fail_count", 0);
  node.lastCheck = timeMember(object, "last_check");
  node.lastSuccess = timeMember(object, "last_success");
  node.consecutiveProbeFailures = member<int>(object, "consecutive_probe_failures", 0);
  node.nextEligibleProbeAt = timeMember(object, "next_eligible_probe_at");
  return node;
}

std::int64_t wholeSeconds(std::chrono::microseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

ApiDomainManager::ApiDomainManager(SecureStorage& store, RhttpClient& http, Clock& clock,
                                   AppLifecycleSource& lifecycle, UnitRandom random)
    : store_(store), http_(http), clock_(clock), lifecycle_(lifecycle), random_(std::move(random)) {
  if (!random_) {
    // The shared pointer lets the lambda's const call operator advance the generator, and copies
    // of the function continue one sequence instead of repeating it.
    random_ = [generator = std::make_shared<std::mt19937_64>(std::random_device{}())] {
      return std::uniform_real_distribution<double>(0.0, 1.0)(*generator);
    };
  }
}

std::optional<std::string> ApiDomainManager::currentDomain() const { return current_; }

// The pointer is good only until nodes_ next grows or shrinks, so callers must not hold it across
// a co_await.
ApiDomainNode* ApiDomainManager::find(const std::string& domain) {
  const auto it = std::find_if(nodes_.begin(), nodes_.end(), [&](const auto& n) { return n.domain == domain; });
  return it == nodes_.end() ? nullptr : &*it;
}

std::string ApiDomainManager::normalizeApiBaseUrl(std::string_view text) {
  std::string url = trimmed(text);
  if (!url.starts_with("http://") && !url.starts_with("https://")) url = "https://" + url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::chrono::seconds ApiDomainManager::backoffCeiling(int consecutiveFailures) {
  if (consecutiveFailures < 1) return std::chrono::seconds(0);
  // The shift is capped at 16 so that a long run of failures cannot overflow. Seven failures give
  // 60 << 6 = 3840 s; eight give 7680 s, which the next line cuts to 7200 s.
  const std::int64_t ceiling = std::int64_t(60) << std::min(consecutiveFailures - 1, 16);
  return std::min(std::chrono::seconds(ceiling), kMaxBackoff);
}

std::chrono::microseconds ApiDomainManager::fullJitter(std::chrono::microseconds ceiling) {
  const std::int64_t d = ceiling.count();
  if (d <= 0) return std::chrono::microseconds(0);
  const double r = random_();
  // Scaling by d + 1 before the floor makes the ceiling itself reachable: with d = 1, a draw of
  // 0.49 gives 0 and 0.5 gives 1. The min keeps the result in range if the product rounds up to d
  // + 1.
  return std::chrono::microseconds(std::min(d, static_cast<std::int64_t>(std::floor(r * double(d + 1)))));
}

// Nodes that stay keep their place and their probe results, and new ones go to the end, so {a}
// merged with {c, a} becomes {a, c}. A repeated domain finds the node just added and is not added
// twice.
void ApiDomainManager::mergeDomains(const std::vector<std::string>& domains) {
  std::set<std::string> given;
  for (const auto& raw : domains) {
    std::string domain = normalizeApiBaseUrl(raw);
    given.insert(domain);
    if (find(domain)) continue;
    nodes_.push_back(ApiDomainNode{.domain = std::move(domain)});
    changes_.bump();
  }
  std::erase_if(nodes_, [&](const auto& n) { return !given.count(n.domain); });
}

QCoro::Task<void> ApiDomainManager::initialize(std::vector<std::string> domains) {
  if (domains.empty()) {
    log("No API domains provided, skipping initialization");
    co_return;
  }
  // The cache comes before the merge so that known domains keep their history and the merge can
  // drop those no longer given. The sticky domain comes after it, so only a listed domain can be
  // restored.
  co_await loadCachedNodes();
  mergeDomains(domains);
  co_await restoreSticky();
  co_await probePass(false);
  selectCurrent();
  co_await save();
  startPeriodicTimer();
  // The flag is set only once registration succeeds: a repeated initialize does not register
  // twice, and after a failure the next one tries again. Probing goes on without an observer.
  if (!observerRegistered_) {
    try {
      lifecycle_.registerObserver(*this);
      observerRegistered_ = true;
    } catch (...) {
      log("Lifecycle observer registration skipped: " + errorText(std::current_exception()));
    }
  }
  log("Initialized with " + std::to_string(nodes_.size()) + " domains, sticky: " + current_.value_or("null"));
}

QCoro::Task<void> ApiDomainManager::updateDomains(std::vector<std::string> domains) {
  if (domains.empty()) co_return;
  // The closure owns the list because the queue may run it after the caller's arguments are gone.
  auto merge = [this, domains = std::move(domains)]() -> QCoro::Task<void> {
    std::set<std::string> before;
    for (const auto& n : nodes_) before.insert(n.domain);
    // mergeDomains bumps for additions only. An unchanged counter together with a changed set
    // therefore means a pure removal, which gets its one bump below.
    const std::int64_t counter = changes_.value();
    mergeDomains(domains);
    std::set<std::string> after;
    for (const auto& n : nodes_) after.insert(n.domain);
    // Removals alone are signalled too.
    if (after != before && changes_.value() == counter) changes_.bump();
    // Reselecting before the save keeps a removed domain from being stored as the sticky one.
    if (current_ && !find(*current_)) {
      current_.reset();
      selectCurrent();
    }
    co_await save();
    log("Updated domains: " + std::to_string(nodes_.size()) + " total");
  };
  co_await chain_.enqueue(std::move(merge));
}

QCoro::Task<void> ApiDomainManager::loadCachedNodes() {
  try {
    const std::optional<std::string> text = co_await store_.read(kNodesKey);
    if (!text || text->empty()) co_return;
    const json cached = json::parse(*text);
    if (!cached.is_array()) throw FormatException("cached nodes are not a list");
    for (const auto& element : cached) {
      ApiDomainNode node = nodeFromJson(element);
      // A domain already listed wins over the cached entry, so a second initialize keeps the
      // fresher values in memory and duplicates in the cache collapse to the first. Loading does
      // not bump the counter. Elements read before a bad one stay.
      if (!find(node.domain)) nodes_.push_back(std::move(node));
    }
    log("Loaded " + std::to_string(nodes_.size()) + " cached API domain nodes");
  } catch (...) {
    log("Failed to load cached nodes: " + errorText(std::current_exception()));
  }
}

QCoro::Task<void> ApiDomainManager::restoreSticky() {
  try {
    const std::optional<std::string> sticky = co_await store_.read(kStickyKey);
    if (sticky && !sticky->empty() && find(*sticky)) {
      current_ = *sticky;
      log("Restored sticky domain: " + *sticky);
    }
  } catch (...) {
    log("Failed to restore sticky domain: " + errorText(std::current_exception()));
  }
}

// The start-up pass ignores both waiting rules; a periodic pass needs the back-off to be over and
// 300 s since the last check. Both comparisons are strict, so a node is eligible at the exact
// moment either limit is reached.
QCoro::Task<void> ApiDomainManager::probePass(bool periodic) {
  if (nodes_.empty()) co_return;
  const Time now = clock_.now();
  std::vector<std::string> eligible;
  for (const auto& node : nodes_) {
    const bool backedOff = node.nextEligibleProbeAt && now < *node.nextEligibleProbeAt;
    const bool recent = node.lastCheck && now - *node.lastCheck < kMinProbeInterval;
    if (!periodic || (!backedOff && !recent)) eligible.push_back(node.domain);
  }
  const std::size_t total = nodes_.size();
  const std::size_t skipped = total - eligible.size();
  if (eligible.empty()) {
    log("Periodic probe: all " + std::to_string(total) + " nodes inside backoff/min-interval, skipping");
    co_return;
  }
  std::string line = "Testing " + std::to_string(eligible.size()) + "/" + std::to_string(total) + " API domains";
  if (skipped > 0) line += " (skipped " + std::to_string(skipped) + " under backoff/min-interval)";
  log(line);
  std::vector<QCoro::Task<void>> probes;
  // Each probe starts as its task is created, so the requests overlap and the pass lasts about as
  // long as the slowest one.
  for (auto& domain : eligible) probes.push_back(probe(std::move(domain)));
  co_await whenAll(std::move(probes));
}

QCoro::Task<void> ApiDomainManager::probe(std::string domain) {
  // Latency is taken from the monotonic clock, so a change of the wall clock cannot distort it.
  const auto started = clock_.monotonicNow();
  std::string reason;
  try {
    const HttpHeaders headers{{"Accept", "text/html,application/json"}};
    auto request = withTimeout(http_.get(domain + "/", headers), kProbeTimeout, clock_);
    const HttpResponseData response = co_await std::move(request);
    // Any status below 500 shows that the server answers, so a 404 on the root path still counts
    // as healthy.
    if (response.status < 500) {
      // Written as each probe completes; the node may have left the list meanwhile.
      ApiDomainNode* node = find(domain);
      if (!node) co_return;
      node->latency =
          std::chrono::duration_cast<std::chrono::milliseconds>(clock_.monotonicNow() - started).count();
      node->isHealthy = true;
      node->failCount = 0;
      node->lastCheck = clock_.now();
      node->consecutiveProbeFailures = 0;
      node->nextEligibleProbeAt.reset();
      log("  " + domain + " -> " + std::to_string(node->latency) + "ms (OK)");
      co_return;
    }
    reason = "HTTP " + std::to_string(response.status);
  } catch (...) {
    reason = errorText(std::current_exception());
  }
  recordFailure(domain, reason);
}

// One failure is enough to mark the node unhealthy. failCount is set, not counted up;
// consecutiveProbeFailures is what drives the back-off, and a successful probe resets both. The
// second failure in a row has a 120 s ceiling, so a draw of 0.5 delays the next probe by 60 s.
void ApiDomainManager::recordFailure(const std::string& domain, const std::string& reason) {
  ApiDomainNode* node = find(domain);
  if (!node) return;
  const Time now = clock_.now();
  node->failCount = 3;
  node->isHealthy = false;
  node->latency = -1;
  node->lastCheck = now;
  const int n = ++node->consecutiveProbeFailures;
  const std::chrono::seconds ceiling = backoffCeiling(n);
  const std::chrono::microseconds delay = fullJitter(ceiling);
  node->nextEligibleProbeAt = now + delay;
  log("  " + domain + " -> FAIL (" + reason + "); next probe eligible in " + std::to_string(wholeSeconds(delay)) +
      "s (full-jitter ceiling=" + std::to_string(ceiling.count()) + "s, consecutive=" + std::to_string(n) + ")");
}

// A faster rival does not displace a healthy current domain, which avoids switching on small
// latency differences. Otherwise the lowest positive latency wins, and the earlier node on a tie.
// New nodes start healthy with latency -1, so the test for a positive value keeps unprobed ones
// out.
void ApiDomainManager::selectCurrent() {
  if (const ApiDomainNode* current = current_ ? find(*current_) : nullptr;
      current && current->isHealthy && current->latency > 0) {
    log("Keeping sticky domain: " + current->domain + " (" + std::to_string(current->latency) + "ms)");
    return;
  }
  const ApiDomainNode* best = nullptr;
  for (const auto& node : nodes_) {
    if (node.isHealthy && node.latency > 0 && (!best || node.latency < best->latency)) best = &node;
  }
  if (best) {
    current_ = best->domain;
    log("Selected best domain: " + best->domain + " (" + std::to_string(best->latency) + "ms)");
  } else if (!nodes_.empty()) {
    // With no measured healthy node the first listed one is used, so current_ is empty only when
    // the list is.
    current_ = nodes_.front().domain;
    log("No healthy domains, falling back to first: " + nodes_.front().domain);
  } else {
    current_.reset();
    log("No domains available");
  }
}

QCoro::Task<void> ApiDomainManager::save() {
  try {
    json all = json::array();
    for (const auto& node : nodes_) all.push_back(nodeJson(node));
    // Copied before the first write suspends, so both keys describe the same moment even if the
    // state changes meanwhile. Without a current domain the stored sticky value is left as it is.
    const std::optional<std::string> sticky = current_;
    co_await store_.write(kNodesKey, all.dump());
    if (sticky) co_await store_.write(kStickyKey, *sticky);
  } catch (...) {
    log("Failed to save state: " + errorText(std::current_exception()));
  }
}

void ApiDomainManager::startPeriodicTimer() {
  // Both timers are cancelled first, or a repeated initialize would leave two tick series running.
  firstTick_.cancel();
  periodic_.cancel();
  // The first tick falls at a random point within ten minutes, which spreads clients that start
  // together; a draw of 0.5 gives 300000 ms. Later ticks keep the fixed interval from there.
  const auto first = std::chrono::duration_cast<std::chrono::milliseconds>(fullJitter(kProbeInterval));
  firstTick_ = clock_.singleShot(first, [this] {
    tick();
    periodic_ = clock_.periodic(kProbeInterval, [this] { tick(); });
  });
}

void ApiDomainManager::tick() {
  // The timer keeps running while paused and its ticks end here, so after a resume the next probe
  // waits for the next regular tick.
  if (!probingActive_) return;
  auto pass = [this] { return periodicPass(); };
  spawnDetached(chain_.enqueue(std::move(pass)), "ApiDomainManager periodic probe");
}

QCoro::Task<void> ApiDomainManager::periodicPass() {
  co_await probePass(true);
  selectCurrent();
  co_await save();
}

void ApiDomainManager::onAppLifecycleChanged(AppLifecycleState state) {
  // Only the resumed state counts as active. A move between two other states changes nothing and
  // logs nothing.
  const bool active = state == AppLifecycleState::resumed;
  if (active == probingActive_) return;
  probingActive_ = active;
  log("App lifecycle " + std::string(enumName(state)) + " \xE2\x86\x92 periodic probe " +
      (active ? "resumed" : "paused"));
}

}  // namespace kq
