// The routing section: ordered tiers of rules, each sending matching traffic to one compact outbound
// tag. The core tries the rules in list order, so the order of the tiers is the routing policy.
#include <algorithm>
#include <future>
#include <map>

#include "client/foundation/log/app_log.h"
#include "client/routing/builtin_routing_data.h"
#include "client/routing/compact_json.h"
#include "client/routing/proxy_config.h"
#include "client/routing/rule_text_parser.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// Moves the strings out and leaves `values` empty, so whether a list had entries must be asked
// before this call.
Json stringArray(std::vector<std::string>&& values) {
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(values.size());
  for (auto& v : values) out.push_back(std::move(v));
  values.clear();
  return out;
}

Json stringArray(const std::vector<std::string>& values) {
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(values.size());
  for (const auto& v : values) out.push_back(v);
  return out;
}

// {"tp": "f", key: list, "ot": tag}, added only when the list is not empty. Room for a
// "fallbackTag" added later, so that the list is never copied.
void addListRule(Json& rules, const char* key, std::vector<std::string>& list, const char* tag) {
  // A second call with the same list adds nothing, because the first one empties it.
  if (list.empty()) return;
  Json rule = objectWithRoom(4);
  rule["tp"] = "f";
  rule[key] = stringArray(std::move(list));
  rule["ot"] = tag;
  rules.push_back(std::move(rule));
}

void append(Json& rules, const Json& more) {
  for (const auto& r : more) rules.push_back(r);
}

struct ParsedTiers {
  RoutingRuleGroup block, direct, proxy;
};

// Each action's domain list followed by its IP list, parsed under "<prefix><action><suffix>".
ParsedTiers parseTiers(const RoutingRuleLists& lists, const std::string& prefix, const std::string& suffix) {
  // Points at the record's own texts, so `lists` must outlive the calls. Labels read
  // "block(combined)" for the airport and "user_sub(7).block" for a subscription with id 7.
  return {RoutingRulesParse::parseTier({&lists.blockDomains.texts(), &lists.blockIps.texts()}, prefix + "block" + suffix),
          RoutingRulesParse::parseTier({&lists.directDomains.texts(), &lists.directIps.texts()}, prefix + "direct" + suffix),
          RoutingRulesParse::parseTier({&lists.proxyDomains.texts(), &lists.proxyIps.texts()}, prefix + "proxy" + suffix)};
}

struct UserGroup {
  std::string id;
  ParsedTiers tiers;
};

std::int64_t countRegexEntries(const std::vector<std::string>& list) {
  return std::count_if(list.begin(), list.end(), [](const std::string& e) { return regexPatternOf(e).has_value(); });
}

}  // namespace

// Gives one rule when the installed rule set does the matching, otherwise up to three, built from
// the plan's own entries and grouped by ports. Traffic sent to p2 names "proxy" as its fallback.
Json ProxyConfig::downloadLaneRules(const LaneSplitPlan* plan, bool regexSupported) const {
  Json rules = Json::array();
  if (plan == nullptr) return rules;
  if (plan->laneRuleSetInstalled) {
    rules.push_back({{"tp", "f"}, {"do", {"ext:lane-dl"}}, {"n", "tcp"}, {"ot", "p2"}, {"fallbackTag", "proxy"}});
    return rules;
  }
  struct Group {
    std::vector<std::string> exact, suffix, regex;
  };
  std::map<std::string, Group> groups;
  std::int64_t skippedRegex = 0;
  for (const auto& rule : plan->downloadRules) {
    // Sorted on a copy, so {443, 80} and {80, 443} share the group "80,443".
    std::vector<int> ports = rule.ports;
    std::sort(ports.begin(), ports.end());
    std::string key;
    for (std::size_t i = 0; i < ports.size(); ++i) key += (i > 0 ? "," : "") + std::to_string(ports[i]);
    Group& g = groups[key];
    switch (rule.matchKind) {
      case EntryDownloadMatchKind::exact: g.exact.push_back("full:" + rule.domain); break;
      case EntryDownloadMatchKind::suffix: g.suffix.push_back("domain:" + rule.domain); break;
      case EntryDownloadMatchKind::regex:
        // Left out here because buildRouting throws on any regexp entry for a core without
        // support; the count is reported once after the loop.
        if (!regexSupported) {
          ++skippedRegex;
          break;
        }
        g.regex.push_back("regexp:" + rule.domain);
        break;
    }
  }
  if (skippedRegex > 0)
    lanes_.recordReason("lane_regex_dropped_no_capability", std::nullopt, Json{{"download_regex", skippedRegex}});
  // The fixed list sets the order of the rules. Other port sets, such as "8080" or no ports, get
  // no rule.
  for (const char* key : {"80", "443", "80,443"}) {
    auto it = groups.find(key);
    if (it == groups.end()) continue;
    Group& g = it->second;
    std::vector<std::string> entries = std::move(g.exact);
    entries.insert(entries.end(), g.suffix.begin(), g.suffix.end());
    entries.insert(entries.end(), g.regex.begin(), g.regex.end());
    if (entries.empty()) continue;
    Json rule = objectWithRoom(6);
    rule["tp"] = "f";
    rule["do"] = stringArray(std::move(entries));
    rule["p"] = key;
    rule["n"] = "tcp";
    rule["ot"] = "p2";
    rule["fallbackTag"] = "proxy";
    rules.push_back(std::move(rule));
  }
  return rules;
}

