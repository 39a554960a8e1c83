// The compact core configuration document: sections in their order, DNS, inbounds, policy, lane rule
// sets, observability, HTTP/2 profiles and TLS ClientHello profiles, and the check of every routing
// reference against the registered outbounds.
#include <QtCore/QDebug>

#include <algorithm>
#include <set>

#include "client/foundation/async/worker.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/platform/preferences_exceptions.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/foundation/values/value_readers.h"
#include "client/routing/builtin_routing_data.h"
#include "client/routing/compact_json.h"
#include "client/routing/proxy_config.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// Settings stored by the settings service; the airport configuration is not available in this
// build yet, so its dns_list reads as empty (no configuration loaded).
class StoredEnvironment : public ProxyConfigEnvironment {
 public:
  // A read that throws is logged and answered with an empty list, so a corrupted setting never
  // stops a build. apiDnsServers() then goes on to the airport list as if nothing had been set.
  std::vector<std::string> customDnsServers() const override {
    try {
      return PreferencesStore::instance().getStringList("settings_custom_dns_servers").value_or(std::vector<std::string>{});
    } catch (const PreferencesTypeException&) {
      appLog("[ProxyConfig] settings_custom_dns_servers is not a list (corrupted type?)");
    } catch (const std::exception& e) {
      appLog(std::string("[ProxyConfig] custom DNS servers unreadable: ") + e.what());
    }
    return {};
  }
  std::vector<std::string> airportDnsList() const override { return {}; }
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
};

// Joins for log and error texts, without quoting the items: {"p0", "x0"} gives "[p0, x0]", and an
// empty vector gives "[]".
std::string bracketed(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i > 0 ? ", " : "") + items[i];
  return out + "]";
}

// Builds a fresh array on each call; buildDns() makes one per document and copies it into two of
// its server entries.
Json cnDnsList() {
  Json list = Json::array();
  for (const auto& d : builtinCnDomainList()) list.push_back(d);
  return list;
}

// Profile documents travel as objects; without their own version they are wrapped with one.
void putProfileDocument(Json& document, const char* key, const std::optional<std::string>& text, const char* ownKey,
                        const char* innerKey, std::int64_t unixSeconds) {
  // Absent or empty text leaves the section out of the document altogether, so the key is not
  // written with a null.
  if (!text || text->empty()) return;
  Json parsed;
  try {
    // Text that is not valid JSON drops only this section; the rest of the document is still
    // built.
    parsed = decodeJson(*text);
  } catch (const FormatException&) {
    return;
  }
  // Valid JSON of another kind, such as [1,2], is dropped as well, because there is no object to
  // look for ownKey in.
  if (!parsed.is_object()) return;
  // A document that has ownKey goes in untouched, with its own key order. Otherwise it is nested:
  // {"chrome":{}} for h2_profiles becomes {"version":<unixSeconds>,"profiles":{"chrome":{}}}.
  if (parsed.contains(ownKey)) {
    document[key] = std::move(parsed);
  } else {
    document[key] = {{"version", unixSeconds}, {innerKey, std::move(parsed)}};
  }
}

