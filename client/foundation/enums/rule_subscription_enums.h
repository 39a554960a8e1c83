#pragma once
// Rule subscriptions: sources, actions, formats and rule blobs.
// Declaration order is the order of positions; wire texts are what the values are stored as.
#include "client/foundation/enums/enum_names.h"

namespace kq {

KQ_WIRE_ENUM(RuleSubscriptionSource, (upstream, userManaged, airportDefault, unknown),
             "upstream", "user_managed", "airport_default", "unknown");
KQ_WIRE_ENUM(RuleSubscriptionAction, (direct, proxy, reject),
             "DIRECT", "PROXY", "REJECT");
KQ_WIRE_ENUM(RuleEntryAction, (direct, proxy, block),
             "direct", "proxy", "block");
KQ_WIRE_ENUM(RuleSubscriptionFormat, 
             (clashFull, clashProvider, surge, quantumult, shadowrocket, v2rayPlaintext, autoproxy, domainList,
             unknown),
             "clash_full", "clash_provider", "surge", "quantumult", "shadowrocket", "v2ray_plaintext",
             "autoproxy", "domain_list", "unknown");
KQ_ENUM(RuleBlobFailureKind, sizeLimit, integrity, decode, download, timeout, superseded, unknown);
KQ_ENUM(LocalRuleDraftSyncState, syncing, cloudUnsupported);
KQ_ENUM(RoutingRulesApplyOutcome, applied, deferredUntilReconnect, notConnected);

// The label a rule subscription format is shown with.
constexpr std::string_view ruleSubscriptionFormatLabel(RuleSubscriptionFormat format) {
  constexpr std::array<std::string_view, enumCount<RuleSubscriptionFormat>()> labels{
      "Clash 完整规则", "Clash 规则集", "Surge", "Quantumult X", "Shadowrocket", "V2Ray 文本", "AutoProxy", "纯域名列表", "未识别格式"};
  return labels[enumPosition(format)];
}

}  // namespace kq