Json ProxyConfig::laneIpRules(const LaneSplitPlan* plan) {
  Json rules = Json::array();
  if (plan == nullptr || !plan->laneIpSetActive) return rules;
  // Port 53 comes first: the wider rule below matches the same addresses and would otherwise send
  // it to p2.
  rules.push_back({{"tp", "f"}, {"ip", {"ext:lane-ip"}}, {"p", "53"}, {"ot", "p0"}});
  Json second = {{"tp", "f"}, {"ip", {"ext:lane-ip"}}};
  if (!LaneSplitPlan::laneIpSetAllowsUdp(*plan)) second["n"] = "tcp";
  second["ot"] = "p2";
  second["fallbackTag"] = "proxy";
  rules.push_back(std::move(second));
  return rules;
}

Json ProxyConfig::probeHostRules(const Json& downloadRules, const Json& laneIpRules) {
  Json rules = Json::array();
  // Placed ahead of the lane rules by buildRouting, this rule keeps the probe hosts on p0; with no
  // lane rules there is nothing to get ahead of.
  if (downloadRules.empty() && laneIpRules.empty()) return rules;
  rules.push_back({{"tp", "f"}, {"do", stringArray(probeHostEntries())}, {"p", "80,443"}, {"n", "tcp"}, {"ot", "p0"}});
  return rules;
}

std::optional<Json> ProxyConfig::trimDownloadRule(RegexBudget& budget, const Json& rule, RegexTrimStats& stats) {
  const auto it = rule.find("do");
  if (it == rule.end() || !it->is_array()) return rule;
  std::vector<std::string> entries;
  for (const auto& e : *it)
    if (e.is_string()) entries.push_back(e.get<std::string>());
  if (!RegexBudget::trim(budget, entries, stats, RegexLayer::download)) return rule;
  // With no entry left the rule goes, rather than staying with ports and protocol as its only
  // conditions.
  if (entries.empty()) return std::nullopt;
  Json trimmed = rule;
  trimmed["do"] = stringArray(std::move(entries));
  return trimmed;
}