// Turns a cached value into text for the build inputs, with nullopt for values that carry nothing.
// Strings are trimmed but not parsed, so "  x " comes back as "x"; whether the text is JSON is
// decided later, in putProfileDocument().
std::optional<std::string> normalizeProfileValue(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) {
    const auto t = trimBlank(value.get_ref<const std::string&>());
    if (t.empty() || t == "{}") return std::nullopt;
    return std::string(t);
  }
  // Only an empty object counts as nothing here. Arrays, numbers and booleans go on to dump(), so
  // [1] becomes "[1]".
  if (value.is_object() && value.empty()) return std::nullopt;
  // dump() throws on a string that is not valid UTF-8 somewhere inside the value; such a value is
  // treated as absent.
  try {
    return value.dump();
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

// Picks one of the two profile texts, by tls, from whichever form the summary has. The typed
// record's text is trimmed and passed on, while a raw object goes through the normalisers. With
// nothing cached, or with raw JSON that is not an object, the result is nullopt.
std::optional<std::string> summaryText(const SubscriptionSummary& summary, bool tls) {
  if (const auto* record = std::get_if<CoreSubscriptionTexts>(&summary)) {
    const auto& text = tls ? record->tlsClientHelloSpecs : record->h2Profiles;
    if (!text) return std::nullopt;
    const auto t = trimBlank(*text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
  }
  if (const auto* raw = std::get_if<Json>(&summary); raw != nullptr && raw->is_object()) {
    // The snake_case key is asked first. A null under it does not hide the camelCase key:
    // {"h2_profiles":null,"h2Profiles":"p"} yields "p".
    const Json& value = tls ? firstNonNull(*raw, {"tls_clienthello_specs", "tlsClientHelloSpecs"})
                            : firstNonNull(*raw, {"h2_profiles", "h2Profiles"});
    return tls ? normalizeTlsClientHelloSpecs(value) : normalizeH2Profiles(value);
  }
  return std::nullopt;
}

bool nonEmptyText(const Json& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); }

}  // namespace

const ProxyConfigEnvironment& ProxyConfigEnvironment::instance() {
  // Built on first use and shared by reference from then on. It has no members of its own, so each
  // call reads the current settings and clock.
  static const StoredEnvironment environment;
  return environment;
}

ProxyConfig::ProxyConfig(EntryLanes& lanes, const ProxyConfigEnvironment& environment)
    : lanes_(lanes), environment_(environment) {}

ProxyConfig& ProxyConfig::instance() {
  static ProxyConfig config(EntryLanes::instance(), ProxyConfigEnvironment::instance());
  return config;
}

// The user's servers replace the airport's list as a whole; the two are never merged. When both
// are empty the result is empty, and buildDns() puts in its own fallback servers.
std::vector<std::string> ProxyConfig::apiDnsServers() const {
  auto custom = environment_.customDnsServers();
  if (!custom.empty()) return custom;
  return environment_.airportDnsList();
}

// Reads the environment first, on the calling thread, and hands the worker only values: the
// inputs, the DNS list and one timestamp. The worker assembles and serialises the document. An
// exception thrown there reaches the caller through the co_await.
QCoro::Task<std::string> ProxyConfig::buildProxyConfig(ProxyConfigInputs inputs) const {
  auto apiDns = apiDnsServers();
  const auto now = environment_.now();
  // The closure owns its inputs, so the caller's record may go away while the build runs. It also
  // captures this, so the ProxyConfig has to outlive the task.
  auto work = [this, inputs = std::move(inputs), apiDns = std::move(apiDns), now] {
    // Invalid UTF-8 from a panel entry is written as U+FFFD instead of failing the whole document.
    return writeCompactJson(assemble(inputs, apiDns, now));
  };
  co_return co_await runOnWorker(std::move(work), "proxy-config-build");
}

