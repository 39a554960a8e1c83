/*
 * Keeps a capped list of middleware nodes, measures their latency, chooses the one requests go to
 * and caches the list for one airport. Initialisation loads the cache and adds the legacy
 * endpoint; health checks and timers start afterwards. A request takes an epoch from
 * bindRequestAirport and hands it back with its outcome, so that results from before a change of
 * node or session can be told apart. The list can change whenever a coroutine is suspended, so
 * nodes are looked up again by URL after a wait.
 */
#include "client/net/middleware_manager.h"

#include <algorithm>
#include <set>

#include <QtCore/QString>
#include <QtCore/QUrl>

#include "client/foundation/async/detached.h"
#include "client/foundation/async/shared_task.h"
#include "client/foundation/async/timeout.h"
#include "client/foundation/async/ui_dispatch.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/text/text_units.h"
#include "client/net/api_domain_manager.h"
#include "client/net/local_iso_time.h"
#include "client/net/rhttp_client.h"
#include "client/secure_storage/secure_storage.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
using Time = MiddlewareNode::Time;

constexpr std::size_t kLoggedUrlLimit = 120;

void middlewareLog(const std::string& line) { appLog("[MiddlewareManager] " + line); }

// Rejected URLs come from the panel or the cache and may be of any length.
std::string cut(std::string_view url) {
  return utf16Length(url) > kLoggedUrlLimit ? truncateUtf16(url, kLoggedUrlLimit) + "..." : std::string(url);
}

std::string normalizeNodeUrl(std::string_view url) {
  std::string text = trimmed(url);
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// lastSuccess is not written, so a node loaded from the cache counts as unproven until a request
// succeeds through it.
json middlewareNodeJson(const MiddlewareNode& node) {
  return {{"url", node.url},
          {"latency", node.latency},
          {"last_check", node.lastCheck ? json(formatLocalIsoTime(*node.lastCheck)) : json(nullptr)},
          {"is_healthy", node.isHealthy},
          {"fail_count", node.failCount}};
}

// The cached row's metadata; none when a field has the wrong type or a time does not parse.
std::optional<MiddlewareNode> nodeFromRow(const json& row, std::string url) {
  // A missing field keeps its default, and a null last_check is valid because middlewareNodeJson
  // writes one for a node never checked.
  MiddlewareNode node{.url = std::move(url)};
  if (const auto it = row.find("latency"); it != row.end()) {
    if (!it->is_number_integer()) return std::nullopt;
    node.latency = it->get<std::int64_t>();
  }
  if (const auto it = row.find("last_check"); it != row.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    node.lastCheck = parseIsoTime(it->get<std::string>());
    if (!node.lastCheck) return std::nullopt;
  }
  if (const auto it = row.find("is_healthy"); it != row.end()) {
    if (!it->is_boolean()) return std::nullopt;
    node.isHealthy = it->get<bool>();
  }
  if (const auto it = row.find("fail_count"); it != row.end()) {
    if (!it->is_number_integer()) return std::nullopt;
    node.failCount = it->get<int>();
  }
  return node;
}

std::string versionText(const json& version) {
  return version.is_string() ? version.get<std::string>() : version.dump();
}

}  // namespace

// The caller's test comes first: if it claims a non-200 answer, even a 503, that answer is final.
// Otherwise 408 and 500 to 599 may be retried, while a 404 may not.
bool isRetryableMiddlewareStatus(const std::string& body, const MiddlewareStatusTest& callerTest, int status) {
  if (callerTest && status != 200 && callerTest(status, body)) return false;
  return status == 408 || (status >= 500 && status <= 599);
}

// One latency check's health checks; the selection may come before all of them finished.
struct MiddlewareManager::LatencyRound {
  std::size_t total = 0;
  std::size_t finished = 0;
  // Only goes up within a round, so reaching two is enough to end the wait.
  std::size_t healthy = 0;
  bool selected = false;  // the selection ran while checks were still in flight
  Completer<void> ready;
};