// Works in four steps: collect the lane rules and parse the texts, charge patterns against one
// shared budget, emit the tiers in order of precedence, then add fallbacks and check the result.
// The order of charging is separate from the order of emission: it decides who loses patterns when
// the budget runs short, while the position in `rules` decides which match wins. Global mode
// leaves out direct and proxy lists and keeps the block lists.
Json ProxyConfig::buildRouting(bool blockUdp, bool adsBlock, const LaneSplitPlan* plan, RouteMode routeMode,
                               const RoutingCapability& capability, const RoutingRuleLists* airportRules,
                               const std::vector<RuleSubscriptionSnapshotItem>* userRuleGroups) const {
  const bool ruleMode = routeMode == RouteMode::rule;
  Json rules = Json::array();
  Json downloadRules = downloadLaneRules(plan, capability.regexSupported);
  // First in the list, so it decides UDP traffic before any other rule, including the users' own.
  if (blockUdp) rules.push_back({{"tp", "f"}, {"network", "udp"}, {"ot", "x0"}});

  // The airport's pack and the rule subscriptions are independent texts: parse them side by side.
  auto airportParse = std::async(std::launch::async, [&] {
    ParsedTiers parsed;
    if (RoutingRuleLists::hasRules(airportRules)) {
      parsed = parseTiers(*airportRules, "", "(combined)");
      RoutingRulesParse::reportTierOverlaps(parsed.block, parsed.direct, parsed.proxy);
      if (ruleMode) RoutingRulesParse::reportLocalCnDirectShadows(parsed.block, parsed.proxy);
    }
    return parsed;
  });
  std::vector<UserGroup> groups;
  if (userRuleGroups != nullptr) {
    groups.reserve(userRuleGroups->size());
    for (const auto& item : *userRuleGroups)
      groups.push_back({item.id, parseTiers(item.rules, "user_sub(" + item.id + ").", "")});
  }
  // Waits for the task and rethrows its exception. Should the parsing above throw first, the
  // future's destructor still waits, so the references the task captured stay valid.
  ParsedTiers airport = airportParse.get();

  RegexTrimStats stats;
  if (capability.regexSupported) {
    RegexBudget budget;
    // The airport's block rules may not be thinned out: an over-budget block list fails the build.
    RegexMatcher blockMatcher;
    for (const auto& entry : airport.block.domains) {
      // One matcher for the whole list, so a repeated pattern counts as a duplicate and is kept.
      const auto admission = RegexBudget::admit(budget, blockMatcher, entry);
      if (!keepsEntry(admission))
        throw RoutingRegexError(std::string(RoutingRegexError::kBudgetExceeded),
                                static_cast<int>(countRegexEntries(airport.block.domains)), std::string(enumName(admission)),
                                "server_block");
    }
    // Block lists are charged before the other layers, so those lose their patterns first.
    for (auto& g : groups) RegexBudget::trim(budget, g.tiers.block.domains, stats, RegexLayer::tier0Block);
    if (plan == nullptr || !plan->laneRuleSetInstalled) {
      Json kept = Json::array();
      for (const auto& rule : downloadRules)
        if (auto trimmed = trimDownloadRule(budget, rule, stats)) kept.push_back(std::move(*trimmed));
      downloadRules = std::move(kept);
    }
    // Global mode does not emit these lists, so they must not use up budget.
    if (ruleMode) {
      RegexBudget::trim(budget, airport.direct.domains, stats, RegexLayer::serverDirect);
      RegexBudget::trim(budget, airport.proxy.domains, stats, RegexLayer::serverProxy);
      for (auto& g : groups) {
        RegexBudget::trim(budget, g.tiers.direct.domains, stats, RegexLayer::tier0Path);
        RegexBudget::trim(budget, g.tiers.proxy.domains, stats, RegexLayer::tier0Path);
      }
    }
  }

  const Json ipRules = laneIpRules(plan);
  // Built after trimming, since a download list that lost its last rule no longer calls for a
  // probe rule.
  const Json probeRules = probeHostRules(downloadRules, ipRules);

  for (auto& g : groups) {
    // Has to run before addListRule empties the tiers.
    RoutingRulesParse::reportTierOverlaps(g.tiers.block, g.tiers.direct, g.tiers.proxy, "direct", "proxy");
    if (ruleMode) {
      // Within a subscription direct beats proxy and proxy beats block, and domain lists are tried
      // before IP lists; an earlier subscription beats a later one.
      addListRule(rules, "do", g.tiers.direct.domains, "d0");
      addListRule(rules, "do", g.tiers.proxy.domains, "p0");
      addListRule(rules, "do", g.tiers.block.domains, "x0");
      addListRule(rules, "ip", g.tiers.direct.ips, "d0");
      addListRule(rules, "ip", g.tiers.proxy.ips, "p0");
      addListRule(rules, "ip", g.tiers.block.ips, "x0");
    } else {
      if (!g.tiers.direct.empty() || !g.tiers.proxy.empty())
        appLog("[ProxyConfig] Global mode suppresses user routing overrides for subscription " + g.id +
               " (direct/proxy rules ignored; block kept)");
      addListRule(rules, "do", g.tiers.block.domains, "x0");
      addListRule(rules, "ip", g.tiers.block.ips, "x0");
    }
  }

  if (const auto dropped = stats.totalDropped(); dropped > 0) {
    appLog("[ProxyConfig] Dropped " + std::to_string(dropped) + " regexp rule(s) over the kernel regex budget (" +
           stats.summary() +
           "); the remaining rules still apply. Emitting them would have made dravi_begin fail outright, i.e. no "
           "connection at all.");
    if (plan != nullptr) {
      const auto at = [&](RegexLayer l) { return static_cast<std::size_t>(l); };
      const auto tier0Dropped = stats.dropped[at(RegexLayer::tier0Block)] + stats.dropped[at(RegexLayer::tier0Path)];
      if (tier0Dropped > 0)
        lanes_.recordReason("lane_tier0_regex_trimmed", std::nullopt,
                            {{"download_regex", countDistinctRegexPatterns(downloadRules)},
                             {"tier0_kept", stats.kept[at(RegexLayer::tier0Block)] + stats.kept[at(RegexLayer::tier0Path)]},
                             {"tier0_dropped", tier0Dropped}});
      if (stats.dropped[at(RegexLayer::download)] > 0)
        lanes_.recordReason("lane_download_regex_trimmed", std::nullopt,
                            {{"kept", stats.kept[at(RegexLayer::download)]}, {"dropped", stats.dropped[at(RegexLayer::download)]}});
    }
  }

  // Noted now because the next two calls empty the lists, and the strategy below needs the answer.
  const bool airportBlockHasEntries = !airport.block.empty();
  addListRule(rules, "do", airport.block.domains, "x0");
  addListRule(rules, "ip", airport.block.ips, "x0");
  rules.push_back({{"tp", "f"}, {"ip", stringArray(privateRanges())}, {"ot", "d0"}});
  if (ruleMode) {
    rules.push_back({{"tp", "f"}, {"ip", {"geoip:cn"}}, {"ot", "d0"}});
    rules.push_back({{"tp", "f"}, {"do", stringArray(cnDirectRoutingDomains())}, {"ot", "d0"}});
    addListRule(rules, "do", airport.direct.domains, "d0");
    addListRule(rules, "ip", airport.direct.ips, "d0");
  }
  // Probe hosts, then download rules, then lane addresses: the probe rule must be reached first to
  // keep those hosts off p2.
  append(rules, probeRules);
  append(rules, downloadRules);
  append(rules, ipRules);
  if (ruleMode) {
    addListRule(rules, "do", airport.proxy.domains, "p0");
    addListRule(rules, "ip", airport.proxy.ips, "p0");
    if (adsBlock) rules.push_back({{"tp", "f"}, {"do", {"geosite:category-ads-all"}}, {"ot", "x0"}});
  }

  // In rule mode with ipIfNonMatchSupported no rule on the network alone is added, since it would
  // match whatever is left and no connection would count as unmatched. With blockUdp the value is
  // just "tcp", as the first rule has already taken UDP.
  if (!ruleMode || !capability.ipIfNonMatchSupported) {
    Json final = {{"tp", "f"}, {"network", blockUdp ? "tcp" : "tcp,udp"}, {"ot", "p0"}};
    if (plan != nullptr) final["fallbackTag"] = "p2";
    rules.push_back(std::move(final));
  } else if (plan != nullptr) {
    rules.push_back({{"tp", "f"}, {"ip", {"0.0.0.0/0", "::/0"}}, {"ot", "p0"}, {"fallbackTag", "p2"}});
  }

  if (plan != nullptr) {
    // Done in one pass at the end, so p0 rules from all tiers get the fallback; rules to p2 keep
    // "proxy" as theirs.
    for (auto& rule : rules)
      if (rule.value("ot", "") == "p0") rule["fallbackTag"] = "p2";
  }

  // airportBlockHasEntries matters in global mode only; rule mode takes "in" either way.
  const char* strategy = !ruleMode && airportBlockHasEntries ? "as" : "in";

  if (const auto count = countRegexpEntries(rules); count > 0) {
    // Reached when airport or user texts hold patterns the core cannot take, as trimming was
    // skipped for them; download patterns were left out earlier.
    if (!capability.regexSupported)
      throw RoutingRegexError(std::string(RoutingRegexError::kUnsupported), static_cast<int>(count), {}, {});
    // Counts the finished rules afresh, so a mismatch with the running budget fails here and not
    // in the core.
    if (const auto refused = finalRegexGuard(rules))
      throw RoutingRegexError(std::string(RoutingRegexError::kBudgetExceeded), static_cast<int>(count),
                              std::string(enumName(*refused)), "final_guard");
  }
  return {{"ds", strategy}, {"rl", std::move(rules)}};
}

}  // namespace kq