// Builds the whole document from its arguments, without reading the environment, so equal
// arguments give equal documents. The lane plan is settled first because both the outbounds and
// the routing are built from it. The tag check comes last because it compares those two sections.
Json ProxyConfig::assemble(const ProxyConfigInputs& in, const std::vector<std::string>& apiDns,
                           std::chrono::system_clock::time_point now) const {
  // A lane plan and a chained exit exclude each other; this fails before any section is built.
  if (in.lanePlan && in.chainExit) failLaneWithChain();
  // A copy, because the inputs are const and the steps below adjust the plan to the sources that
  // were really given.
  std::optional<LaneSplitPlan> plan = in.lanePlan;
  if (plan) {
    if (in.laneRuleSet) {
      plan = LaneSplitPlan::withLaneRuleSet(*plan);
    } else if (plan->laneRuleSetInstalled) {
      // A plan marked for a rule set that is not given carries its download rules inline again.
      plan->laneRuleSetInstalled = false;
      plan->laneIpSetActive = false;
      plan->laneIpSetProtocol.reset();
      // The regex count has to be taken again, since the download rules now go into the routing
      // themselves instead of being referred to through the rule set.
      plan->downloadRegexCount = countDistinctRegexRules(plan->downloadRules, in.routingCapability.regexSupported);
    }
    // Runs after the rule set step and settles the IP set state either way, so that a plan cannot
    // keep an active IP set for which no source was given.
    plan = in.laneIpSet ? LaneSplitPlan::withLaneIpSet(*plan, in.node.protocol()) : LaneSplitPlan::withoutLaneIpSet(*plan);
  }
  Json ruleSets = Json::array();
  // Sources without a plan are ignored, as no routing rule would refer to them. The download set
  // goes in before the IP set.
  if (plan) {
    if (in.laneRuleSet) ruleSets.push_back(in.laneRuleSet->toJson());
    if (in.laneIpSet) ruleSets.push_back(in.laneIpSet->toJson());
  }
  // These pointers refer to the local plan and to the inputs, so they are good only within this
  // call; null means the part is absent.
  const LaneSplitPlan* planPtr = plan ? &*plan : nullptr;
  const RoutingRuleLists* airport = in.airportRules ? &*in.airportRules : nullptr;

  Json document = objectWithRoom(10);  // every section it may get, so that "R" is never copied
  document["L"] = {{"lv", "warning"}};
  document["D"] = buildDns(in.allowIntranetDns, apiDns, in.routeMode, airport);
  document["I"] = buildInbounds(in.socksEnabled, in.httpPort, in.lanExposure ? &*in.lanExposure : nullptr,
                                in.mixedInboundSupported, in.socksPort);
  document["O"] = buildOutbounds(in.node, in.chainExit ? &*in.chainExit : nullptr, planPtr);
  // UDP is blocked only when there is a chained exit that does not carry it. Without a chained
  // exit chainExitCarriesUdp has no effect.
  const bool blockUdp = in.chainExit.has_value() && !in.chainExitCarriesUdp;
  document["R"] = buildRouting(blockUdp, in.adsBlock, planPtr, in.routeMode, in.routingCapability, airport,
                               in.userRuleGroups ? &*in.userRuleGroups : nullptr);
  document["P"] = buildPolicy();
  if (!ruleSets.empty()) document["rule_sets"] = std::move(ruleSets);
  if (in.connectionSessionId && !in.connectionSessionId->empty())
    document["observability"] = {{"connection_session_id", *in.connectionSessionId}};
  const auto unixSeconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  putProfileDocument(document, "h2_profiles", in.h2Profiles, "version", "profiles", unixSeconds);
  putProfileDocument(document, "tls_clienthello_specs", in.tlsClientHelloSpecs, "specs", "specs", unixSeconds);
  validateOutboundTags(document);
  return document;
}

// Lists the servers in order. Global mode has just the optional "system" entry and the default
// tail. The other modes put the three domestic entries in front, two bound to the domain list and
// one to expectIPs "geoip:cn".
Json ProxyConfig::buildDns(bool allowIntranetDns, const std::vector<std::string>& apiDns, RouteMode routeMode,
                           const RoutingRuleLists* airportRules) {
  if (apiDns.empty()) {
    qDebug("[ProxyConfig] API DNS empty, using fallback");
  } else {
    qDebug("%s", ("[ProxyConfig] Using API DNS: " + bracketed(apiDns)).c_str());
  }
  Json sv = Json::array();
  auto addDefaultTail = [&] {
    if (apiDns.empty()) {
      for (const char* s : {"8.8.8.8", "1.1.1.1"}) sv.push_back(s);
    } else {
      for (const auto& s : apiDns) sv.push_back(s);
    }
    sv.push_back("localhost");
  };
  if (routeMode == RouteMode::global) {
    if (allowIntranetDns) sv.push_back("system");
    addDefaultTail();
    return {{"sv", std::move(sv)}};
  }
  if (allowIntranetDns) sv.push_back("system");
  const Json cn = cnDnsList();
  sv.push_back({{"a", "223.5.5.5"}, {"p", 53}, {"dm", cn}, {"skipFallback", false}});
  sv.push_back({{"a", "system"}, {"dm", cn}, {"skipFallback", false}});
  sv.push_back({{"a", "223.5.5.5"}, {"p", 53}, {"expectIPs", {"geoip:cn"}}, {"skipFallback", false}});
  // With airport rules every API server is listed, without them only the first. For {"A","B"} the
  // list ends in A, B, localhost in the one case and in A, localhost in the other.
  if (RoutingRuleLists::hasRules(airportRules)) {
    addDefaultTail();
  } else {
    sv.push_back(apiDns.empty() ? std::string("8.8.8.8") : apiDns.front());
    sv.push_back("localhost");
  }
  return {{"sv", std::move(sv)}};
}

