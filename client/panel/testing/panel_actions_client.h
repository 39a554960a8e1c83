#pragma once
// A client installation's panel actions over the request path of PanelClient, composed as the
// application composes them: the action client, with catalogue actions going out through the real
// mutation sender over an in-memory journal; one attempt per call (no automatic re-login) and no
// geo data.
//
//   test::PanelActionsClient client{panel, dir, clock, standIn.core(), "device-0001"};
//   client.signIn("ada@example.test", "secret-1");
//   json data = test::waitFor(client.actions.query("user.change_pwd", params));
#include <string>
#include <vector>

#include "client/panel/action_client.h"
#include "client/panel/client_mutation_service.h"
#include "client/panel/services/panel_session_sources.h"
#include "client/panel/testing/in_memory_client_mutation_journal.h"
#include "client/panel/testing/panel_client.h"
#include "client/routing/geo/geo_capability.h"

namespace kq::test {

struct PanelActionsClient : PanelClient {
  PanelActionsClient(const TestPanel& panel, TempDir& dir, FakeClock& clock, ZuvavOroz& core, std::string deviceId,
                     std::vector<std::string> origins = {})
      : PanelActionsClient(panel, dir.path(), clock, core, std::move(deviceId), std::move(origins)) {}
  // The installation in `folder`, which outlives this object (a crash test's child).
  PanelActionsClient(const TestPanel& panel, const std::filesystem::path& folder, FakeClock& clock, ZuvavOroz& core,
                     std::string deviceId, std::vector<std::string> origins = {})
      : PanelClient(panel, folder, clock, core, std::move(deviceId), std::move(origins)),
        mutations({encrypted, airport, core, geo, session, journal, clock}),
        actions({encrypted, airport, core, session, recovery, geo, clock,
                 [this](std::string action, nlohmann::ordered_json params, std::int64_t generation,
                        std::optional<nlohmann::ordered_json> selection, MutationResultCallback callback,
                        std::shared_ptr<RequestScope> scope) {
                   return mutations.sendAction(std::move(action), std::move(params), generation, std::move(selection),
                                               std::move(callback), std::move(scope));
                 }}) {}

  GeoCapability geo{
      {nullptr, [](const std::string&) { return std::optional<std::string>(); }, [](std::string_view) {}}};
  InMemoryClientMutationJournal journal;
  SingleAttemptRecovery recovery;
  ClientMutationService mutations;
  ActionClient actions;
};

}  // namespace kq::test