MiddlewareManager::MiddlewareManager(Parts parts, Options options)
    : store_(parts.store),
      http_(parts.http),
      clock_(parts.clock),
      domains_(parts.domains),
      options_(std::move(options)),
      initGuard_([this] { return runInitialize(); }, [](const bool& done) { return done; }) {}

// The pointer goes into nodes_ and is invalid once a node is added or removed, so it must not be
// kept across addNode or a co_await.
MiddlewareNode* MiddlewareManager::find(const std::string& url) {
  const auto it = std::find_if(nodes_.begin(), nodes_.end(), [&](const auto& n) { return n.url == url; });
  return it == nodes_.end() ? nullptr : &*it;
}

std::optional<std::string> MiddlewareManager::validateUrl(std::string_view url) {
  std::string normalized = normalizeNodeUrl(url);
  if (normalized.empty()) return std::nullopt;
  const QUrl uri(QString::fromStdString(normalized), QUrl::StrictMode);
  if (!uri.isValid()) return std::nullopt;
  const std::string scheme = toLowerAscii(uri.scheme().toStdString());
  if (scheme != "http" && scheme != "https") return std::nullopt;
  if (uri.host().isEmpty() || !uri.userInfo().isEmpty() || uri.hasQuery() || uri.hasFragment()) return std::nullopt;
  return normalized;
}

void MiddlewareManager::addNode(std::string_view url) {
  const std::optional<std::string> valid = validateUrl(url);
  if (!valid) {
    middlewareLog("Rejected malformed middleware URL: " + cut(url));
    return;
  }
  // Comes before the cap check, so adding a known URL never evicts another node, and the known
  // node keeps its record.
  if (find(*valid)) return;
  if (nodes_.size() >= kMaxNodes) {
    evictForCap();
    // Eviction removes nothing when each node is healthy, selected or bound to the session; the
    // new URL is then refused.
    if (nodes_.size() >= kMaxNodes) {
      middlewareLog("Middleware node list at cap (" + std::to_string(kMaxNodes) + "), refusing " + *valid);
      return;
    }
  }
  nodes_.push_back(MiddlewareNode{.url = *valid});
  middlewareLog("Added middleware node: " + *valid);
  // Also covers an eviction above, since that is followed by this addition. persist compares the
  // counter to see whether the list changed during its write.
  changes_.bump();
}

// Drops the unhealthy node with the most failures, sparing the selected and the affinity node.
// Among equals the earliest goes: with counts 3, 5, 5 it is the first 5.
void MiddlewareManager::evictForCap() {
  auto victim = nodes_.end();
  for (auto it = nodes_.begin(); it != nodes_.end(); ++it) {
    if (it->isHealthy || it->url == selected_ || it->url == affinityUrl_) continue;
    if (victim == nodes_.end() || it->failCount > victim->failCount) victim = it;
  }
  if (victim == nodes_.end()) return;
  // Copied because erasing the node destroys the string the log line needs.
  const std::string url = victim->url;
  nodes_.erase(victim);
  middlewareLog("Evicted unhealthy middleware node to stay under cap: " + url);
}

// Adds an unknown URL before marking it. Returns null when the URL is empty, malformed or refused
// at the cap.
const MiddlewareNode* MiddlewareManager::markSuccess(std::string_view url) {
  const std::string normalized = normalizeNodeUrl(url);
  if (normalized.empty()) return nullptr;
  MiddlewareNode* node = find(normalized);
  if (!node) {
    addNode(normalized);
    node = find(normalized);
  }
  if (!node) return nullptr;
  node->failCount = 0;
  node->isHealthy = true;
  // Set only here, for real requests; a passed health check sets lastCheck instead.
  // periodicCheckDue relies on the difference.
  node->lastSuccess = clock_.now();
  return node;
}

