/*
 * Connects the settings page to the process-wide services and words the chain proxy row.
 * production() fills the parts with small functions that look their service up at each call, so
 * the page gets the state of that moment. ChainExitFacts::of() condenses the subscription service
 * into three values, which chainProxyRowSubtitle() turns into one line.
 */
#include "client/settings/ui/settings_page_parts.h"

#include "client/connection/mird_core.h"
#include "client/connection/ui/chain_proxy_page.h"
#include "client/core/zuvavoroz.h"
#include "client/lanes/entry_pool.h"
#include "client/nodes/user_subscription_service.h"
#include "client/settings/settings_service.h"

namespace kq {

SettingsCoreFacts readSettingsCoreFacts(ZuvavOroz& core) {
  SettingsCoreFacts facts;
  try {
    facts.capabilities = core.queryCapabilities();
  } catch (...) {
    // Not loaded or not initialised yet: the page offers what needs no capability.
  }
  // Stands outside the try, so a core whose query failed can still report its UDP group.
  facts.udpFailLoudBound = core.udpFailLoudBound();
  return facts;
}

ChainExitFacts ChainExitFacts::of(const UserSubscriptionService& service) {
  return {service.chainIntentUnverified(), service.chainExitIsHostOwned(),
          selectedChainExitName(service.chainEnabled(), service.sources())};
}

// Stops at the first source with an exit even if its name is missing: a nameless k1 before a k2
// called "second" gives none, not "second".
std::optional<std::string> selectedChainExitName(bool chainEnabled, const std::vector<UserSubscriptionSource>& sources) {
  if (!chainEnabled) return std::nullopt;
  for (const UserSubscriptionSource& source : sources)
    if (source.hasChainExit()) return source.chainExitNodeName;
  return std::nullopt;
}

// The order of the checks matters: an unreadable flag wins over a named exit, so {true, true,
// "HK"} gives the re-select text.
std::string chainProxyRowSubtitle(const ChainExitFacts& facts, bool chinese) {
  if (facts.flagUnreadable) {
    return chinese ? "链式代理设置无法读取，请重新选择出口或关闭链式代理"
                   : "Chain proxy settings could not be read; re-select your exit or turn chain proxy off.";
  }
  if (facts.hostOwned) {
    return (chinese ? "已选择：" : "Selected: ") + facts.selectedExitName.value_or(chinese ? "个人节点" : "personal node");
  }
  return chinese ? "未启用 · 当前机场 → 个人出口 → 目标" : "Off · airport → personal exit → target";
}

SettingsPageParts SettingsPageParts::production() {
  SettingsPageParts parts;
  parts.settings = &SettingsService::instance();
  parts.entryPool = &EntryPool::instance();
  parts.readCore = [] { return readSettingsCoreFacts(ZuvavOroz::instance()); };
  parts.session.isConnected = [] { return MirdCore::instance().session.isRunning; };
  parts.session.watch = [](std::function<void(bool)> onChange) {
    return MirdCore::instance().runningNotifier.subscribe(std::move(onChange));
  };
  parts.session.activePorts = [] {
    const MirdCore::Session& session = MirdCore::instance().session;
    return std::pair<int, int>(session.socksPort, session.httpPort);
  };
  parts.chainExit = [] { return ChainExitFacts::of(UserSubscriptionService::instance()); };
  parts.openChainProxy = [](QWidget* context, OutboundChainCapability capability) {
    return openChainProxyPage(context, std::move(capability), UserSubscriptionService::instance());
  };
  return parts;
}

}  // namespace kq
