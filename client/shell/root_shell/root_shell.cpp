/*
 * Keeps the state behind the app's main screen: it loads nodes, user data and plans, owns the
 * connection and node choice, and reacts to commands, airport switches and version changes.
 * initState launches detached coroutines. After a wait they check the shared life flag, and before
 * storing loaded data also the login generation and airport. Refresh requests share one coalescing
 * task. changed asks the screen to rebuild; release lowers the life flag first, so coroutines that
 * resume later leave the shell alone.
 */
#include "client/shell/root_shell/root_shell.h"

#include <type_traits>

#include <QtCore/QUrl>

#include "client/connection/mird_core.h"
#include "client/connection/tunnel.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/async/timeout.h"
#include "client/foundation/async/when_all.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/node_exceptions.h"
#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/foundation/platform/local_host.h"
#include "client/foundation/text/strings.h"
#include "client/nodes/node_list_rules.h"
#include "client/nodes/node_refresh.h"
#include "client/nodes/scope_token.h"
#include "client/support/error_diagnostic_text.h"
#include "client/foundation/platform/child_process.h"

namespace kq {
namespace {

// Tells a request replaced by a newer one from a real failure, so the node loads can drop it
// without reporting an error. Rethrowing is the way to learn the type held by an exception_ptr.
bool isSuperseded(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const RequestScopeSupersededException&) {
    return true;
  } catch (const SubscriptionFetchSupersededException&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Gives the reason when access to the subscription was refused, and none for any other failure,
// which then takes the ordinary error path.
std::optional<SubscriptionAccessReason> accessReason(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const SubscriptionAccessException& e) {
    return e.reason();
  } catch (...) {
    return std::nullopt;
  }
}

// Runs work whose failure is only written down.
QCoro::Task<void> logFailure(QCoro::Task<void> task, std::function<void(const std::string&)> log, std::string prefix) {
  try {
    co_await std::move(task);
  } catch (...) {
    if (log) log(prefix + errorText(std::current_exception()));
  }
}

// A task that is already finished, for callers that must return or await one when there is no
// work.
QCoro::Task<void> nothing() { co_return; }

// The pack is fetched again at once (joining a fetch of the same scope); nobody waits for it.
QCoro::Task<void> forcedRulesRefresh(RoutingRules* rules) { (void)co_await rules->refresh(true); }

template <typename T>
QCoro::Task<T> unavailable(const char* what) {
  // The throw happens inside the coroutine, so the caller meets it at co_await and not at the
  // call. The returns after it make the function a coroutine for void and for value types.
  throw UnimplementedError(std::string(what) + " is not available yet in this build");
  if constexpr (std::is_void_v<T>) {
    co_return;
  } else {
    co_return T{};
  }
}

}  // namespace

std::string shellTabName(int index) {
  // The order is that of the tab indexes. An index outside the range still gets a name, such as
  // "Tab7", so a breadcrumb can be written for it.
  static const char* names[kShellTabCount] = {"Home", "Subscription", "Invite", "Announcements", "Profile", "Settings"};
  if (index >= 0 && index < kShellTabCount) return names[index];
  return "Tab" + std::to_string(index);
}

QCoro::Task<TunnelTeardownResult> teardownTunnelBounded(std::function<QCoro::Task<void>()> presentationUpdate,
                                                        std::function<QCoro::Task<bool>()> disconnect,
                                                        std::function<QCoro::Task<bool>()> connectedCheck,
                                                        ConnectFences& fences, Clock& clock) {
  // The epoch advances here and again at the end, so an epoch read before or during the teardown
  // no longer matches afterwards. The counter marks the time in between.
  fences.advanceEpoch();
  ++fences.boundedTeardownsInFlight;
  TunnelTeardownResult result;
  try {
    // Each of the two steps has its own limit, so a disconnect that hangs cannot keep the
    // presentation update from running.
    co_await withTimeout(disconnect(), kTeardownStepLimit, clock);
    result.stillConnected = co_await withTimeout(connectedCheck(), kTeardownStepLimit, clock);
  } catch (...) {
    result.error = std::current_exception();
    // After an error or a time-out the tunnel's state is unknown and counts as still connected, so
    // the caller can warn instead of reporting a closed tunnel.
    result.stillConnected = true;
  }
  std::exception_ptr presentationError;
  try {
    co_await presentationUpdate();
  } catch (...) {
    // Kept back until the epoch and the counter are settled. Rethrown here, it would leave the
    // teardown counted as in flight for good.
    presentationError = std::current_exception();
  }
  fences.advanceEpoch();
  // Checked before the decrement, so the counter cannot go below zero.
  if (fences.boundedTeardownsInFlight <= 0) throw StateError("Connection teardown was ended without being started");
  --fences.boundedTeardownsInFlight;
  if (presentationError) std::rethrow_exception(presentationError);
  co_return result;
}

QCoro::Task<bool> openExternalUrl(std::string address, UrlLauncher& launcher, LastResortOpen lastResort,
                                  std::function<void(const std::string&)> debugLog) {
  // Strict mode refuses malformed text instead of correcting it. An address without a scheme is
  // refused as well, since there would be nothing to compare with https.
  const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
  if (!url.isValid() || url.scheme().isEmpty()) co_return false;
  if (url.scheme() != QStringLiteral("https")) {
    if (debugLog) debugLog("[RootShellNew] Blocked non-HTTPS URL: " + address);
    co_return false;
  }
  if (isLocalNetworkHost(url.host().toStdString())) {
    if (debugLog) debugLog("[RootShellNew] Blocked local URL: " + address);
    co_return false;
  }
  // The encoded form goes to the launchers, with non-ASCII characters of the path percent-encoded.
  const std::string text = url.toString(QUrl::FullyEncoded).toStdString();
  try {
    // Three ways are tried in turn: the external opener, the default opener and the last resort.
    // An exception counts as a refusal, so it leads on to the next way instead of reaching the
    // caller.
    if (co_await launcher.openExternal(text)) co_return true;
  } catch (...) {
  }
  try {
    if (co_await launcher.openDefault(text)) co_return true;
  } catch (...) {
  }
  if (!lastResort) co_return false;
  try {
    co_return (co_await lastResort(text)) == 0;
  } catch (...) {
    co_return false;
  }
}

namespace {
// Gives the program's exit code, or -1 when it was stopped after ten seconds; openExternalUrl
// takes only zero as success. The address is passed as one argument of its own and goes through no
// shell.
QCoro::Task<int> runXdgOpen(std::string url, Clock* clock) {
  std::vector<std::string> arguments{std::move(url)};
  const ChildProcessResult result =
      co_await runChildToCompletion(std::string("xdg-open"), std::move(arguments), std::chrono::seconds(10), *clock);
  co_return result.timedOut ? -1 : result.exitCode;
}
}  // namespace

LastResortOpen xdgOpenLastResort(Clock& clock) {
  Clock* c = &clock;
  // The function keeps only a pointer to the clock, which must outlive it.
  return [c](std::string url) { return runXdgOpen(std::move(url), c); };
}

// Parts for a shell with no services behind it: loads fail with a "not available" error, while
// values that are merely read get fixed defaults. The service objects are static because the parts
// hold plain pointers to them, so shells built from these parts share them.
RootShellParts RootShellParts::unavailable(Clock& clock) {
  static UnavailableSubscriptionNodes subscriptions;
  static UnavailableUserApi users;
  // Its parts say they are not available; it never reads the clock before that.
  static RoutingRules routingRules(RoutingRulesParts::unavailable(Clock::system()));
  static NoUpdateService updates;
  RootShellParts p;
  p.clock = &clock;
  p.airportId = [] { return std::string("default"); };
  p.loginGeneration = [] { return std::int64_t{0}; };
  p.customerServiceEnabled = [] { return false; };
  p.brandingUrl = [](const std::string&) { return std::optional<std::string>(); };
  p.subscriptions = &subscriptions;
  p.users = &users;
  // The helper needs its namespace here, because this member function has the same name and hides
  // it.
  p.fetchSubscription = [] { return kq::unavailable<ShellSubscription>("The subscription summary"); };
  p.queryAction = [](std::string) { return kq::unavailable<nlohmann::ordered_json>("The panel"); };
  p.routingRules = &routingRules;
  p.updates = &updates;
  p.reloadSettings = []() -> QCoro::Task<void> { co_return; };
  p.tunnelMode = [] { return TunnelMode::systemProxy; };
  p.storedRouteMode = [] { return std::string("rule"); };
  p.lastUsedNode = [] { return std::optional<std::string>(); };
  p.fences = &ConnectFences::instance();
  p.entryPool = &EntryPool::instance();
  p.takePendingTunReconnect = [](std::function<bool()>) {
    return kq::unavailable<std::optional<nlohmann::ordered_json>>("The pending TUN reconnect request");
  };
  p.commands = &ShellCommandBus::instance();
  // False stops loadInitialData before the entitlement watch and the pending reconnect.
  p.restoreDurableNode = [](std::vector<ServerNode>) -> QCoro::Task<bool> { co_return false; };
  p.preloadInvite = [] { return kq::unavailable<void>("Invite information"); };
  p.preloadNotices = [] { return kq::unavailable<void>("The announcement list"); };
  p.preloadDevices = [] { return kq::unavailable<void>("The device list"); };
  return p;
}

// The clock must be set, as it is dereferenced before the body runs. The body fills the gaps in
// the setups of the connection and node choice from the shell's own parts; a value the caller
// already gave is kept. The loads themselves begin in initState.
RootShell::RootShell(RootShellParts parts) : parts_(std::move(parts)), clock_(*parts_.clock) {
  airportId_ = parts_.airportId ? parts_.airportId() : std::string();
  ConnectionMixinSetup setup = parts_.connection;
  setup.presenter = this;
  if (!setup.tunnel) setup.tunnel = &Tunnel::instance();
  if (!setup.clock) setup.clock = &clock_;
  if (!setup.texts) setup.texts = parts_.texts;
  if (!setup.entryPool) setup.entryPool = parts_.entryPool;
  if (!setup.subscriptions) setup.subscriptions = parts_.subscriptions;
  if (!setup.tunnelMode) setup.tunnelMode = parts_.tunnelMode;
  if (!setup.storedRouteMode) setup.storedRouteMode = parts_.storedRouteMode;
  if (!setup.accountUsage) {
    // Reads subscription_ at each call, so the usage follows later loads. Until the first one
    // succeeds there is none.
    setup.accountUsage = [this]() -> std::optional<AccountUsage> {
      if (!subscription_) return std::nullopt;
      return AccountUsage{subscription_->planId, subscription_->expiresAt,
                          subscription_->upload + subscription_->download, subscription_->total};
    };
  }
  connection_ = std::make_unique<ConnectionMixin>(std::move(setup));
  NodeChoiceParts& choice = parts_.nodeChoice;
  if (!choice.clock) choice.clock = &clock_;
  if (!choice.texts) choice.texts = parts_.texts;
  if (!choice.debugLog) choice.debugLog = parts_.debugLog;
  if (!choice.supersedeAutoConnect) choice.supersedeAutoConnect = parts_.connection.supersedeStartupAutoConnect;
  if (!choice.raiseSessionTeardownEpoch) {
    ConnectFences* fences = parts_.fences;
    choice.raiseSessionTeardownEpoch = [fences] { fences->advanceEpoch(); };
  }
  NodeChoiceHost& host = *this;
  nodeChoice_ = std::make_unique<NodeChoice>(host, choice);
  makeEntitlementHost();
}

RootShell::~RootShell() { release(); }

void RootShell::changed() {
  // After release this is silent, so a coroutine that resumes late cannot call into a screen that
  // is gone.
  if (*life_ && onChanged) onChanged();
}

void RootShell::debug(const std::string& line) const {
  if (parts_.debugLog) parts_.debugLog(line);
}

std::string RootShell::text(const char* english, const char* chinese) const {
  // Both Chinese locales share one text; without a texts object the English one is used.
  if (parts_.texts && (parts_.texts->localeName() == "zh" || parts_.texts->localeName() == "zh_TW")) return chinese;
  return english;
}

bool RootShell::current(const Life& life, std::int64_t generation, const std::string& airport) const {
  // The life flag is tested first: it is shared and survives the shell, while the members read
  // after it may already be destroyed when a coroutine resumes.
  return *life && parts_.loginGeneration() == generation && airportId_ == airport;
}

void RootShell::initState() {
  // A second call does nothing, so subscriptions and loads are not started twice.
  if (started_) return;
  started_ = true;
  // Raised before anything starts, so work that still carries an epoch from before this shell is
  // outdated.
  parts_.fences->advanceEpoch();
  airportId_ = parts_.airportId();
  std::weak_ptr<bool> weak = life_;
  connection_->attach();
  if (parts_.commands)
    commandSubscription_ = parts_.commands->listen([this](ShellCommand c) { spawnDetached(onShellCommand(c), "shell command"); });
  if (parts_.watchAirport)
    airportSubscription_ = parts_.watchAirport([this](const std::string& id) { onAirportConfigChanged(id); });
  versionSubscription_ = parts_.subscriptions->onVersionChanged([this] {
    if (!*life_) return;
    if (parts_.appLog) parts_.appLog("[RootShell] subscription_version changed → proactive refresh (nodes + user data)");
    spawnDetached(requestRefresh(), "root shell version refresh");
  });
  spawnDetached(initialTunnelCheck(), "root shell initial tunnel check");
  if (parts_.initTray)
    parts_.initTray([this, weak] {
      // The tray may keep this callback longer than the shell lives. It holds the life flag weakly
      // and does nothing once the shell is released or destroyed.
      if (auto life = weak.lock(); life && *life) spawnDetached(toggleFromTray(), "tray connection toggle");
    });
  spawnDetached(loadInitialData(), "root shell initial data");
  scheduleUpdateCheck();
  if (parts_.preventWindowClose) parts_.preventWindowClose();
  observeConnectivity();
}

void RootShell::release() {
  // The destructor calls this too, so a shell released earlier must pass through without a second
  // disconnect.
  if (!*life_) return;
  *life_ = false;
  // The life flag is down by now, so a callback that still fires returns at its own check.
  updateTimer_.cancel();
  versionSubscription_.reset();
  airportSubscription_.reset();
  commandSubscription_.reset();
  connectivitySubscription_.reset();
  if (entitlementHost_) entitlementHost_->stop();
  if (auto* probe = connection_->tunRuleModeProbe()) probe->cancelSubscription();
  Tunnel& tunnel = connection_->tunnel();
  // A connect still under way counts as well as an active tunnel, because it could otherwise
  // finish with no shell left to stop it.
  if (started_ && (tunnel.isTunnelActive() || connection_->busy() || tunnel.manager().hasConnectActivity())) {
    // Leaving the shell (sign-out) takes the connection down; nobody waits for it. Without a
    // session there is nothing to take down (and at exit nothing would finish it).
    spawnDetached([](Tunnel* tunnel) -> QCoro::Task<void> {
      // This coroutine uses the tunnel alone and no member of the shell, which may be destroyed
      // before the disconnect ends.
      try {
        QCoro::Task<bool> disconnecting = tunnel->disconnect();
        (void)co_await std::move(disconnecting);
      } catch (...) {
      }
    }(&tunnel), "root shell release disconnect");
  }
}

// ---------------------------------------------------------------- navigation

QCoro::Task<void> RootShell::switchTab(int index) {
  // Choosing the current tab matters only while a sub page covers it. A request that arrives
  // during the pause of another switch is dropped, not queued.
  if ((index == tabIndex_ && subPage_ == SubPage::none) || switching_) co_return;
  if (parts_.addNavigation) parts_.addNavigation(shellTabName(index));
  switching_ = true;
  changed();
  Life life = life_;
  // The old page stays for the length of the pause with switching_ set. Index, sub page and flag
  // then change together before one rebuild.
  co_await clock_.sleep(kTabSwitchPause);
  if (!*life) co_return;
  tabIndex_ = index;
  subPage_ = SubPage::none;
  switching_ = false;
  changed();
}

void RootShell::openSubPage(SubPage page, std::optional<std::string> breadcrumb) {
  if (breadcrumb && parts_.addNavigation) parts_.addNavigation(*breadcrumb);
  subPage_ = page;
  changed();
}

void RootShell::choosePlan(Plan plan) {
  // Stored before the page changes, so the checkout finds its plan at the rebuild.
  chosenPlan_ = std::move(plan);
  subPage_ = SubPage::checkout;
  changed();
}

void RootShell::closeSubPage() {
  auto& handlers = SubPageBackHandlers::instance();
  // A handler inside the sub page may take the back step for itself. The sub page then stays open
  // and is only rebuilt.
  if (handlers.consume()) {
    changed();
    return;
  }
  const SubPage closed = subPage_;
  subPage_ = SubPage::none;
  changed();
  // A checkout may have changed the subscription or the balance, so leaving it reloads them.
  // Closing another sub page loads nothing.
  if (closed == SubPage::checkout) spawnDetached(reloadUserData(), "root shell user data reload");
}

void RootShell::openNetworkSettings() {
  if (parts_.addNavigation) parts_.addNavigation("NetworkSettings");
  // Index 5 is "Settings" in shellTabName.
  spawnDetached(switchTab(5), "root shell network settings");
}

QCoro::Task<void> RootShell::onShellCommand(ShellCommand command) {
  if (!*life_) co_return;
  switch (command) {
    case ShellCommand::openNetworkSettings:
      openNetworkSettings();
      break;
    case ShellCommand::toggleConnection: {
      QCoro::Task<void> toggling = toggleFromTray();
      co_await std::move(toggling);
      break;
    }
    default:
      // Any command without a case of its own brings the window forward, and a failure to do so is
      // ignored.
      try {
        if (parts_.showWindow) parts_.showWindow();
      } catch (...) {
      }
      break;
  }
}

void RootShell::onCheckoutSuccess() {
  tabIndex_ = 0;
  // A second success during a running series starts no new one.
  if (!purchaseRefresh_) {
    purchaseRefresh_.emplace(refreshAfterPurchase());
    Life life = life_;
    // The helper waits for the series and then clears it, so that the next purchase can start
    // another. It takes its values as parameters, since these live in the coroutine's frame, while
    // captures would die with the temporary lambda at its first suspension.
    spawnDetached([](RootShell* self, Life life, SharedTask<void> run) -> QCoro::Task<void> {
      try {
        co_await run.get();
      } catch (...) {
      }
      if (*life) self->purchaseRefresh_.reset();
    }(this, life, *purchaseRefresh_), "root shell purchase refresh");
  }
  closeSubPage();
}

QCoro::Task<void> RootShell::refreshAfterPurchase() {
  Life life = life_;
  Clock& clock = clock_;
  // Refreshes at once, 4 seconds after that pass and 8 seconds after the next, so a purchase that
  // shows up late is still picked up. A failed pass does not stop the following ones.
  for (std::chrono::seconds delay : {std::chrono::seconds(0), std::chrono::seconds(4), std::chrono::seconds(8)}) {
    if (delay.count() > 0) co_await clock.sleep(delay);
    if (!*life) co_return;
    try {
      co_await requestRefresh();
    } catch (...) {
    }
  }
}

// ---------------------------------------------------------------- nodes

void RootShell::reselect(const std::vector<ServerNode>& list) {
  const std::optional<ServerNode>& selected = connection_->selectedNode();
  if (!selected) return;
  // A selection that matches several nodes (or none) keeps its old object.
  if (const ServerNode* match = findUniqueMatch(list, *selected)) select(*match);
}

void RootShell::setNodes(std::optional<std::vector<ServerNode>> list) {
  // The connection gets an empty list when there is none, while node choice keeps the difference
  // between no list yet and an empty one.
  connection_->setNodes(list.value_or(std::vector<ServerNode>{}));
  nodeChoice_->setNodes(std::move(list));
}

void RootShell::select(std::optional<ServerNode> node) { connection_->selectNode(std::move(node)); }

QCoro::Task<NodeLoadResult> RootShell::loadNodes(std::optional<std::string> airportId, bool force, bool quiet,
                                                 bool reuseRefresh) {
  // One load runs from the request to the stored list. The login and airport are noted here
  // because both may change during the waits below. With force the cache is cleared and the list
  // fetched anew; without it the fast load may answer from an expired copy.
  const std::int64_t n = ++nodeSequence_;
  const std::string airport = airportId.value_or(airportId_);
  const std::int64_t generation = parts_.loginGeneration();
  Life life = life_;
  NodeChoice& choice = *nodeChoice_;  // touched after a wait only while the shell lives
  Completer<void> completion;
  if (reuseRefresh || quiet) {
    // The running refresh's completion (a quiet load shares it, creating one when none runs).
    completion = choice.refreshCompletion();
  } else {
    if (choice.refreshing()) {
      // Without force the running refresh is enough, so this request ends at once.
      if (!force) co_return NodeLoadResult{n, false, false};
      // A forced load does not run beside another refresh. It marks another pass as wanted, waits
      // for the running one to end and then starts over, provided the shell lives and the login is
      // the same.
      requestShellReload();
      if (auto running = choice.refreshDone()) co_await running->get();
      if (*life && parts_.loginGeneration() == generation) co_return co_await loadNodes(airport, true, false);
      co_return NodeLoadResult{n, false, true};
    }
    completion = choice.beginRefresh();
  }
  NodeLoadResult result{n, false, false};
  std::exception_ptr failure;
  bool startBackground = false;
  try {
    choice.clearLoadError();
    std::optional<std::vector<ServerNode>> loaded;
    if (force) {
      // A new pointer marks the newest forced load. A background refresh compares it with the one
      // it saw at its start and discards its own list when they differ.
      forcedToken_ = std::make_shared<int>(0);
      co_await parts_.subscriptions->clearCache(true, false);
      loaded = co_await parts_.subscriptions->fetchNodes(true);
    } else {
      FastLoadResult fast = co_await parts_.subscriptions->fastLoad();
      loaded = std::move(fast.nodes);
      // Started once this load is over: a refresh started while it runs would see the load in
      // progress and never run.
      startBackground = fast.expired;
    }
    // The list belongs to the airport and login noted at the start; after a change of either it is
    // not stored.
    if (!*life || airportId_ != airport || parts_.loginGeneration() != generation) {
      result = {n, false, true};
    } else {
      const auto before = choice.nodes();
      bool rebuildNeeded = false;
      if (loaded) {
        // A first list or one of another length needs a rebuild. Only lists of equal length are
        // compared by content.
        rebuildNeeded = !before || before->size() != loaded->size();
        if (!rebuildNeeded && !loaded->empty()) rebuildNeeded = nodeListChanged(*before, *loaded);
      }
      // Stored even when the sampled comparison saw no change: the picker shows the stored list.
      setNodes(std::move(loaded));
      const auto stored = choice.nodes();
      result.hasNodes = stored && !stored->empty();
      if (result.hasNodes) {
        if (!connection_->selectedNode()) {
          // With nothing selected, the node used last is taken if the new list has one of that
          // name, else the first node. With "b" as the last node and a list of "a" and "b", "b" is
          // selected.
          const auto last = parts_.lastUsedNode();
          const ServerNode* pick = &stored->front();
          if (last && !last->empty())
            for (const auto& node : *stored)
              if (node.name() == *last) {
                pick = &node;
                break;
              }
          select(*pick);
          rebuildNeeded = true;
        } else {
          reselect(*stored);
        }
      }
      if (rebuildNeeded) changed();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Handled after the catch block because C++ does not allow co_await inside a handler, and the
  // revoked-access path has to wait for the teardown.
  if (failure) {
    if (isSuperseded(failure)) {
      // A newer request has taken over and will bring its own list, so this one is not reported as
      // failed.
      result = {n, false, false};
    } else if (auto reason = accessReason(failure)) {
      result = {n, false, true};
      if (current(life, generation, airport)) {
        choice.markLoadFailed();
        co_await handleRevokedAccess(*reason);
      }
    } else {
      // A failure node choice does not record (an account or airport change) leaves nothing behind.
      const bool recorded = !current(life, generation, airport) || choice.handleLoadError(failure);
      result = {n, false, recorded};
      if (*life) debug("[RootShellNew] Failed to load nodes: " + errorText(failure));
    }
  }
  if (*life) {
    // Reached after failures as well. A forced load may be waiting for this completion and would
    // hang if it stayed open.
    choice.endRefresh(completion, !quiet || reuseRefresh);
  } else if (!completion.isCompleted()) {
    completion.complete();  // whoever waits for this load goes on without the shell
  }
  if (startBackground && *life && !choice.refreshing() && !backgroundRefreshRunning_)
    spawnDetached(refreshNodesInBackground(), "root shell background nodes");
  co_return result;
}

QCoro::Task<void> RootShell::loadNodesForRefresh() {
  QCoro::Task<NodeLoadResult> load = loadNodes(std::nullopt, true, false, true);
  (void)co_await std::move(load);
}

QCoro::Task<void> RootShell::refreshNodesInBackground() {
  if (backgroundRefreshRunning_) co_return;
  if (nodeChoice_->refreshing()) {
    debug("[RootShellNew] Background refresh deferred — forced loadNodes already in flight");
    co_return;
  }
  // Lets one background refresh run at a time. The flag is lowered at the end only in a living
  // shell, as nobody reads it afterwards.
  backgroundRefreshRunning_ = true;
  debug("[RootShellNew] Background refresh started");
  const auto token = forcedToken_;
  const std::int64_t generation = parts_.loginGeneration();
  const std::string airport = airportId_;
  Life life = life_;
  std::exception_ptr failure;
  try {
    std::vector<ServerNode> list = co_await parts_.subscriptions->fetchNodes(true);
    if (!*life) co_return;
    if (forcedToken_ != token || parts_.loginGeneration() != generation || airportId_ != airport) {
      debug("[RootShellNew] Background refresh superseded by forced refresh, discarding " + std::to_string(list.size()) + " nodes");
    } else if (!list.empty()) {
      // An empty answer is ignored and the stored list stays. The count is taken before the move
      // empties the list.
      const std::size_t count = list.size();
      setNodes(std::move(list));
      reselect(*nodeChoice_->nodes());
      changed();
      debug("[RootShellNew] Background refresh completed: " + std::to_string(count) + " nodes");
    }
  } catch (...) {
    failure = std::current_exception();
  }
  std::optional<SubscriptionAccessReason> revoked;
  if (failure && *life && !isSuperseded(failure)) {
    revoked = accessReason(failure);
    if (revoked) {
      nodeChoice_->markLoadFailed();
      if (!current(life, generation, airport)) revoked.reset();
    } else {
      if (NodeRefresh::isSessionRejection(failure)) {
        // The epoch is raised before the handlers run, so work fenced by the old one is already
        // outdated when they act on the rejected session.
        if (parts_.nodeChoice.raiseSessionTeardownEpoch) parts_.nodeChoice.raiseSessionTeardownEpoch();
        NodeRefresh::dispatchError(parts_.nodeChoice.onSessionRejected, parts_.nodeChoice.onLogout, failure);
      }
      debug("[RootShellNew] Background refresh failed: " + errorText(failure));
    }
  }
  // backgroundRefreshRunning_ is still set here, so no other background refresh starts during the
  // teardown.
  if (revoked) co_await handleRevokedAccess(*revoked);
  if (*life) backgroundRefreshRunning_ = false;
}

QCoro::Task<void> RootShell::handleRevokedAccess(SubscriptionAccessReason reason) {
  std::string message;
  if (reason == SubscriptionAccessReason::expired) {
    message = parts_.texts ? std::string(parts_.texts->yourSubscriptionHasExpiredRenewIt()) : "Subscription expired";
  } else {
    message = parts_.texts ? std::string(parts_.texts->yourTrafficAllowanceHasBeenUsed()) : "Traffic allowance exhausted";
  }
  Life life = life_;
  // teardownTunnelBounded runs this after the disconnect attempt, whether or not that succeeded.
  // The list is therefore cleared even when the tunnel would not close, unless the shell was
  // released meanwhile.
  auto presentation = [this, life, message]() -> QCoro::Task<void> {
    if (!*life) co_return;
    connection_->setNodes({});
    nodeChoice_->clearNodesForRevokedAccess(message);
  };
  ConnectionMixin* connection = connection_.get();
  const TunnelTeardownResult result = co_await teardownTunnelBounded(
      presentation, [connection] { return connection->disconnectAndFinish(); },
      [connection]() -> QCoro::Task<bool> { co_return connection->tunnel().isTunnelActive(); }, *parts_.fences, clock_);
  if (!*life) co_return;
  const std::string reasonText(enumWire(reason));
  // Only a disconnect without an error and a tunnel seen inactive count as closed. Otherwise the
  // user is asked to disconnect by hand.
  if (!result.error && !result.stillConnected) {
    debug("[RootShellNew] Subscription access unavailable: " + reasonText);
    co_return;
  }
  debug("[RootShellNew] Revoked access tunnel teardown incomplete: error=" +
        (result.error ? errorText(result.error) : std::string("null")) +
        ", stillConnected=" + (result.stillConnected ? "true" : "false"));
  if (*life && parts_.showError)
    parts_.showError(text("The connection could not be confirmed as closed. Please disconnect manually.",
                          "无法确认连接已关闭，请手动断开连接。"));
  debug("[RootShellNew] Subscription access unavailable: " + reasonText);
}

// ---------------------------------------------------------------- user data

QCoro::Task<std::pair<bool, std::optional<std::int64_t>>> RootShell::loadUserData() {
  // The token ties this load to the sequence, login and airport at its start. A later load,
  // another login or another airport makes isCurrent false, and what arrives after that is not
  // stored.
  const ScopeToken token = ScopeToken::issue(userSequence_, parts_.loginGeneration(), airportId_);
  Life life = life_;
  auto isCurrent = [this, life, token] {
    return *life && ScopeToken::matches(userSequence_, token, parts_.loginGeneration(), airportId_);
  };
  // A failed plan load sets both flags, so they are cleared here to try again. Plans that did load
  // are not fetched a second time.
  if (plansFailed_) {
    plansReady_ = plansFailed_ = false;
    changed();
  }
  const bool needPlans = !plansReady_;
  std::optional<ShellSubscription> loadedSubscription;
  bool userLoaded = false;

  // Each of the three loads catches its own failure, so one that fails leaves the results of the
  // others in place. They refer to locals of this coroutine, which therefore must not return
  // before whenAll has seen them finish.
  auto subscriptionLoad = [&]() -> QCoro::Task<void> {
    try {
      ShellSubscription sub = co_await parts_.fetchSubscription();
      if (isCurrent()) {
        loadedSubscription = sub;
        subscription_ = sub;
        changed();
      }
    } catch (...) {
      if (*life) debug("[RootShellNew] Failed to load subscription: " + errorText(std::current_exception()));
    }
    if (isCurrent()) {
      // Set after a failure too, so the screen can stop waiting for a first answer.
      subscriptionLoaded_ = true;
      changed();
    }
  };
  auto userLoad = [&]() -> QCoro::Task<void> {
    try {
      UserInfo info = co_await parts_.users->getUserInfo();
      if (isCurrent()) {
        userLoaded = true;
        // The balance comes in hundredths: 1250 gives 12.5. It is read before info is moved away.
        balance_ = static_cast<double>(info.balanceCents) / 100.0;
        userInfo_ = std::move(info);
        changed();
      }
    } catch (...) {
      if (*life) debug("[RootShellNew] Failed to load user info: " + errorText(std::current_exception()));
    }
  };
  auto planLoad = [&]() -> QCoro::Task<void> {
    if (!needPlans) co_return;
    try {
      std::vector<nlohmann::ordered_json> items = co_await AuthApi::listPlans(parts_.queryAction);
      std::vector<Plan> list = readPlanList(items);
      if (isCurrent()) {
        plans_ = std::move(list);
        plansReady_ = true;
        plansFailed_ = false;
        changed();
      }
    } catch (...) {
      if (*life) debug("[RootShellNew] Failed to load plans: " + errorText(std::current_exception()));
      if (isCurrent()) {
        plansReady_ = plansFailed_ = true;
        changed();
      }
    }
  };
  std::vector<QCoro::Task<void>> loads;
  // QCoro tasks start when they are called, so the three requests are under way together before
  // whenAll waits for them.
  loads.push_back(subscriptionLoad());
  loads.push_back(userLoad());
  loads.push_back(planLoad());
  co_await whenAll(std::move(loads));
  if (!isCurrent()) co_return std::pair<bool, std::optional<std::int64_t>>{false, std::nullopt};
  debug("[RootShellNew] User data loading finished");
  // The first value is true only when both the subscription and the user info arrived; a failed
  // plan load does not change it.
  co_return std::pair<bool, std::optional<std::int64_t>>{loadedSubscription.has_value() && userLoaded,
                                                         loadedSubscription ? loadedSubscription->entitlementVersion : std::nullopt};
}

QCoro::Task<void> RootShell::reloadUserData() {
  (void)co_await loadUserData();
}

QCoro::Task<void> RootShell::preloadOtherPages() {
  auto start = [](const std::function<QCoro::Task<void>()>& load) { return load ? load() : nothing(); };
  // Not part of the wait below, so a slow invite request cannot hold up the initial data.
  spawnDetached(logFailure(start(parts_.preloadInvite), parts_.debugLog, "[RootShellNew] Preload invite info failed: "),
                "root shell invite preload");
  std::vector<QCoro::Task<void>> loads;
  loads.push_back(logFailure(start(parts_.preloadNotices), parts_.debugLog, "[RootShellNew] Preload notices failed: "));
  loads.push_back(logFailure(start(parts_.preloadDevices), parts_.debugLog, "[RootShellNew] Preload devices failed: "));
  Life life = life_;
  co_await whenAll(std::move(loads));
  if (*life) debug("[RootShellNew] Other page data preloaded");
}

// ---------------------------------------------------------------- refresh

QCoro::Task<void> RootShell::prepareShell() {
  Life life = life_;
  try {
    // Comes first because the route mode is synced from the settings further down. A failed reload
    // is logged and the start goes on.
    co_await parts_.reloadSettings();
  } catch (...) {
    if (*life) debug("[RootShellNew] Settings reload failed: " + errorText(std::current_exception()));
  }
  if (!*life) co_return;
  if (TunRuleRoutingProbe* probe = connection_->tunRuleModeProbe()) co_await probe->refresh();
  if (!*life) co_return;
  routeModeController().syncFromSettings();
  // Loading and refreshing the rules run detached, so the node list does not wait for them.
  spawnDetached(logFailure(parts_.routingRules->ensureLoaded(), parts_.debugLog, "[RootShellNew] Routing rules load failed: "),
                "routing rules load");
  spawnDetached(logFailure(forcedRulesRefresh(parts_.routingRules), parts_.debugLog,
                           "[RootShellNew] Routing rules refresh failed: "),
                "routing rules refresh");
  RuleSubscriptions* rules = parts_.ruleSubscriptions;
  auto log = parts_.appLog;
  if (rules) spawnDetached([](RuleSubscriptions* rules, std::function<void(const std::string&)> log) -> QCoro::Task<void> {
    try {
      // One coroutine for both steps, so the refresh starts only after the load has succeeded.
      co_await rules->ensureLoaded();
      co_await rules->refresh();
    } catch (...) {
      if (log) log("[RootShell] rule subscription bootstrap refresh silently failed: " + errorText(std::current_exception()));
    }
  }(rules, log), "rule subscriptions bootstrap");
  changed();
}

// The steps build on each other: prepare the settings, load nodes, user data and other pages
// together, retry an empty node list once, restore the durable node, start the entitlement watch
// and last take up a pending TUN reconnect. The shell may be released during any wait, hence the
// repeated life checks.
QCoro::Task<void> RootShell::loadInitialData() {
  Life life = life_;
  co_await prepareShell();
  if (!*life) co_return;
  const std::string airport = airportId_;
  const std::int64_t generation = parts_.loginGeneration();
  auto nodeLoad = [this, airport]() -> QCoro::Task<void> { (void)co_await loadNodes(airport); };
  std::vector<QCoro::Task<void>> loads;
  loads.push_back(nodeLoad());
  loads.push_back(reloadUserData());
  loads.push_back(preloadOtherPages());
  co_await whenAll(std::move(loads));
  if (!*life) co_return;
  auto empty = [this] {
    const auto list = nodes();
    return !list || list->empty();
  };
  if (empty()) {
    co_await clock_.sleep(kEmptyNodesRetry);
    // The pause gives time for a sign-in or an airport switch, and the retry must not run for the
    // earlier one.
    if (!*life || !current(life, generation, airport)) co_return;
    if (empty()) {
      const NodeLoadResult retry = co_await loadNodes(airport, true);
      if (!*life) co_return;
      if (retry.failed || empty())
        if (parts_.appLog) parts_.appLog("[RootShell] Initial node recovery remained empty; leaving the explicit refresh action available");
    }
  }
  bool restored = false;
  try {
    const auto list = nodes();
    // Built before the await: this compiler destroys a temporary inside it twice.
    QCoro::Task<bool> restoring = parts_.restoreDurableNode(list ? *list : std::vector<ServerNode>{});
    restored = co_await std::move(restoring);
  } catch (...) {
  }
  if (!*life) co_return;
  // An exception above leaves restored false, so a failure and a plain "no" both end here, before
  // the watch and the reconnect.
  if (!restored) {
    if (parts_.appLog)
      parts_.appLog("[RootShell] Pending reconnect skipped: transactional egress startup recovery is unresolved");
    co_return;
  }
  const std::optional<ShellWatchScope> scope = co_await startEntitlementWatch();
  if (!*life) co_return;
  // Without a scope from the watch, the pending request is not taken up.
  if (scope) (void)co_await restorePendingTunReconnect(*scope);
}

void RootShell::ensureRefreshTask() {
  // Created on first need and then kept, so requests from different places meet in the same task.
  if (refreshTask_) return;
  // A pass asked for during the last one may start after the shell is gone.
  std::weak_ptr<bool> weak = life_;
  refreshTask_ = std::make_unique<CoalescingSingleFlightTask>([this, weak] {
    auto life = weak.lock();
    return life && *life ? refreshForVersionChange() : nothing();
  });
}

QCoro::Task<void> RootShell::requestRefresh() {
  ensureRefreshTask();
  return refreshTask_->request();
}

void RootShell::requestShellReload() {
  ensureRefreshTask();
  // Only marks a pass as wanted; unlike requestRefresh it gives the caller nothing to wait on.
  refreshTask_->markPending();
}

QCoro::Task<void> RootShell::refreshForVersionChange() {
  Life life = life_;
  const std::int64_t generation = parts_.loginGeneration();
  const std::string airport = airportId_;
  (void)co_await loadUserData();
  // The node load is a forced one for the airport noted at the start, so it is skipped when the
  // login or airport changed while the user data loaded.
  if (!current(life, generation, airport)) co_return;
  (void)co_await loadNodes(airport, true);
}

void RootShell::onAirportConfigChanged(const std::string& airportId) {
  if (!*life_) return;
  // An empty id means the airport in force, as the parts report it.
  const std::string id = airportId.empty() ? parts_.airportId() : airportId;
  const bool isChanged = id != airportId_;
  airportId_ = id;
  // Services bound to an airport are reset only when the id differs. The rebuild at the end
  // happens either way, as other settings of the same airport may have changed.
  if (isChanged) {
    if (entitlementHost_) {
      auto restart = [](EntitlementWatchHost* host) -> QCoro::Task<void> { (void)co_await host->restart(); };
      spawnDetached(restart(entitlementHost_.get()), "entitlement watch airport restart");
    }
    const std::int64_t generation = parts_.loginGeneration();
    // The reset comes before the refresh, so the fetch does not run under the old airport. The
    // rule subscriptions below follow the same order.
    parts_.routingRules->resetScope();
    spawnDetached(logFailure(forcedRulesRefresh(parts_.routingRules), parts_.debugLog,
                         "[RootShellNew] Routing rules refresh failed: "),
                  "routing rules airport refresh");
    if (RuleSubscriptions* rules = parts_.ruleSubscriptions) {
      rules->resetForAirport(id, generation);
      auto refresh = [](RuleSubscriptions* rules) -> QCoro::Task<void> { co_await rules->refresh(); };
      spawnDetached(logFailure(refresh(rules), parts_.appLog,
                               "[RootShell] rule subscription airport-switch refresh silently failed: "),
                    "rule subscriptions airport refresh");
    }
  }
  changed();
}

// ---------------------------------------------------------------- updates, links, route mode

void RootShell::scheduleUpdateCheck() {
  // A timer, not a sleeping task: releasing the shell cancels it, so nothing waits on past the shell.
  Life life = life_;
  updateTimer_ = clock_.singleShot(kFirstUpdateCheck, [this, life] {
    if (*life) spawnDetached(firstUpdateCheck(), "root shell update check");
  });
}

QCoro::Task<void> RootShell::firstUpdateCheck() {
  Life life = life_;
  co_await checkForUpdate();
  if (!*life) co_return;
  // Takes the place of the spent one-shot timer in the same member, so release cancels whichever
  // is set. The first interval begins only after the first check has ended.
  updateTimer_ = clock_.periodic(kUpdateCheckInterval, [this, life] {
    if (*life) spawnDetached(checkForUpdate(), "root shell periodic update check");
  });
}

QCoro::Task<void> RootShell::checkForUpdate() {
  if (updateDialogShowing_) co_return;
  Life life = life_;
  std::optional<UpdateCheckResult> result;
  try {
    result = co_await parts_.updates->checkForUpdate();
  } catch (...) {
    // An automatic check that fails stays silent; the manual one reports the failure.
    co_return;
  }
  if (!*life || !result || !result->hasUpdate) co_return;
  if (!result->forceUpdate) {
    const auto skipped = parts_.updates->lastSkipAt();
    // A skip silences an optional update for 24 hours, the 86,400,000th millisecond included. A
    // forced update is shown regardless of it.
    if (skipped && clock_.now() - *skipped <= std::chrono::milliseconds(86'400'000)) co_return;
  }
  if (parts_.showUpdateDialog) parts_.showUpdateDialog(*result, false);
}

QCoro::Task<void> RootShell::checkForUpdateManually() {
  Life life = life_;
  std::optional<UpdateCheckResult> result;
  std::exception_ptr failure;
  try {
    // A check the user asked for does not look at an earlier skip and has a message for each
    // outcome: failure, nothing new, or an update.
    result = co_await parts_.updates->checkForUpdate();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!*life) co_return;
  if (failure) {
    // A check that could not run found nothing: it says so, with the code support asks for.
    if (parts_.showError) {
      // Comparing the first two letters gives "zh" and "zh_TW" the same label.
      const bool chinese = parts_.texts && parts_.texts->localeName().substr(0, 2) == "zh";
      const std::string message = parts_.texts ? std::string(parts_.texts->checkForUpdates()) + ": " +
                                                     std::string(parts_.texts->requestFailed())
                                               : "Check for Updates: Request failed, please try again";
      parts_.showError(formatErrorWithDiagnostic(failure, "update-check", message, chinese ? "诊断码" : "Diagnostic code"));
    }
  } else if (!result || !result->hasUpdate) {
    if (parts_.showInfo) parts_.showInfo(parts_.texts ? std::string(parts_.texts->alreadyUpToDate()) : "Already up to date");
  } else if (parts_.showUpdateDialog) {
    parts_.showUpdateDialog(*result, true);
  }
}

bool RootShell::hasBrandingLink(const std::string& key) const {
  if (!parts_.brandingUrl) return false;
  const auto value = parts_.brandingUrl(key);
  // Blank text counts as not configured, by the same trimming as in openBrandingLink, so a link is
  // not offered for an address that would be turned down there as empty.
  return value && !trimmed(*value).empty();
}

QCoro::Task<void> RootShell::openBrandingLink(std::string key) {
  const auto value = parts_.brandingUrl ? parts_.brandingUrl(key) : std::nullopt;
  const std::string address = value ? trimmed(*value) : std::string();
  if (address.empty()) {
    debug("[RootShellNew] " + key + " not configured by middleware");
    co_return;
  }
  if (!parts_.urls) co_return;
  (void)co_await openExternalUrl(address, *parts_.urls, parts_.lastResortOpen, parts_.debugLog);
}


}  // namespace kq