// Below the threshold a node keeps its health and latency and can still be selected. From the
// threshold on, latency -1 marks the old measurement as void.
void MiddlewareManager::recordFailure(MiddlewareNode& node) {
  ++node.failCount;
  node.lastCheck = clock_.now();
  if (node.failCount >= kUnhealthyAfterFailures) {
    node.isHealthy = false;
    node.latency = -1;
  }
}

// Measures one node and stores the outcome in its record. The URL is taken by value because the
// coroutine can outlive the caller's string.
QCoro::Task<void> MiddlewareManager::healthCheck(std::string url) {
  if (!panel_) {
    // The health endpoint wants the airport; without it the node's record is left as it is.
    middlewareLog("Node " + url + " check skipped: airport id not available");
    co_return;
  }
  const HttpHeaders headers{{"X-Airport-ID", panel_->runtimeAirportId()}};
  // The monotonic clock keeps a change of the wall clock out of the latency.
  const auto started = clock_.monotonicNow();
  std::exception_ptr failure;
  try {
    HttpResponseData response;
    try {
      auto request = withTimeout(http_.get(url + "/api/v2/health", headers), kHealthTimeout, clock_);
      response = co_await std::move(request);
    } catch (const TimeoutException&) {
      // Thrown again with its own text for the log; the outer handler then counts it like any
      // other failure.
      throw TimeoutException(kHealthTimeout, "Health check timeout");
    }
    // The node may have been evicted or the list cleared during the request; a result for a node
    // that is gone is dropped.
    MiddlewareNode* node = find(url);
    if (!node) co_return;
    if (response.status != 200) {
      recordFailure(*node);
      co_return;
    }
    node->latency = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.monotonicNow() - started).count();
    node->isHealthy = true;
    node->failCount = 0;
    node->lastCheck = clock_.now();
    middlewareLog("Node " + url + " latency: " + std::to_string(node->latency) + "ms");
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  if (MiddlewareNode* node = find(url)) recordFailure(*node);
  middlewareLog("Node " + url + " check failed: " + errorText(failure));
}

// A round is spared only while the selected node is healthy, has no failures and served a request
// within kValidatedFreshness. With no node selected, nothing matches and the check is due.
bool MiddlewareManager::periodicCheckDue() const {
  const auto it = std::find_if(nodes_.begin(), nodes_.end(), [&](const auto& n) { return n.url == selected_; });
  if (it == nodes_.end() || !it->isHealthy || it->failCount > 0 || !it->lastSuccess) return true;
  const auto age = clock_.now() - *it->lastSuccess;
  // A negative age means the wall clock was set back, so the old success proves nothing.
  return age < Time::duration::zero() || age >= kValidatedFreshness;
}

// Starts one check per node, waits until all have finished or two healthy nodes are counted, then
// selects and saves. With five nodes and two quick answers, the choice is made while three checks
// are still running.
QCoro::Task<void> MiddlewareManager::checkLatencies(bool periodic) {
  if (nodes_.empty()) co_return;
  if (periodic && !periodicCheckDue()) co_return;
  middlewareLog("Checking latencies for " + std::to_string(nodes_.size()) + " nodes...");
  const auto started = clock_.monotonicNow();
  auto round = std::make_shared<LatencyRound>();
  // Must be set before the first check starts, because a check can finish without suspending and
  // compares its count with this total.
  round->total = nodes_.size();
  // The checks start from copies, since nodes_ may change while they run.
  std::vector<std::string> urls;
  for (const auto& node : nodes_) urls.push_back(node.url);
  // The tasks are not awaited; each check keeps the round alive through its own shared_ptr.
  for (auto& url : urls) (void)runCheck(round, std::move(url));
  if (!round->ready.isCompleted()) {
    const SharedTask<void> ready = round->ready.future();
    co_await ready;
  }
  selectNode();
  const std::size_t inFlight = round->total - round->finished;
  // Set only if a check is still out, which then does the second save. Nothing suspends between
  // the count and the flag, so the last check cannot slip in between.
  if (inFlight > 0) {
    round->selected = true;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.monotonicNow() - started);
    middlewareLog("Early-select after " + std::to_string(elapsed.count()) + "ms (" + std::to_string(round->healthy) + "/" +
        std::to_string(round->total) + " healthy reported; " + std::to_string(inFlight) +
        " still in flight, will update cache when done)");
  }
  co_await persist();
}

