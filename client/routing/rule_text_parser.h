#pragma once
// The rule text parser: one line of rule text (prefixed entry, clash-style rule line, CIDR block or
// address, bare domain) becomes one normalised routing entry for the core's routing section, or a
// counted reason for skipping it. It never fails: a bad line from a panel or a subscription is
// skipped and counted, never passed on to break the whole configuration.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/foundation/enums/routing_enums.h"

namespace kq {

struct ParsedRuleEntry {
  RoutingEntryKind kind = RoutingEntryKind::domain;
  std::string value;

  bool operator==(const ParsedRuleEntry&) const = default;
};

// What one parse run accepted, converted and skipped, with up to five rejected lines as samples.
struct RuleParseCounters {
  static constexpr std::size_t kMaxSamples = 5;

  std::string label;
  std::int64_t accepted = 0;
  std::int64_t converted = 0;
  std::int64_t skippedComment = 0;
  std::int64_t skippedDirective = 0;
  std::int64_t rejected = 0;
  std::vector<std::string> samples;

  explicit RuleParseCounters(std::string label_) : label(std::move(label_)) {}
  // Counts the line as rejected and keeps it as a sample (cut to 117 characters plus "...").
  void reject(std::string_view line);
  // The summary line; empty when only accepted lines were seen.
  std::string summary() const;
  // Writes the summary line to the application log (nothing for a list of accepted lines only).
  void logSummary() const;
};

// The parsed form of one action's entries: domain-kind and IP-kind values, in order of first
// occurrence, without repeats.
struct RoutingRuleGroup {
  std::vector<std::string> domains;
  std::vector<std::string> ips;

  bool empty() const { return domains.empty() && ips.empty(); }
  std::size_t size() const { return domains.size() + ips.size(); }
};

// An IPv4 dotted quad (1-3 digits each, 0-255) or an IPv6 address that the system's address
// parser accepts.
bool isIpAddressLiteral(std::string_view text);
// An address, or an address, "/" and a prefix length (decimal digits, 0-32 or 0-128).
bool isCidrOrAddress(std::string_view text);

namespace RoutingRulesParse {

std::optional<ParsedRuleEntry> parseRuleText(std::string_view line, RuleParseCounters& counters);
// The same parse into `value` (which must not hold the line's text), reusing its room: a caller
// parsing many lines allocates nothing per line. `value` is unspecified when no entry is given.
std::optional<RoutingEntryKind> parseRuleTextInto(std::string_view line, RuleParseCounters& counters, std::string& value);

// Parses the lines of each list in turn under one label, turns wildcard "domain:"/"full:" entries
// into "regexp:" entries, removes repeats and logs the summary.
RoutingRuleGroup parseTier(std::initializer_list<const std::vector<std::string>*> lists, const std::string& label);
RoutingRuleGroup parseTier(const std::vector<std::string>& lines, const std::string& label);

// The wildcard conversion of one domain-kind value (unchanged unless "domain:"/"full:" with "*").
std::string convertWildcard(std::string_view value);

// Logs where the block, direct and proxy groups overlap (each group is its domains then its ips).
void reportTierOverlaps(const RoutingRuleGroup& block, const RoutingRuleGroup& direct, const RoutingRuleGroup& proxy,
                        std::string_view blockVsDirectWinner = "block", std::string_view blockVsProxyWinner = "block");
// Logs the airport block and proxy entries that the local CN-direct rules override.
void reportLocalCnDirectShadows(const RoutingRuleGroup& block, const RoutingRuleGroup& proxy);

// The report lines themselves (what the two reports log), for callers that collect them.
std::vector<std::string> tierOverlapLines(const RoutingRuleGroup& block, const RoutingRuleGroup& direct,
                                          const RoutingRuleGroup& proxy, std::string_view blockVsDirectWinner,
                                          std::string_view blockVsProxyWinner);
std::vector<std::string> localCnDirectShadowLines(const RoutingRuleGroup& block, const RoutingRuleGroup& proxy);

}  // namespace RoutingRulesParse
}  // namespace kq
