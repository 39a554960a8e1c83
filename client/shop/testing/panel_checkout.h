#pragma once
// One client installation's checkout against the test panel, composed as the application composes
// it: the panel request path of PanelClient over the installation's folder, the action client with
// catalogue actions going out through the mutation sender over the secure journal, the order fences
// over the same secure store, and the checkout over them with scripted dialogs paying from the
// balance. A crash test's child and the test that restarts the installation share it.
#include <filesystem>
#include <memory>
#include <string>

#include "client/foundation/l10n/app_localizations.h"
#include "client/panel/action_client.h"
#include "client/panel/client_mutation_service.h"
#include "client/panel/secure_client_mutation_journal.h"
#include "client/panel/services/panel_session_sources.h"
#include "client/panel/testing/panel_client.h"
#include "client/routing/geo/geo_capability.h"
#include "client/shop/plan_order_fence.h"
#include "client/shop/plan_order_fence_storage.h"
#include "client/shop/testing/checkout_fakes.h"
#include "client/shop/v2board_order_screen.h"
#include "tools/test_support/wait.h"

namespace kq::test {

struct PanelCheckout : PanelClient {
  PanelCheckout(const TestPanel& panel, const std::filesystem::path& folder, FakeClock& clock, ZuvavOroz& core,
                std::string deviceId)
      : PanelClient(panel, folder, clock, core, std::move(deviceId)),
        journal(*store.store, store.status),
        mutations({encrypted, airport, core, geo, session, journal, clock}),
        actions({encrypted, airport, core, session, recovery, geo, clock,
                 [this](std::string action, nlohmann::ordered_json params, std::int64_t generation,
                        std::optional<nlohmann::ordered_json> selection, MutationResultCallback callback,
                        std::shared_ptr<RequestScope> scope) {
                   return mutations.sendAction(std::move(action), std::move(params), generation, std::move(selection),
                                               std::move(callback), std::move(scope));
                 }}),
        fenceStorage(*store.store),
        fence(fenceStorage, clock) {
    dialogs.method = nlohmann::ordered_json(-1);  // the balance
  }

  // The checkout of `plan` for the signed-in account, opened (its fence restore still running)
  // over the panel's capability map, as the session's cache holds it.
  std::shared_ptr<V2BoardOrderScreen> open(Plan plan) {
    capabilities = kq::test::waitFor(actions.query("system.caps")).value("caps", nlohmann::ordered_json::object());
    CheckoutInputs in;
    in.plan = std::move(plan);
    in.onCompleted = [this] { ++completed; };
    in.airportScope = panel.airportId();
    in.accountScope = session.owner;
    CheckoutServices s;
    s.query = [this](std::string action, nlohmann::ordered_json params) {
      return actions.query(std::move(action), std::move(params));
    };
    s.capabilities = [this] { return std::optional<nlohmann::ordered_json>(capabilities); };
    s.loadUserInfo = [this] { return actions.query("user.info"); };
    s.launchPaymentPage = [](std::string) -> QCoro::Task<bool> { co_return false; };
    s.presentRecoveryError = [](std::exception_ptr) { return std::string(); };
    s.debugLog = [](const std::string&) {};
    s.fence = &fence;
    s.dialogs = &dialogs;
    s.texts = &AppLocalizations::of(QLocale(QLocale::English));
    auto page = V2BoardOrderScreen::create(std::move(in), std::move(s));
    page->startCheckout();
    return page;
  }

  // The opening's loads have all answered: nothing of the page is in flight.
  static bool opened(const V2BoardOrderScreen& page) {
    return page.state().fencesRestored && page.state().balanceLoaded && !page.state().paymentMethods.empty();
  }

  GeoCapability geo{
      {nullptr, [](const std::string&) { return std::optional<std::string>(); }, [](std::string_view) {}}};
  SecureClientMutationJournal journal;
  SingleAttemptRecovery recovery;
  ClientMutationService mutations;
  ActionClient actions;
  SecurePlanOrderFenceStorage fenceStorage;
  PlanOrderFence fence;
  ScriptedDialogs dialogs;
  nlohmann::ordered_json capabilities;
  int completed = 0;
};

}  // namespace kq::test