QCoro::Task<void> MiddlewareManager::runCheck(std::shared_ptr<LatencyRound> round, std::string url) {
  co_await healthCheck(url);
  ++round->finished;
  if (const MiddlewareNode* node = find(url); node && node->isHealthy && node->latency > 0) ++round->healthy;
  // The check that ends the wait leaves saving to checkLatencies, which goes on to select and
  // persist.
  if (!round->ready.isCompleted() && (round->finished == round->total || round->healthy >= 2)) {
    round->ready.complete();
    co_return;
  }
  // The last of the checks that outlived an early selection writes what they measured.
  if (round->selected && round->finished == round->total) spawnDetached(persist(), "MiddlewareManager cache write");
}

// Keeps the affinity node while it is healthy, else takes the fastest healthy node, else the first
// in the list. `excluded` is passed over unless it is the only node there is.
void MiddlewareManager::selectNode(const std::optional<std::string>& excluded) {
  if (affinityUrl_) {
    if (const MiddlewareNode* node = find(*affinityUrl_); node && node->isHealthy) {
      selected_ = node->url;
      middlewareLog("Keeping validated middleware for session affinity: " + node->url);
      return;
    }
    // Only the URL is forgotten. The airport and session generation stay, so
    // recordValidatedSuccess can bind the same session to the next node that works.
    affinityUrl_.reset();
  }
  std::vector<const MiddlewareNode*> pool;
  for (const auto& node : nodes_) {
    if (node.url != excluded) pool.push_back(&node);
  }
  // With a single node, excluding it would leave nothing to select.
  if (pool.empty()) {
    for (const auto& node : nodes_) pool.push_back(&node);
  }
  const MiddlewareNode* best = nullptr;
  for (const MiddlewareNode* node : pool) {
    // Unmeasured and failed nodes have no positive latency and are passed over; on a tie the
    // earlier node stays.
    if (node->isHealthy && node->latency > 0 && (!best || node->latency < best->latency)) best = node;
  }
  if (best) {
    selected_ = best->url;
    middlewareLog("Selected fastest node: " + best->url + " (" + std::to_string(best->latency) + "ms)");
    return;
  }
  selected_ = pool.empty() ? std::nullopt : std::optional<std::string>(pool.front()->url);
  middlewareLog("No healthy nodes, using default: " + selected_.value_or("null"));
}

// The order matters: the cache is loaded before the legacy endpoint is added, so a cached record
// of that endpoint keeps its latency and fail count. The network start is spawned, not awaited, so
// initialisation does not wait for any health check.
QCoro::Task<bool> MiddlewareManager::runInitialize() {
  co_await store_.ensureInitialized();
  co_await loadCache();
  addNode(options_.legacyEndpoint);
  initialized_ = true;
  middlewareLog("MiddlewareManager initialized with " + std::to_string(nodes_.size()) + " nodes (network checks deferred)");
  spawnDetached(deferredNetworkStart(), "MiddlewareManager deferred network start");
  co_return true;
}

QCoro::Task<void> MiddlewareManager::initialize() { co_await initGuard_.get(); }

QCoro::Task<void> MiddlewareManager::deferredNetworkStart() {
  detail::ResumeFromEventLoop hop;  // after the initialisation's caller has moved on
  co_await hop;
  try {
    co_await checkLatencies(false);
  } catch (...) {
    middlewareLog("Deferred network init failed (non-fatal): " + errorText(std::current_exception()));
  }
  // Reached after a failed first check too, so the periodic rounds can still recover.
  startTimers();
}