Json ProxyConfig::buildInbounds(bool socksEnabled, int httpPort, const LanExposure* lan, bool mixedInboundSupported,
                                int socksPort) {
  // Checked before anything is built, so that no listener is opened to the LAN without a password.
  // A null lan means no sharing and needs no credentials.
  if (lan != nullptr && (lan->user.empty() || lan->pass.empty()))
    throw StateError(
        "LAN proxy exposure requires non-empty user + pass. Generate or enter credentials in Settings \xE2\x86\x92 LAN "
        "Proxy.");
  const char* listen = lan != nullptr ? "0.0.0.0" : "127.0.0.1";
  const Json sniffing = {{"e", true}, {"dov", {"http", "tls"}}};
  Json inbounds = Json::array();
  if (socksEnabled) {
    Json s = {{"au", lan != nullptr ? "password" : "noauth"}, {"u", lan == nullptr}};
    if (lan != nullptr) {
      s["accounts"] = Json::array({{{"user", lan->user}, {"pass", lan->pass}}});
      s["noauth_loopback"] = true;
    }
    inbounds.push_back({{"t", "b1"}, {"p", socksPort}, {"l", listen}, {"c", mixedInboundSupported ? "mixed" : "b1"},
                        {"s", std::move(s)}, {"sf", sniffing}});
  }
  // This inbound is added even when socksEnabled is false. Its settings start as an explicit
  // object so that they are written as {} and not as null when there is no LAN sharing.
  Json http = Json::object();
  if (lan != nullptr) {
    http["accounts"] = Json::array({{{"user", lan->user}, {"pass", lan->pass}}});
    http["noauth_loopback"] = true;
  }
  inbounds.push_back({{"t", "b2"}, {"p", httpPort}, {"l", listen}, {"c", "b2"}, {"s", std::move(http)}, {"sf", sniffing}});
  return inbounds;
}

Json ProxyConfig::buildPolicy() {
  return {{"ls", {{"0", {{"hs", 4}, {"ci", 300}, {"uo", 5}, {"dlo", 5}, {"bs", 64}}}}}, {"sy", {{"su", false}, {"sd", false}}}};
}

