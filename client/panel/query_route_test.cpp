// Query routes per transport mode and persisted selection.
#include "client/panel/query_route.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/foundation/errors/panel_exceptions.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
using Mode = ClientBootstrapTransportMode;

// The accepted baseline: a use_v3 selection for ap1 and dev1 that passes each check. The cases
// below change one or two fields of it, so a refusal can be traced to the changed field.
json v3Selection() {
  // Each element is a pair that starts with a string, which makes nlohmann build an object here
  // and not an array.
  return {{"decision", "use_v3"},
          {"reason_code", "provider_v3_contract_accepted"},
          {"core_abi_version", 2},
          {"authenticated_read_actions", {"user.info", "app.check_update", "mw.addresses"}},
          {"query_path", "/api/v3/client/query"},
          {"fallback_path", "/api/v2/query"},
          {"v2_fallback_allowed", true},
          {"_client_airport_id", "ap1"},
          {"_client_installation_id", "dev1"}};
}

// Takes the selection by value, so calls can be nested and the caller's copy stays as it was. An
// existing key is overwritten and a new one is added.
json with(json selection, const std::string& key, const json& value) {
  selection[key] = value;
  return selection;
}

// Removes the key altogether, which differs from setting it to null: a null fallback path can be
// valid, a missing one is not.
json without(json selection, const std::string& key) {
  selection.erase(key);
  return selection;
}