// Cancels the earlier timers first, so a second call does not leave two sets running.
void MiddlewareManager::startTimers() {
  latencyTimer_.cancel();
  refreshTimer_.cancel();
  latencyTimer_ = clock_.periodic(kLatencyInterval, [this] {
    spawnDetached(checkLatencies(true), "MiddlewareManager latency check");
  });
  refreshTimer_ = clock_.periodic(kRefreshInterval, [this] {
    spawnDetached(refreshAddresses(), "MiddlewareManager address refresh");
  });
}

QCoro::Task<void> MiddlewareManager::refreshAddresses() {
  try {
    if (!panel_) throw StateError("panel actions not available");
    const std::string airport = panel_->runtimeAirportId();
    // Claims the list for this airport before the generation is read, so the number noted next
    // belongs to the list the reply is meant for.
    switchOwnerAirport(airport);
    const std::int64_t generation = airportGeneration_;
    json params{{"airport_id", airport}};
    auto asking = panel_->query("mw.addresses", std::move(params));
    const json reply = co_await std::move(asking);
    const std::string current = panel_->runtimeAirportId();
    // The airport can change during the query. The generation catches a switch from A to B and
    // back to A, where the names match again but the list has been rebuilt.
    if (airport != current || owner_ != airport || airportGeneration_ != generation) {
      middlewareLog("Discarded stale mw.addresses response for airport " + airport + " (current=" + current +
          ", owner=" + owner_.value_or("null") + ")");
      co_return;
    }
    if (reply.is_object()) {
      if (const auto addresses = reply.find("addresses"); addresses != reply.end() && addresses->is_array()) {
        for (const auto& address : *addresses) {
          // Addresses are only added: a node missing from the reply stays, and a known one keeps
          // its record.
          if (address.is_string()) addNode(address.get<std::string>());
          else middlewareLog("Ignored non-string middleware address in mw.addresses response");
        }
      }
    }
    co_await persist();
    middlewareLog("Updated addresses from middleware (v2)");
  } catch (...) {
    middlewareLog("Failed to fetch addresses from middleware: " + errorText(std::current_exception()));
  }
}

// Binds the node list to an airport; an empty or unchanged id does nothing. The first owner takes
// over the list as it is, while a later change drops the nodes, the selection and the affinity and
// starts again from the legacy endpoint.
void MiddlewareManager::switchOwnerAirport(const std::string& airportId) {
  if (airportId.empty() || owner_ == airportId) return;
  const std::optional<std::string> previous = std::exchange(owner_, airportId);
  ++airportGeneration_;
  if (!previous) return;
  middlewareLog("Airport changed " + *previous + " -> " + airportId + ", dropping " + std::to_string(nodes_.size()) +
      " middleware node(s) learned under the old airport");
  std::set<std::string> before;
  for (const auto& node : nodes_) before.insert(node.url);
  const std::int64_t counter = changes_.value();
  nodes_.clear();
  clearAffinity();
  addNode(options_.legacyEndpoint);
  std::set<std::string> after;
  for (const auto& node : nodes_) after.insert(node.url);
  // addNode has already raised the counter if the legacy endpoint went in. This covers the case
  // where it was refused and the list is now empty.
  if (after != before && changes_.value() == counter) changes_.bump();
  spawnDetached(persist(), "MiddlewareManager cache write");
}

// Forgets the selection along with the affinity. The new epoch makes the outcome of requests
// already under way stale.
void MiddlewareManager::clearAffinity() {
  affinityUrl_.reset();
  affinityAirport_.reset();
  affinityGeneration_.reset();
  selected_.reset();
  ++epoch_;
}

// Called before a request is sent; the epoch returned goes back in with reportFailure or
// recordValidatedSuccess.
std::int64_t MiddlewareManager::bindRequestAirport(const std::string& airportId) {
  switchOwnerAirport(airportId);
  // An empty id leaves the owner alone but still ends an affinity that belongs to another airport.
  if (affinityAirport_ && *affinityAirport_ != airportId) clearAffinity();
  return epoch_;
}

