// The addresses a desktop TUN session must route around the tunnel, gathered before the core
// starts: the control plane the app is using now, the node's own host (resolved once, so the core
// never waits on DNS while its tunnel comes up) and the DNS servers; plus the control-plane
// change listeners that keep the set current afterwards.
#include <algorithm>
#include <exception>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "client/connection/mird_core.h"
#include "client/connection/tun_bypass.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/async/timeout.h"
#include "client/foundation/async/when_all.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/text/strings.h"
#include "client/net/api_domain_manager.h"
#include "client/net/api_reality_service.h"
#include "client/net/api_transport_document.h"
#include "client/net/middleware_manager.h"
#include "client/net/name_resolver.h"
#include "client/net/net_settings.h"
#include "client/routing/proxy_config_inputs.h"

namespace kq {

namespace {

// Brackets are stripped before the test, so a bracketed IPv6 host as written in a URL counts as a
// literal too.
bool isIpLiteral(const std::string& text) {
  const std::string address = stripIpv6Brackets(text);
  return isIpv4Literal(address) || isIpv6Literal(address);
}

std::string joinedList(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

void append(std::vector<std::string>& to, const std::vector<std::string>& from) { to.insert(to.end(), from.begin(), from.end()); }

// A string "security" entry in the settings wins over the node's own field, even when it is blank.
// The result is trimmed and lower-cased, so " TLS " and "tls" compare equal; an empty result means
// no security is set.
std::string securityOf(const ServerNode& node) {
  const auto it = node.settings().find("security");
  if (it != node.settings().end() && it->is_string()) return toLowerAscii(trimmed(it->get<std::string>()));
  return toLowerAscii(trimmed(node.security().value_or("")));
}

// The node dialling `address` in place of its host. The host stays the TLS server name (the core
// would otherwise present the address), and the node's full address list is kept by the caller.
ServerNode pinnedToDialAddress(const ServerNode& node, const std::string& address) {
  ServerNode pinned = ServerNode::withEntryEndpoint(node, address, node.port());
  const std::string security = securityOf(node);
  // Looked up in the copy rather than the original node, so a name that withEntryEndpoint may have
  // put there is respected too.
  const auto sni = pinned.settings().find("sni");
  const bool hasSni = sni != pinned.settings().end() && sni->is_string() && !trimmed(sni->get<std::string>()).empty();
  // A node that already has a non-blank name keeps it, and one without transport security presents
  // no name, so both can go out with just the new address.
  if (hasSni || security.empty() || security == "none") return pinned;
  json settings = pinned.settings();
  settings["sni"] = node.server();
  // The settings are passed in through the constructor, so every other field is carried over from
  // the copy by hand. A field added to the constructor has to be added here as well.
  return ServerNode(pinned.server(), pinned.name(), pinned.port(), pinned.protocol(), std::move(settings), pinned.uuid(),
                    pinned.alterId(), pinned.network(), pinned.security(), json(pinned.caps()));
}

// Pairs each entry address with its hint addresses. An empty hint list is meaningful: it tells
// apiRealityBypassAddresses that the host has to be looked up. With no current document the result
// is empty.
std::vector<std::pair<std::string, std::vector<std::string>>> landedRealityEntries() {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  const auto document = ApiRealityService::instance().currentDocument();
  if (!document) return out;
  for (const auto& entry : document->entries()) {
    // Hints are keyed by normalised host, so the entry address is normalised for the search while
    // the pair keeps it as written.
    const auto hints = document->addressHints().find(normalizeApiHost(entry.address));
    out.emplace_back(entry.address, hints == document->addressHints().end() ? std::vector<std::string>{} : hints->second);
  }
  return out;
}

// Duplicates are left in, because resolveControlPlaneBypass reduces the URLs to hosts and makes
// those unique.
std::vector<std::string> landedControlPlaneUrls() {
  std::vector<std::string> urls = ApiDomainManager::defaultBaseUrls();
  for (const auto& node : MiddlewareManager::instance().nodes()) urls.push_back(node.url);
  for (const auto& node : ApiDomainManager::instance().nodes()) urls.push_back(node.domain);
  return urls;
}

}  // namespace

std::vector<std::string> MirdCore::pruneFakeIpBypass(const std::vector<std::string>& list, std::string_view label) {
  // The kq:: prefix is required: inside the class the bare name would find this member and call it
  // again without end.
  return uniqueEntries(kq::pruneFakeIpBypass(list, label));
}

std::vector<std::string> MirdCore::tunDnsBypassIps() const {
  const auto custom = hooks_.customDnsServers ? hooks_.customDnsServers() : ProxyConfigEnvironment::instance().customDnsServers();
  const auto airport = hooks_.airportDnsList ? hooks_.airportDnsList() : ProxyConfigEnvironment::instance().airportDnsList();
  return dnsBypassIps(custom, airport);
}

// Turns a lookup error, a timeout and an empty answer alike into an empty list plus a log line, so
// one bad host cannot fail a batch. Callers read an empty list as "not resolved". Host and label
// are taken by value because the coroutine still needs them after it suspends.
QCoro::Task<std::vector<std::string>> MirdCore::resolveControlPlaneHost(std::string host, std::string label) {
  if (isIpLiteral(host)) co_return std::vector<std::string>{stripIpv6Brackets(host)};
  std::string failure;
  try {
    // The lookup is created inside the try, so an exception thrown while starting it is handled
    // like one thrown while waiting.
    auto lookup = hooks_.systemLookup ? hooks_.systemLookup(host) : NameResolver::instance().systemLookup(host);
    auto addresses = co_await withTimeout(std::move(lookup), kControlPlaneHostResolveLimit, clock());
    if (!addresses.empty()) co_return addresses;
    failure = "no addresses";
  } catch (...) {
    failure = errorText(std::current_exception());
  }
  log("[MirdCore] Failed to resolve " + label + " bypass IP for " + host + ": " + failure +
      " - middleware traffic for this host will tunnel through the exit node this session");
  co_return std::vector<std::string>{};
}

// Looks up the hosts together and merges the answers. With two hosts, one giving two addresses and
// one failing, the result is the two addresses before pruning.
QCoro::Task<std::vector<std::string>> MirdCore::resolveControlPlaneHosts(std::vector<std::string> hosts, std::string label) {
  std::vector<QCoro::Task<std::vector<std::string>>> lookups;
  for (const auto& host : hosts) lookups.push_back(resolveControlPlaneHost(host, label));
  const auto answers = co_await whenAll(std::move(lookups));
  std::vector<std::string> addresses;
  for (const auto& answer : answers) append(addresses, answer);
  co_return pruneFakeIpBypass(addresses, label);
}

// Takes each entry's addresses from the cheapest source: a literal as it is, then the document's
// hints, and a DNS lookup for hosts that have neither. Blank hosts are skipped.
QCoro::Task<std::vector<std::string>> MirdCore::apiRealityBypassAddresses() {
  std::vector<std::string> addresses;
  try {
    const auto entries = hooks_.apiRealityEntries ? hooks_.apiRealityEntries() : landedRealityEntries();
    std::vector<std::string> unresolved;
    for (const auto& [host, hints] : entries) {
      if (isIpLiteral(host)) {
        addresses.push_back(stripIpv6Brackets(host));
      } else if (!hints.empty()) {
        append(addresses, hints);
      } else if (!trimmed(host).empty()) {
        unresolved.push_back(trimmed(host));
      }
    }
    // This limit covers the whole batch, on top of the limit each host has. If it expires, the
    // append does not happen, but literals and hints gathered above stay in the list and are still
    // returned.
    if (!unresolved.empty())
      append(addresses, co_await withTimeout(resolveControlPlaneHosts(uniqueEntries(unresolved), "API REALITY entries"),
                                             kRealityBypassLimit, clock()));
  } catch (...) {
    log("[MirdCore] API REALITY entry bypass incomplete: " + errorText(std::current_exception()));
  }
  co_return pruneFakeIpBypass(addresses, "API REALITY entries");
}

// Resolves every known control-plane host and reports whether the answer is complete. The flag
// starts true and drops when enumeration throws or a host yields no address; a failure in the
// REALITY part is logged but does not lower it.
QCoro::Task<MirdCore::ControlPlaneBypass> MirdCore::resolveControlPlaneBypass() {
  ControlPlaneBypass out;
  out.complete = true;
  std::vector<std::string> urls;
  try {
    urls = hooks_.controlPlaneUrls ? hooks_.controlPlaneUrls() : landedControlPlaneUrls();
    urls.push_back(hooks_.builtInApiEndpoint ? hooks_.builtInApiEndpoint() : std::string(net_settings::kLegacyApiEndpoint));
  } catch (...) {
    out.complete = false;
    log("[MirdCore] Control-plane enumeration incomplete: " + errorText(std::current_exception()));
  }
  std::vector<std::string> hosts;
  for (const auto& url : urls) {
    // URLs that yield no host are dropped here, so they do not count as failed lookups and leave
    // the completeness flag alone.
    const std::string host = endpointHost(url);
    if (!host.empty()) hosts.push_back(host);
  }
  // The lookups and the REALITY part run side by side: the tasks start as they are made.
  std::vector<QCoro::Task<std::vector<std::string>>> lookups;
  // Uniqueness is applied to hosts, not URLs: two URLs that differ in path but share a host cost
  // one lookup.
  for (const auto& host : uniqueEntries(hosts)) lookups.push_back(resolveControlPlaneHost(host, "full control-plane"));
  auto realityAddresses = apiRealityBypassAddresses();
  const auto answers = co_await whenAll(std::move(lookups));
  std::vector<std::string> addresses;
  for (const auto& answer : answers) {
    if (answer.empty()) out.complete = false;  // the host keeps its last applied route
    append(addresses, answer);
  }
  append(addresses, co_await realityAddresses);
  out.addresses = pruneFakeIpBypass(addresses, "full control-plane");
  co_return out;
}

// For callers that need the addresses alone; the completeness flag is dropped.
QCoro::Task<std::vector<std::string>> MirdCore::fullControlPlaneBypass() {
  const ControlPlaneBypass resolved = co_await resolveControlPlaneBypass();
  co_return resolved.addresses;
}

// The quick variant used before start: it resolves the hosts in use now instead of the full
// enumeration. Any exception ends in a log line and an empty list, so callers need not guard
// against a throw.
QCoro::Task<std::vector<std::string>> MirdCore::initialControlPlaneBypass() {
  try {
    std::vector<std::string> hosts;
    // Ignores a missing endpoint, one without a host, and a host already listed, which is common
    // when the current domain equals the built-in one. Hosts keep the order in which they were
    // added.
    auto add = [&hosts](const std::optional<std::string>& endpoint) {
      if (!endpoint) return;
      std::string host = endpointHost(*endpoint);
      if (!host.empty() && std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(std::move(host));
    };
    // Each manager is asked in its own try, so one that is unavailable costs its own host and not
    // the others.
    try {
      add(hooks_.middlewareCurrentUrl ? hooks_.middlewareCurrentUrl() : MiddlewareManager::instance().currentUrl());
    } catch (...) {
      log("[MirdCore] MiddlewareManager.currentUrl not available for initial bypass: " +
          errorText(std::current_exception()));
    }
    try {
      add(hooks_.apiCurrentDomain ? hooks_.apiCurrentDomain() : ApiDomainManager::instance().currentDomain());
    } catch (...) {
      log("[MirdCore] ApiDomainManager.currentDomain not available for initial bypass: " +
          errorText(std::current_exception()));
    }
    add(hooks_.builtInApiEndpoint ? hooks_.builtInApiEndpoint() : std::string(net_settings::kLegacyApiEndpoint));
    // Reached when the built-in endpoint gives no host either.
    if (hosts.empty()) {
      log("[MirdCore] Initial control-plane bypass has no active hosts; falling back to full control-plane enumeration");
      co_return co_await fullControlPlaneBypass();
    }
    // Both run side by side: the tasks start as they are made.
    auto hostAddresses = resolveControlPlaneHosts(hosts, "initial control-plane");
    auto realityAddresses = apiRealityBypassAddresses();
    std::vector<std::string> addresses = co_await hostAddresses;
    append(addresses, co_await realityAddresses);
    // Each part was made unique on its own, so addresses found by both are merged here. Three host
    // addresses and two entry addresses with one in common give four, which is also the number
    // logged.
    addresses = uniqueEntries(addresses);
    log("[MirdCore] Initial control-plane bypass resolved " + std::to_string(hosts.size()) +
        " host(s) plus signed API REALITY entries to " + std::to_string(addresses.size()) +
        " IP(s); full list will reconcile after start");
    co_return addresses;
  } catch (...) {
    log("[MirdCore] Initial control-plane bypass failed: " + errorText(std::current_exception()));
    co_return std::vector<std::string>{};
  }
}

std::optional<std::string> MirdCore::currentControlPlaneFingerprint() const {
  try {
    return hooks_.controlPlaneFingerprint ? hooks_.controlPlaneFingerprint()
                                          : MiddlewareManager::instance().controlPlaneFingerprint();
  } catch (...) {
    return std::nullopt;  // unknown: nothing resolved earlier counts as current
  }
}

QCoro::Task<MirdCore::PreResolvedControlPlane> MirdCore::preResolveControlPlane() {
  PreResolvedControlPlane out;
  // The fingerprint is read before the lookups. If the control plane changes while they run, the
  // stored value no longer matches the current one and the result shows as outdated; reading it
  // afterwards would label old addresses with the new state.
  out.fingerprint = currentControlPlaneFingerprint();
  out.addresses = co_await initialControlPlaneBypass();
  // Stamped after the lookups, so age counts from when the answers arrived, and on the monotonic
  // clock, so a change of system time does not distort it.
  out.resolvedAt = clock().monotonicNow();
  co_return out;
}

// Without a hook, or when the hook returns nothing, the node passes through unchanged. Exceptions
// from the hook are not caught here and reach the caller.
QCoro::Task<ServerNode> MirdCore::resolveEntryPoolHost(ServerNode node) {
  if (!hooks_.entryPoolRedirect) co_return node;
  std::optional<ServerNode> redirected = co_await hooks_.entryPoolRedirect(node);
  if (redirected) co_return *redirected;
  co_return node;
}

// Returns IPv4 addresses alone: an IPv6 literal gives an empty list, and of two IPv4 answers and
// one IPv6 answer the two remain. Failure also gives an empty list, so callers cannot tell the
// cases apart except through the log.
QCoro::Task<std::vector<std::string>> MirdCore::resolveNodeBypassIps(std::string host) {
  host = trimmed(host);
  if (isIpLiteral(host)) {
    const std::string address = stripIpv6Brackets(host);
    co_return isIpv4Literal(address) ? std::vector<std::string>{address} : std::vector<std::string>{};
  }
  std::vector<std::string> addresses;
  try {
    // Goes through the app resolver, unlike the control-plane hosts, which use the system lookup.
    auto lookup = hooks_.appResolve ? hooks_.appResolve(host) : NameResolver::instance().resolve(host);
    addresses = co_await withTimeout(std::move(lookup), kNodeResolveLimit, clock());
  } catch (...) {
    log("[MirdCore] Failed to resolve TUN bypass IPs for " + host + ": " + errorText(std::current_exception()));
    co_return std::vector<std::string>{};
  }
  std::vector<std::string> ipv4;
  for (auto& address : pruneFakeIpBypass(addresses, "proxy node"))
    if (isIpv4Literal(address)) ipv4.push_back(std::move(address));
  if (!ipv4.empty()) log("[MirdCore] Resolved TUN bypass host " + host + " -> " + joinedList(ipv4));
  co_return ipv4;
}

QCoro::Task<ServerNode> MirdCore::preResolveTunNode(ServerNode node, TunnelMode mode) {
  // The redirect runs first and in every mode, because it can replace the host that the TUN steps
  // below would resolve.
  ServerNode resolved = co_await resolveEntryPoolHost(std::move(node));
  if (mode != TunnelMode::tun) co_return resolved;
  const std::string host = trimmed(resolved.server());
  // A literal needs no DNS, so there is nothing to pin.
  if (host.empty() || isIpLiteral(host)) co_return resolved;
  const std::vector<std::string> addresses = co_await resolveNodeBypassIps(host);
  if (addresses.empty()) {
    log("[MirdCore] Desktop TUN node pre-resolve skipped: no IPs resolved for " + host);
    co_return resolved;
  }
  const auto v4 = std::find_if(addresses.begin(), addresses.end(), [](const std::string& a) { return isIpv4Literal(a); });
  // The list is not empty at this point, so front() is valid.
  const std::string picked = v4 != addresses.end() ? *v4 : addresses.front();
  ServerNode pinned = pinnedToDialAddress(resolved, picked);
  // Keyed by the dial address because that is what the pinned node now reports as its server. If a
  // host resolves to A and B, the node dials A and the map holds A -> {A, B}, so
  // resolveTunBypassHosts can still return both.
  session.preResolvedHosts[picked] = addresses;
  log("[MirdCore] Desktop TUN pre-resolved node host " + host + " -> " + picked +
      " (bypass_ips=" + std::to_string(addresses.size()) + ")");
  co_return pinned;
}

QCoro::Task<std::vector<std::string>> MirdCore::resolveTunBypassHosts(ServerNode node) {
  const std::string host = trimmed(node.server());
  // This search must stay ahead of the literal check. A pinned node's server is itself a literal,
  // so the other order would return that single address and lose the rest of the host's addresses.
  if (const auto known = session.preResolvedHosts.find(host); known != session.preResolvedHosts.end())
    co_return known->second;
  if (host.empty()) co_return std::vector<std::string>{};
  if (isIpLiteral(host)) co_return std::vector<std::string>{stripIpv6Brackets(host)};
  co_return co_await resolveNodeBypassIps(host);
}

// Subscribes the bypass reconcile to the three control-plane sources. Removing the old
// registrations first keeps a repeated start from triggering several reconciles per change.
void MirdCore::installBypassReconcileListeners() {
  bypass.removeControlPlaneListeners();  // an earlier session's registrations go first
  struct Source {
    const char* reason;
    const char* failure;
    // Hands back the counter itself. The lambdas below spell out the reference return type because
    // without it they would return a copy, and the listener would not be attached to the manager's
    // counter.
    std::function<const ChangeCounter&()> counter;
  };
  const Source sources[] = {
      {"MiddlewareManager", "[MirdCore] Bypass reconcile: failed to install MiddlewareManager listener: ",
       hooks_.middlewareChanges ? hooks_.middlewareChanges
                                : std::function<const ChangeCounter&()>([]() -> const ChangeCounter& {
                                    return MiddlewareManager::instance().changes();
                                  })},
      {"ApiDomainManager", "[MirdCore] Bypass reconcile: failed to install ApiDomainManager listener: ",
       hooks_.apiDomainChanges ? hooks_.apiDomainChanges
                               : std::function<const ChangeCounter&()>([]() -> const ChangeCounter& {
                                   return ApiDomainManager::instance().changes();
                                 })},
      {"ApiRealityService", "[MirdCore] Bypass reconcile: failed to install API REALITY entry listener: ",
       hooks_.apiRealityChanges ? hooks_.apiRealityChanges
                                : std::function<const ChangeCounter&()>([]() -> const ChangeCounter& {
                                    return ApiRealityService::instance().documentChanges();
                                  })},
  };
  std::vector<std::function<void()>> removals;
  for (const auto& source : sources) {
    // The counter is fetched inside the try as well, so a source that throws is logged and the
    // remaining ones are still installed.
    try {
      const ChangeCounter& counter = source.counter();
      const std::string reason = source.reason;
      // The listener captures this as a plain pointer, so it must be removed before this object is
      // destroyed. The change value is ignored; the reason string alone is passed on.
      const int id = counter.addListener([this, reason](std::int64_t) { bypass.reconcileBypass(reason); });
      // The reference capture refers to the manager's counter, not to the loop's local name, so it
      // stays usable after this function returns for as long as that counter lives.
      removals.push_back([&counter, id] { counter.removeListener(id); });
    } catch (...) {
      log(source.failure + errorText(std::current_exception()));
    }
  }
  bypass.setControlPlaneListeners(std::move(removals));
}

// --- latency bypass extension ---

std::set<std::string> MirdCore::latencyBypassExtras() const {
  std::set<std::string> out;
  // The map's values are use counts for overlapping batches; callers need just the addresses.
  for (const auto& entry : latencyExtras_) out.insert(entry.first);
  return out;
}

// Does nothing when no hook is set. A standard exception is logged and swallowed, so a failed
// route update neither stops the latency batch nor hides its result.
QCoro::Task<void> MirdCore::reconcileLatencyBypass(std::string phase) {
  if (!hooks_.reconcileTunBypass) co_return;
  try {
    auto reconcile = hooks_.reconcileTunBypass("latency-batch-" + phase);
    co_await std::move(reconcile);
  } catch (const std::exception& e) {
    log("[MirdCore] latency-batch bypass " + phase + " reconcile threw: " + e.what());
  }
}

// Runs the action with extra addresses bypassing the tunnel, then takes them out again. Addresses
// are counted, not just listed, so batches may overlap: if two share X its count is 2, the first
// to finish lowers it to 1 and X stays, and the second lowers it to 0 and erases it.
QCoro::Task<void> MirdCore::withLatencyBypassExtension(std::vector<std::string> addresses,
                                                       std::function<QCoro::Task<void>()> action) {
  const std::shared_ptr<const BypassSet> baseline = bypass.bypassList();
  std::set<std::string> added;
  // Without an active native TUN session or a baseline list, nothing is added and the action
  // simply runs.
  if (session.activeMode == TunnelMode::tun && session.nativeTunActive && baseline) {
    // Addresses already in the baseline are left out, since they are routed around the tunnel
    // anyway. The set also drops duplicates, so this batch raises each count once.
    for (std::string& address : filterBypassEntries(addresses, "latency-batch"))
      if (!baseline->contains(address)) added.insert(std::move(address));
  }
  if (added.empty()) {
    co_await action();
    co_return;
  }
  // Counts go up before the reconcile, so latencyBypassExtras already reports the new addresses
  // while it runs.
  for (const std::string& address : added) ++latencyExtras_[address];
  log("[MirdCore] latency-batch bypass extension: +" + std::to_string(added.size()) + " IPs (total extras=" +
      std::to_string(latencyExtras_.size()) + ", baseline=" + std::to_string(baseline->size()) + ")");
  co_await reconcileLatencyBypass("enter");
  // The error is kept for later because co_await is not allowed inside a catch handler, and the
  // exit reconcile has to run before the error goes on to the caller.
  std::exception_ptr error;
  try {
    // Creating the task and awaiting it are both inside the try, so either kind of failure still
    // reaches the cleanup below.
    auto run = action();
    co_await std::move(run);
  } catch (...) {
    error = std::current_exception();
  }
  // Walks the set saved on entry instead of working it out again, so exactly the counts raised
  // above are lowered even if the mode or baseline changed during the action.
  for (const std::string& address : added) {
    const auto it = latencyExtras_.find(address);
    if (it != latencyExtras_.end() && --it->second <= 0) latencyExtras_.erase(it);
  }
  log("[MirdCore] latency-batch bypass extension exit: -" + std::to_string(added.size()) + " IPs (remaining extras=" +
      std::to_string(latencyExtras_.size()) + ")");
  co_await reconcileLatencyBypass("exit");
  // Rethrown last, when the counts and routes have been dealt with, so the caller sees the
  // action's own error.
  if (error) std::rethrow_exception(error);
}

}  // namespace kq
