// MirdCore's configuration decisions (LAN exposure, chained exit, lane artefacts) handed to the
// configuration builder, and the core start with its sweep of stale configuration files.
#include <QDir>

#include <algorithm>

#include "client/connection/connect_stage_parts.h"
#include "client/connection/core_config_files.h"
#include "client/connection/mird_core.h"
#include "client/core/zuvavoroz.h"
#include "client/foundation/async/worker.h"
#include "client/foundation/errors/node_exceptions.h"
#include "client/foundation/text/strings.h"
#include "client/routing/proxy_config.h"
#include "client/settings/settings_service.h"

namespace kq {

namespace {

// The chain carries UDP for this exit only when the core chains TCP fail-closed and names the
// exit's protocol among its UDP exit protocols.
bool allowsUdpExit(const OutboundChainCapability& capability, const ServerNode& exit) {
  // Short-circuits before the protocol list is read: a core that fails this check carries no UDP
  // through the exit, even if its list names the protocol.
  if (!capability.supportsTcpChain()) return false;
  // Only the exit's protocol is normalised here, while the list entries are compared as they
  // stand. An exit protocol of "Shadowsocks" thus matches the entry "shadowsocks", but not an
  // entry spelled "Shadowsocks".
  const std::string protocol = toLowerAscii(trimmed(exit.protocol()));
  return std::find(capability.udpExitProtocols.begin(), capability.udpExitProtocols.end(), protocol) !=
         capability.udpExitProtocols.end();
}

// Picks one of two texts out of a summary that comes either as ready texts or as raw JSON;
// tlsSpecs selects the TLS ClientHello specs, otherwise the HTTP/2 profiles. Ready texts are
// returned unchanged, raw JSON goes through the matching normaliser, and any other alternative, or
// JSON that is not an object, gives nullopt.
std::optional<std::string> summaryText(const SubscriptionSummary& summary, bool tlsSpecs) {
  if (const auto* texts = std::get_if<CoreSubscriptionTexts>(&summary)) {
    return tlsSpecs ? texts->tlsClientHelloSpecs : texts->h2Profiles;
  }
  if (const auto* raw = std::get_if<json>(&summary); raw && raw->is_object()) {
    const char* snake = tlsSpecs ? "tls_clienthello_specs" : "h2_profiles";
    const char* camel = tlsSpecs ? "tlsClientHelloSpecs" : "h2Profiles";
    // The snake_case key wins when both spellings are present. The choice goes by presence alone,
    // so a null under the snake_case key still hides a camelCase value.
    const json* value = raw->contains(snake) ? &(*raw)[snake] : raw->contains(camel) ? &(*raw)[camel] : nullptr;
    if (!value) return std::nullopt;
    return tlsSpecs ? normalizeTlsClientHelloSpecs(*value) : normalizeH2Profiles(*value);
  }
  return std::nullopt;
}

// Takes dir by value so that the path lives in the coroutine frame, and the lambda copies it again
// for the worker. A QCoro task starts running when it is called, so the sweep is under way before
// the caller awaits it.
QCoro::Task<void> sweepAlongside(std::filesystem::path dir) {
  auto sweep = [dir] { sweepStaleCoreConfigs(dir); };
  co_await runOnWorker(sweep, "core-config-sweep");
}

}  // namespace

// Settles the decisions in dependency order: LAN exposure, rule snapshot, chained exit, then lane
// artefacts, because an exit can cancel the lane plan and the plan decides whether its artefacts
// survive. The result returns the same plan and artefacts that the builder received, so the caller
// must go on with those and not with the ones it passed in.
QCoro::Task<MirdCore::CoreConfigBuild> MirdCore::buildCoreConfig(ServerNode node, std::optional<json> capabilities,
                                                                 std::optional<std::string> connectionSessionId,
                                                                 std::optional<LaneIpSetSource> laneIpSet,
                                                                 std::optional<LaneRuleSetSource> laneRuleSet,
                                                                 std::optional<LaneSplitPlan> laneSplitPlan,
                                                                 std::shared_ptr<const RoutingRuleLists> rules) {
  ConnectStageParts& parts = stageParts();
  const ConnectSettingsSnapshot settings = connectSettings();

  // LAN exposure: only with complete credentials; otherwise the listeners stay on loopback.
  std::optional<LanExposure> lan;
  if (settings.lanProxyEnabled) {
    QCoro::Task<std::optional<LanProxyCreds>> reading = parts.lanProxyCreds ? parts.lanProxyCreds() : LanProxyCreds::read();
    const std::optional<LanProxyCreds> creds = co_await std::move(reading);
    // An empty user or password counts as missing, so the listeners are never opened to the
    // network with half a credential pair.
    if (creds && !creds->user.empty() && !creds->pass.empty()) {
      lan = LanExposure{"0.0.0.0", creds->user, creds->pass};
    } else {
      log("[MirdCore] LAN proxy toggle is ON but credentials are missing — falling back to loopback-only. User needs "
          "to set credentials in Settings → LAN Proxy.");
    }
  }

  std::vector<RuleSubscriptionSnapshotItem> snapshot;
  if (parts.userSubscriptionSnapshot) {
    QCoro::Task<std::vector<RuleSubscriptionSnapshotItem>> reading = parts.userSubscriptionSnapshot();
    snapshot = co_await std::move(reading);
  }

  // Chained exit: never together with a lane split.
  const OutboundChainCapability chain = OutboundChainCapability::parse(capabilities);
  std::optional<ServerNode> exit;
  // Without this hook there is no exit, and the chain checks below are skipped. The hook receives
  // the parsed capability, so it can weigh what the core supports before it names an exit.
  if (parts.chainExitStatus) {
    QCoro::Task<std::optional<ServerNode>> reading = parts.chainExitStatus(chain);
    exit = co_await std::move(reading);
  }
  bool exitCarriesUdp = false;
  if (exit) {
    exitCarriesUdp = allowsUdpExit(chain, *exit);
    // The entry node is checked only when an exit exists, since the same node may be used freely
    // without a chain. Throwing here ends the build before any configuration is produced.
    if (!isChainSafeTcpOutbound(node)) {
      throw ChainProxyError("chain_entry_protocol_unsupported", "The selected airport node cannot be used as a TCP chain entry.");
    }
    if (laneSplitPlan) {
      // The reason is recorded against the entry node, and only if a plan was really dropped; a
      // chain without a lane plan records nothing.
      if (parts.recordLaneReason) parts.recordLaneReason(node, "disabled_chain");
      laneSplitPlan.reset();
    }
  }

  // Lane artefacts follow the plan.
  if (!laneSplitPlan) {
    // Both sources are cleared so that neither the builder nor the result refers to an artefact
    // that no plan uses.
    laneRuleSet.reset();
    laneIpSet.reset();
  } else {
    if (laneRuleSet) laneSplitPlan = LaneSplitPlan::withLaneRuleSet(*laneSplitPlan);
    // Builds on the plan from the line above, so a rule set mark set there is carried into this
    // call. Every surviving plan passes through one of the two branches, which keeps its IP set
    // state in step with laneIpSet.
    laneSplitPlan = laneIpSet ? LaneSplitPlan::withLaneIpSet(*laneSplitPlan, node.protocol())
                              : LaneSplitPlan::withoutLaneIpSet(*laneSplitPlan);
  }

  // Absent capabilities become an empty object, so the two capability checks below read them like
  // a core that reports nothing.
  const json caps = capabilities.value_or(json::object());
  ProxyConfigInputs inputs(node);
  inputs.userRuleGroups = std::move(snapshot);
  if (parts.subscriptionSummary) {
    const SubscriptionSummary summary = parts.subscriptionSummary();
    inputs.tlsClientHelloSpecs = summaryText(summary, true);
    inputs.h2Profiles = summaryText(summary, false);
  }
  inputs.socksPort = session.socksPort;
  inputs.httpPort = session.httpPort;
  // Copies the lists, because the shared object is const and may have other holders; a null
  // pointer leaves the default value in place.
  if (rules) inputs.airportRules = *rules;
  inputs.routingCapability = parseRoutingCapability(caps);
  inputs.routeMode = session.routeMode;
  inputs.mixedInboundSupported = ProxyConfig::mixedInboundSupported(caps);
  // The plan and both sources are copied here, not moved, because the result takes them over after
  // the build.
  inputs.lanePlan = laneSplitPlan;
  inputs.laneRuleSet = laneRuleSet;
  inputs.laneIpSet = laneIpSet;
  inputs.lanExposure = lan;
  inputs.socksEnabled = settings.socksEnabled;
  inputs.connectionSessionId = connectionSessionId;
  inputs.chainExit = exit;
  inputs.chainExitCarriesUdp = exitCarriesUdp;
  inputs.allowIntranetDns = settings.allowIntranetDns;
  QCoro::Task<std::string> building =
      parts.buildProxyConfig ? parts.buildProxyConfig(std::move(inputs)) : ProxyConfig::instance().buildProxyConfig(std::move(inputs));
  std::string configuration = co_await std::move(building);

  CoreConfigBuild result;
  // True only when an exit exists and cannot carry UDP; without a chain it stays false, so callers
  // need not test chainActive first.
  result.chainUdpBlocked = exit && !exitCarriesUdp;
  result.chainActive = exit.has_value();
  result.configuration = std::move(configuration);
  result.laneIpSet = std::move(laneIpSet);
  result.laneRuleSet = std::move(laneRuleSet);
  result.laneSplitPlan = std::move(laneSplitPlan);
  co_return result;
}

QCoro::Task<std::int64_t> MirdCore::startCoreWithConfig(std::string configuration) {
  // An explicitly set directory takes precedence over the system's temporary folder, which lets a
  // test sweep a folder of its own.
  const std::filesystem::path dir = staleConfigDir_ ? *staleConfigDir_ : std::filesystem::path(QDir::tempPath().toStdString());
  // The sweep runs beside the native start and is joined after it, so no file work outlives the
  // connect that started it; it never fails.
  QCoro::Task<void> sweeping = sweepAlongside(dir);
  // The sweep task is held in a local while the core starts, so the two overlap. The start's code
  // is kept until the sweep has been joined and is returned unchanged.
  const std::int64_t code = co_await core_->start(std::move(configuration));
  co_await std::move(sweeping);
  co_return code;
}

}  // namespace kq