// Updates the node's record only; selection and affinity stay as they are.
void MiddlewareManager::reportSuccess(const std::string& url, const std::string& requestAirport) {
  if (owner_ && *owner_ != requestAirport) {
    middlewareLog("Ignored stale middleware success from airport " + requestAirport + " (current owner: " + *owner_ + ")");
    return;
  }
  markSuccess(url);
}

// Records a failed request and, if it is current, moves away from the node. Returns the epoch the
// caller should go on with: its own if the report was stale, otherwise the present one.
std::int64_t MiddlewareManager::reportFailure(const std::string& url, std::int64_t sessionGeneration,
                                              const std::string& requestAirport, std::int64_t epoch) {
  if (owner_ && *owner_ != requestAirport) {
    middlewareLog("Ignored stale middleware failure from airport " + requestAirport + " (current owner: " + *owner_ + ")");
    return epoch;
  }
  const std::string normalized = normalizeNodeUrl(url);
  if (normalized.empty()) return epoch;
  // Current means the epoch is unchanged and the request belongs to the bound session, or no
  // session is bound at all.
  const bool current =
      epoch == epoch_ && ((affinityAirport_ == requestAirport && affinityGeneration_ == sessionGeneration) ||
                          (!affinityAirport_ && !affinityGeneration_));
  const bool isAffinity = affinityUrl_ == normalized;
  const bool isSelected = selected_ == normalized;
  // A late failure must not count against the node in active use. For other nodes the failure is
  // still recorded below, though it changes no selection.
  if ((isAffinity || isSelected) && !current) {
    middlewareLog("Ignored stale middleware failure for active session: " + normalized);
    return epoch;
  }
  if (MiddlewareNode* node = find(normalized)) recordFailure(*node);
  if (!current) return epoch;
  // Must come before selectNode, which would otherwise keep the node for as long as it is still
  // marked healthy.
  if (isAffinity) affinityUrl_.reset();
  // Two requests sent in epoch 7 may fail on the same node. The first moves the selection and
  // makes it epoch 8; the second still carries 7, so it cannot move the selection again.
  if (isAffinity || isSelected) ++epoch_;
  if (isSelected) selectNode(normalized);
  return epoch_;
}

void MiddlewareManager::recordValidatedSuccess(const std::string& url, std::int64_t sessionGeneration,
                                               const std::string& requestAirport, bool carriesSession, bool signIn,
                                               std::int64_t epoch) {
  if (owner_ && *owner_ != requestAirport) {
    middlewareLog("Ignored stale validated middleware success from airport " + requestAirport + " (current owner: " +
        *owner_ + ")");
    return;
  }
  const MiddlewareNode* node = markSuccess(url);
  if (!node) return;
  const std::string nodeUrl = node->url;
  // A sign-in binds its node whatever the epoch says and replaces any earlier affinity.
  if (signIn) {
    ++epoch_;
    affinityAirport_ = requestAirport;
    affinityGeneration_ = sessionGeneration;
    affinityUrl_ = nodeUrl;
    selected_ = nodeUrl;
    middlewareLog("Established validated middleware session affinity: " + nodeUrl);
    return;
  }
  // A session restored without a sign-in binds to the first node that serves it, but only if
  // nothing is bound yet and the epoch has not moved since the request began.
  if (carriesSession && !affinityAirport_ && !affinityGeneration_ && !affinityUrl_ && epoch == epoch_) {
    affinityAirport_ = requestAirport;
    affinityGeneration_ = sessionGeneration;
    affinityUrl_ = nodeUrl;
    selected_ = nodeUrl;
    ++epoch_;
    middlewareLog("Established middleware affinity from restored session: " + nodeUrl);
    return;
  }
  // For the bound session, success on the affinity node selects it again. If a failure has cleared
  // the affinity URL, the node that answered takes over; if another node holds it, nothing moves.
  if (affinityAirport_ == requestAirport && affinityGeneration_ == sessionGeneration && epoch == epoch_) {
    if (affinityUrl_ == nodeUrl) {
      selected_ = nodeUrl;
    } else if (!affinityUrl_) {
      affinityUrl_ = nodeUrl;
      selected_ = nodeUrl;
      ++epoch_;
      middlewareLog("Moved middleware session affinity after failover: " + nodeUrl);
    }
  }
}