// Throws StateError at the first routing reference that names no outbound. Rule "ot" tags are
// checked first, then the routing's own fallbackTag, then the fallbackTag of single rules.
void ProxyConfig::validateOutboundTags(const Json& document) {
  const Json& outbounds = valueAt(document, "O");
  const Json& routing = valueAt(document, "R");
  // Without an outbound array and a routing object there is nothing to compare, so the check
  // passes.
  if (!outbounds.is_array() || !routing.is_object()) return;
  std::vector<std::string> registered;
  for (const auto& o : outbounds) {
    if (!o.is_object()) continue;
    // An outbound is known by its "t", or by its "c" when "t" is missing or empty:
    // {"c":"a1","t":"p0"} registers p0 and {"c":"b3"} registers b3.
    if (const Json& t = valueAt(o, "t"); nonEmptyText(t)) {
      registered.push_back(t.get<std::string>());
    } else if (const Json& c = valueAt(o, "c"); nonEmptyText(c)) {
      registered.push_back(c.get<std::string>());
    }
  }
  const std::set<std::string> known(registered.begin(), registered.end());
  const std::string knownText = bracketed({known.begin(), known.end()});
  const Json& rules = valueAt(routing, "rl");
  auto quote = [](const std::string& s) { return "\"" + s + "\""; };

  if (rules.is_array()) {
    for (std::size_t i = 0; i < rules.size(); ++i) {
      const Json& ot = valueAt(rules[i], "ot");
      // A rule whose "ot" is missing, empty or not a string is passed over here.
      if (!nonEmptyText(ot) || known.count(ot.get<std::string>()) != 0) continue;
      const std::string tag = ot.get<std::string>();
      throw StateError("[ProxyConfig] routing.rules[" + std::to_string(i) + "].outboundTag=" + quote(tag) +
                       " references an outbound that is NOT registered in outbounds[]. Known tags: " + knownText +
                       ". This would surface in Mird v2.10.3- as \"\xE6\x9C\xAA\xE6\x89\xBE\xE5\x88\xB0\xE5\x87\xBA\xE7\xAB\x99"
                       "\xE5\xA4\x84\xE7\x90\x86\xE5\x99\xA8: " + tag +
                       "\" on every dispatched request, or in v2.10.4+ as dravi_begin returning -1 with the same "
                       "diagnostic \xE2\x80\x94 fail fast at config-build time instead. Caller likely changed either "
                       "CT.proxy / CT.direct / CT.block or the outbound tag naming convention without updating the "
                       "matching side.");
    }
  }
  if (const Json& fallback = valueAt(routing, "fallbackTag"); nonEmptyText(fallback) && known.count(fallback.get<std::string>()) == 0)
    throw StateError("[ProxyConfig] routing.fallbackTag=" + quote(fallback.get<std::string>()) +
                     " references an outbound that is NOT registered in outbounds[]. Known tags: " + knownText +
                     ". fallbackTag is the \"no rule matched, route here\" outbound \xE2\x80\x94 drift here means every "
                     "fall-through dispatch fails. Mirrors the v2.10.4 Mird check.");

  // Fallback tags inside rules are compared with the long names, so p0, d0 and x0 are translated
  // first and other tags stay as they are. A rule may fall back to "proxy" but not to "p0".
  std::vector<std::string> installed;
  for (const auto& tag : registered)
    installed.push_back(tag == "p0" ? "proxy" : tag == "d0" ? "direct" : tag == "x0" ? "block" : tag);
  if (!rules.is_array()) return;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    // Presence of the key is what counts: a fallbackTag of null or "" is refused, whereas a rule
    // without the key is fine.
    if (!rules[i].is_object() || !rules[i].contains("fallbackTag")) continue;
    const Json& v = rules[i]["fallbackTag"];
    if (nonEmptyText(v) && std::find(installed.begin(), installed.end(), v.get<std::string>()) != installed.end()) continue;
    throw StateError("[ProxyConfig] routing.rules[" + std::to_string(i) + "].fallbackTag=" +
                     quote(toStringOrNull(v).value_or("null")) +
                     " references an outbound that is NOT registered in outbounds[]. Known installed tags: " +
                     bracketed(installed) + ". fallbackTag is decoded by Core without compact-tag mapping.");
  }
}

std::optional<std::string> normalizeTlsClientHelloSpecs(const Json& value) { return normalizeProfileValue(value); }
std::optional<std::string> normalizeH2Profiles(const Json& value) { return normalizeProfileValue(value); }

std::optional<std::string> ProxyConfig::coreTlsClientHelloSpecs(const SubscriptionSummary& summary) {
  return summaryText(summary, true);
}

std::optional<std::string> ProxyConfig::coreH2Profiles(const SubscriptionSummary& summary) {
  return summaryText(summary, false);
}

bool ProxyConfig::mixedInboundSupported(const Json& capabilities) { return isFlagSet(capabilities, "mixed_inbound_supported"); }

}  // namespace kq
