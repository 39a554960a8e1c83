#pragma once
// What the settings page reads and opens beyond the settings store: the loaded core's capabilities,
// the connection session that the local proxy tile follows, the personal exit the chain row names,
// and the dialogs of its rows. Tests hand in their own; production() takes the process-wide ones.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QtCore/QString>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/async/observable.h"
#include "client/nodes/chain_exit.h"
#include "client/nodes/user_subscription_source.h"

class QWidget;

namespace kq {

class EntryPool;
class SettingsService;
class UserSubscriptionService;
class ZuvavOroz;

// What the page learns of the native core when it is set up.
struct SettingsCoreFacts {
  std::optional<nlohmann::ordered_json> capabilities;  // none: no core loaded, or no answer
  bool udpFailLoudBound = false;
};

// The core's capabilities and whether its UDP fail-loud group is bound. A core that is not loaded
// or not initialised, or a failing query, gives no capabilities; nothing is shown for it.
SettingsCoreFacts readSettingsCoreFacts(ZuvavOroz& core);

// The connection session as the local proxy tile shows it.
struct LocalProxySession {
  std::function<bool()> isConnected;
  // Every up or down of the session, while the subscription lives.
  std::function<Subscription(std::function<void(bool up)>)> watch;
  std::function<std::pair<int, int>()> activePorts;  // SOCKS and HTTP ports of the running session
};

// The chain proxy row's subtitle is made of these.
struct ChainExitFacts {
  bool flagUnreadable = false;  // the stored chain flag could not be read
  bool hostOwned = false;       // chaining is on and some personal source has a chosen exit
  std::optional<std::string> selectedExitName;

  static ChainExitFacts of(const UserSubscriptionService& service);
};

// The name of the first source's chosen exit while chaining is on; none when chaining is off, when
// no source has an exit, or when that source kept no name for it.
std::optional<std::string> selectedChainExitName(bool chainEnabled, const std::vector<UserSubscriptionSource>& sources);

std::string chainProxyRowSubtitle(const ChainExitFacts& facts, bool chinese);

// Opens a dialog over the context; true when it saved something.
using SettingsDialogOpener = std::function<QCoro::Task<bool>(QWidget* context)>;

struct SettingsPageParts {
  SettingsService* settings = nullptr;
  // May throw: a failure counts as a core without capabilities.
  std::function<SettingsCoreFacts()> readCore;
  LocalProxySession session;
  std::function<ChainExitFacts()> chainExit;
  // The chain proxy page as a dialog with the capability; true after a saved choice (the notice that
  // it applies on the next connection is its own).
  std::function<QCoro::Task<bool>(QWidget* context, OutboundChainCapability capability)> openChainProxy;
  // A row whose dialog is unset cannot be tapped.
  SettingsDialogOpener openPortsDialog, openLanSharing, openCustomDns;
  EntryPool* entryPool = nullptr;  // none: no entry network card

  // The process-wide settings, core, connection service and personal subscriptions; the ports, LAN
  // and DNS dialogs are left to the page's owner.
  static SettingsPageParts production();
};

}  // namespace kq