// The node list, its measurements and the owner stay.
void MiddlewareManager::resetSession() {
  clearAffinity();
  middlewareLog("Session reset: selected node and session affinity forgotten");
}

std::string MiddlewareManager::middlewareBaseUrl() const { return selected_.value_or(options_.legacyEndpoint); }

std::vector<std::string> MiddlewareManager::middlewareCandidates(
    ClientBootstrapTransportMode mode, const std::optional<std::string>& trustedApiOrigin) const {
  std::vector<std::string> candidates;
  std::set<std::string> seen;
  // Keeps the first occurrence, so the selected node stays in front and does not return among the
  // healthy ones.
  const auto add = [&](std::string_view url) {
    std::string entry = trimmed(url);
    if (!entry.empty() && seen.insert(entry).second) candidates.push_back(std::move(entry));
  };
  // Outside legacy mode the nodes are not used at all, and without a trusted origin the list is
  // empty.
  if (mode != ClientBootstrapTransportMode::legacy) {
    if (trustedApiOrigin) add(*trustedApiOrigin);
    return candidates;
  }
  // The order is the order of preference: selected node, other healthy nodes, unhealthy nodes,
  // then the default domains.
  add(middlewareBaseUrl());
  for (const auto& node : nodes_) {
    if (node.isHealthy) add(node.url);
  }
  for (const auto& node : nodes_) {
    if (!node.isHealthy) add(node.url);
  }
  for (const auto& url : ApiDomainManager::defaultBaseUrls(options_.legacyEndpoint, options_.furtherBaseUrls)) add(url);
  return candidates;
}

// The text stays equal for as long as none of its inputs changes. Writing it as JSON keeps a
// missing value apart from the string "null" and neighbouring fields from running together.
std::string MiddlewareManager::controlPlaneFingerprint() const {
  if (!documentChanges_) throw StateError("control plane fingerprint not available: no transport document counter");
  const std::optional<std::string> domain = domains_.currentDomain();
  const json parts = json::array({changes_.value(), selected_ ? json(*selected_) : json(nullptr),
                                  domains_.changes().value(), domain ? json(*domain) : json(nullptr),
                                  options_.legacyEndpoint, documentChanges_()});
  return parts.dump();
}

// A non-empty stored id wins; a missing, empty or unreadable one falls back to the panel. The
// result is none only when there is no panel, and the panel's own value is not checked for being
// empty.
QCoro::Task<std::optional<std::string>> MiddlewareManager::runtimeAirportId() {
  try {
    std::optional<std::string> stored = co_await store_.read(kRuntimeAirportKey);
    if (stored && !stored->empty()) co_return stored;
  } catch (...) {
    middlewareLog("Runtime airport id read failed, falling back to AirportService: " + errorText(std::current_exception()));
  }
  if (!panel_) {
    middlewareLog("Runtime airport id not available: no airport service installed");
    co_return std::nullopt;
  }
  co_return panel_->runtimeAirportId();
}