// Runs decideQueryRoute over a table in which each case ends either in a route or in a refusal
// with a given reason code.
TEST(QueryRoute, DecidesThePathPerModeAndSelection) {
  const QueryRoute v3 = QueryRoute::requiredV3();
  const QueryRoute v2 = QueryRoute::v2();
  // The paths are spelled out instead of taken from the header's constants, so a changed constant
  // fails the test.
  const QueryRoute v3WithFallback{"/api/v3/client/query", "/api/v2/query", true, true};
  // Still names the V2 path as its fallback and differs from the route above only in the flag;
  // requiredV3 names the V3 path there.
  const QueryRoute v3WithoutFallback{"/api/v3/client/query", "/api/v2/query", true, false};
  struct Case {
    const char* name;
    std::optional<Mode> mode;
    // Empty stands for no stored selection and is passed on as a null pointer.
    std::optional<json> selection;
    std::string action;
    std::string airportId;
    std::optional<std::string> installationId;
    // Empty means that the case must be refused; reason is then the expected code. For a case with
    // a route, reason stays empty and is not compared.
    std::optional<QueryRoute> route;
    std::string reason;
  };
  // The order of checks shows in the reasons: a wrong installation or airport gives the scope
  // code, and only a selection with matching scope gets as far as the persisted selection code.
  // For example, dev2 against the stored dev1 stops at the scope.
  const std::vector<Case> cases = {
      {"no mode", std::nullopt, v3Selection(), "user.info", "ap1", "dev1", std::nullopt, "client_transport_mode_invalid"},
      {"v3 read", Mode::v3Required, std::nullopt, "user.info", "ap1", "dev1", v3, ""},
      {"v3 ignores the selection", Mode::v3Required, json{{"decision", "blocked"}}, "plan.list", "ap1", "dev1", v3, ""},
      {"v3 pre-auth action", Mode::v3Required, std::nullopt, "debug.log", "ap1", "dev1", std::nullopt,
       "client_v3_action_unsupported"},
      {"v3 empty installation", Mode::v3Required, std::nullopt, "user.info", "ap1", "", std::nullopt,
       "provider_v3_selection_scope_mismatch"},
      {"v3 no installation", Mode::v3Required, std::nullopt, "user.info", "ap1", std::nullopt, std::nullopt,
       "provider_v3_selection_scope_mismatch"},
      {"v3 empty airport", Mode::v3Required, std::nullopt, "user.info", "", "dev1", std::nullopt,
       "provider_v3_selection_scope_mismatch"},
      {"legacy without selection", Mode::legacy, std::nullopt, "user.info", "", std::nullopt, v2, ""},
      {"legacy use_v2", Mode::legacy, json{{"decision", "use_v2"}}, "user.info", "ap1", "dev1", v2, ""},
      {"legacy blocked", Mode::legacy, json{{"decision", "blocked"}}, "user.info", "ap1", "dev1", std::nullopt,
       "provider_v3_blocked"},
      {"legacy blocked with reason", Mode::legacy, json{{"decision", "blocked"}, {"reason_code", "provider_says_no"}},
       "user.info", "ap1", "dev1", std::nullopt, "provider_says_no"},
      {"legacy v3 read", Mode::legacy, v3Selection(), "user.info", "ap1", "dev1", v3WithFallback, ""},
      {"legacy read not served", Mode::legacy, v3Selection(), "plan.list", "ap1", "dev1", v2, ""},
      {"legacy not a read", Mode::legacy, v3Selection(), "auth.login", "ap1", "dev1", v2, ""},
      {"legacy no fallback", Mode::legacy,
       with(with(v3Selection(), "fallback_path", nullptr), "v2_fallback_allowed", false), "user.info", "ap1", "dev1",
       v3WithoutFallback, ""},
      {"legacy fallback not allowed", Mode::legacy, with(v3Selection(), "v2_fallback_allowed", false), "user.info",
       "ap1", "dev1", v3WithoutFallback, ""},
      {"legacy other installation", Mode::legacy, v3Selection(), "user.info", "ap1", "dev2", std::nullopt,
       "provider_v3_selection_scope_mismatch"},
      {"legacy other airport", Mode::legacy, v3Selection(), "user.info", "ap2", "dev1", std::nullopt,
       "provider_v3_selection_scope_mismatch"},
      {"legacy selection without installation", Mode::legacy, without(v3Selection(), "_client_installation_id"),
       "user.info", "ap1", "dev1", std::nullopt, "provider_v3_selection_scope_mismatch"},
      {"legacy v3 without installation", Mode::legacy, v3Selection(), "user.info", "ap1", std::nullopt, std::nullopt,
       "provider_v3_selection_scope_mismatch"},
      {"legacy abi 4", Mode::legacy, with(v3Selection(), "core_abi_version", 4), "user.info", "ap1", "dev1",
       std::nullopt, "provider_v3_persisted_selection_invalid"},
      {"legacy abi 2.0", Mode::legacy, with(v3Selection(), "core_abi_version", 2.0), "user.info", "ap1", "dev1",
       std::nullopt, "provider_v3_persisted_selection_invalid"},
      {"legacy null fallback with fallback allowed", Mode::legacy, with(v3Selection(), "fallback_path", nullptr),
       "user.info", "ap1", "dev1", std::nullopt, "provider_v3_persisted_selection_invalid"},
      {"legacy fallback path missing", Mode::legacy,
       with(without(v3Selection(), "fallback_path"), "v2_fallback_allowed", false), "user.info", "ap1", "dev1",
       std::nullopt, "provider_v3_persisted_selection_invalid"},
      {"legacy other fallback path", Mode::legacy, with(v3Selection(), "fallback_path", "/api/v1/query"), "user.info",
       "ap1", "dev1", std::nullopt, "provider_v3_persisted_selection_invalid"},
      {"legacy other query path", Mode::legacy, with(v3Selection(), "query_path", "/api/v2/query"), "user.info", "ap1",
       "dev1", std::nullopt, "provider_v3_persisted_selection_invalid"},
      {"legacy fallback flag as text", Mode::legacy, with(v3Selection(), "v2_fallback_allowed", "true"), "user.info",
       "ap1", "dev1", std::nullopt, "provider_v3_persisted_selection_invalid"},
  };
  for (const Case& c : cases) {
    // Puts the case name into each failure message, since all cases share the same assertions.
    SCOPED_TRACE(c.name);
    // Points into the case itself, which outlives the call.
    const json* selection = c.selection ? &*c.selection : nullptr;
    try {
      QueryRoute route = decideQueryRoute(selection, c.action, c.airportId, c.installationId, c.mode);
      // Fails when a route came back although a refusal was expected, and prints the path taken.
      // It must be the fatal form, because the next line dereferences the optional.
      ASSERT_TRUE(c.route) << route.path;
      EXPECT_EQ(route, *c.route);
    } catch (const ProviderV3ContractIncompatibility& e) {
      // A refusal is right only for a case without a route; without this line an unexpected one
      // would show up merely as a differing reason.
      EXPECT_FALSE(c.route);
      EXPECT_EQ(e.reason(), c.reason);
    }
  }
}

// The same action can give both answers: app.check_update needs a session on the V3 route and none
// on the V2 route.
TEST(QueryRoute, OnlyPreAuthActionsOffTheV3PathGoWithoutSession) {
  struct Case {
    std::string action;
    QueryRoute route;
    bool needsSession;
  };
  // The two actions that are both V3 reads and pre-auth appear once per route; auth.login is
  // pre-auth only, while user.info and plan.list need a session even on V2.
  const std::vector<Case> cases = {
      {"user.info", QueryRoute::requiredV3(), true},    {"app.check_update", QueryRoute::requiredV3(), true},
      {"mw.addresses", QueryRoute::requiredV3(), true}, {"app.check_update", QueryRoute::v2(), false},
      {"mw.addresses", QueryRoute::v2(), false},        {"auth.login", QueryRoute::v2(), false},
      {"user.info", QueryRoute::v2(), true},            {"plan.list", QueryRoute::v2(), true},
  };
  for (const Case& c : cases) {
    // The action alone does not identify a case, so the path is printed with it.
    EXPECT_EQ(needsSessionToken(c.action, c.route), c.needsSession) << c.action << " " << c.route.path;
  }
}

}  // namespace
}  // namespace kq