QCoro::Task<void> MiddlewareManager::persist() {
  try {
    if (!owner_) {
      const std::optional<std::string> airport = co_await runtimeAirportId();
      // Tested again because the owner may have been set during the wait; overwriting it could
      // label the nodes with the wrong airport.
      if (!owner_ && airport && !airport->empty()) {
        owner_ = *airport;
        ++airportGeneration_;
      }
    }
    if (!owner_ || owner_->empty()) {
      middlewareLog("Skipped persisting middleware nodes: airport id unknown");
      co_return;
    }
    // Written again until a write saw no change of owner, airport or node set while it ran.
    while (true) {
      // Noted before the write and compared after it. A node added during the write raises the
      // counter and causes another pass, whereas a mere change of latency or health does not.
      const std::string owner = *owner_;
      const std::int64_t generation = airportGeneration_;
      const std::int64_t counter = changes_.value();
      json nodes = json::array();
      for (std::size_t i = 0; i < nodes_.size() && i < kMaxNodes; ++i) nodes.push_back(middlewareNodeJson(nodes_[i]));
      const json cache{{"version", kCacheVersion}, {"airport_id", owner}, {"nodes", std::move(nodes)}};
      co_await store_.write(kNodesKey, cache.dump());
      if (owner_ == owner && airportGeneration_ == generation && changes_.value() == counter) co_return;
    }
  } catch (...) {
    middlewareLog("Failed to save cached nodes: " + errorText(std::current_exception()));
  }
}

// Takes over the cached nodes only if the version is right and the airport tag equals the runtime
// airport. Any other cache is left unused, and start-up goes on without it.
QCoro::Task<void> MiddlewareManager::loadCache() {
  try {
    const std::optional<std::string> text = co_await store_.read(kNodesKey);
    if (!text || text->empty()) co_return;
    const json cache = json::parse(*text);
    if (!cache.is_object()) {
      middlewareLog("Discarding legacy untagged middleware node cache (cannot attribute it to an airport)");
      co_return;
    }
    const json version = cache.value("version", json(nullptr));
    if (!version.is_number_integer() || version.get<std::int64_t>() != kCacheVersion) {
      middlewareLog("Discarding middleware node cache with unsupported version: " + versionText(version));
      co_return;
    }
    const std::optional<std::string> runtime = co_await runtimeAirportId();
    const json tag = cache.value("airport_id", json(nullptr));
    if (!tag.is_string() || tag.get<std::string>().empty()) {
      middlewareLog("Discarding middleware node cache with no airport tag");
      co_return;
    }
    const std::string airport = tag.get<std::string>();
    if (!runtime) {
      middlewareLog("Skipped loading middleware nodes: airport id unknown");
      co_return;
    }
    if (airport != *runtime) {
      middlewareLog("Discarding middleware node cache from another airport: " + airport + " != " + *runtime);
      co_return;
    }
    const auto rows = cache.find("nodes");
    if (rows == cache.end() || !rows->is_array()) co_return;
    // Set only after the checks above, so a rejected cache leaves the list without an owner.
    owner_ = airport;
    ++airportGeneration_;
    for (const auto& row : *rows) {
      // A bad row is skipped by itself and does not cost the others.
      if (!row.is_object()) continue;
      const auto url = row.find("url");
      if (url == row.end() || !url->is_string()) continue;
      const std::string raw = url->get<std::string>();
      const std::optional<std::string> valid = validateUrl(raw);
      if (!valid) {
        middlewareLog("Dropped invalid cached middleware node: " + cut(raw));
        continue;
      }
      if (nodes_.size() >= kMaxNodes) {
        middlewareLog("Cached middleware node list exceeds cap (" + std::to_string(kMaxNodes) + "), truncating");
        break;
      }
      if (find(*valid)) continue;
      std::optional<MiddlewareNode> node = nodeFromRow(row, *valid);
      if (!node) {
        middlewareLog("Dropped middleware cache row with invalid metadata: " + cut(*valid));
        continue;
      }
      // Added directly and not through addNode, which would lose the cached measurements and raise
      // the change counter.
      nodes_.push_back(std::move(*node));
    }
    middlewareLog("Loaded " + std::to_string(nodes_.size()) + " cached middleware nodes (airport " + airport + ")");
  } catch (...) {
    middlewareLog("Failed to load cached nodes: " + errorText(std::current_exception()));
  }
}

}  // namespace kq
