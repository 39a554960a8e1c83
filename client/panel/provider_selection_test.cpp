// Provider selections made by the stand-in core of this build, by a fake core that answers with the
// contract it is given, and by a fake core without the provider V3 exports.
#include "client/panel/provider_selection.h"

#include <gtest/gtest.h>

#include "client/foundation/errors/panel_exceptions.h"
#include "client/core/testing/core_variant.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Seconds since the epoch. The validity cases below sit exactly on this value or one second after
// it, so the clock must stand still at it.
constexpr std::int64_t kNow = 1'750'000'000;

// A core binding of the given variant whose selections are made at a fixed time.
class Core : public test::CoreVariant {
 public:
  explicit Core(const std::string& variant) : CoreVariant(variant) {
    clock.setNow(std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
  }
  // Waits for the task to finish and hands back its result. The core stays loaded between calls on
  // one object, so checks that need an unloaded core must come before a call that gets as far as
  // loading it.
  json select(std::optional<json> contract, std::string airportId = "ap1", std::string installationId = "dev1") {
    return test::waitFor(resolveProviderSelection(core(), clock, std::move(contract), airportId, installationId));
  }
  test::FakeClock clock;
};

// Builds one entry of the contract's mutation list, with the same members that the client later
// compares with its catalogue.
json mutation(const std::string& action, const std::string& path, bool session, bool durable, std::int64_t maxBytes) {
  return {{"action", action}, {"path", path}, {"requires_session", session}, {"durable", durable},
          {"max_response_bytes", maxBytes}};
}

// A contract the stand-in core accepts.
json contract() {
  // Three parts are there to be treated differently later: "not.a.read" is dropped from the read
  // actions by the core, the list puts plan.order before device.heartbeat although the catalogue
  // has them the other way round, and user.update_rule_entries carries a limit of 65536 that the
  // client does not agree with.
  return {{"schema", "provider-v3-contract@1"},
          {"contract_version", 1},
          {"revision", "r7"},
          {"enabled", true},
          {"query_path", "/api/v3/client/query"},
          {"fallback_path", "/api/v2/query"},
          {"v2_fallback_allowed", true},
          {"authenticated_read_actions", {"user.info", "plan.list", "not.a.read"}},
          {"identity",
           {{"mutations",
             {mutation("plan.order", "/api/v3/client/query", true, true, 65536),
              mutation("device.heartbeat", "/api/v3/client/query", true, false, 65536),
              mutation("user.update_rule_entries", "/api/v3/client/query", true, true, 65536),
              mutation("client.diag.upload", "/api/v3/client/diag/upload", true, false, 65536)}}}}};
}

// The expected fallback is written out with literal paths, so a change to the path constants or to
// a default in fallbackSelection fails the comparison. The airport id is fixed to "ap1", the
// default of select().
json fallback(const std::string& reason, std::optional<std::string> installation) {
  json out = {{"decision", "use_v2"},
              {"reason_code", reason},
              {"contract_version", nullptr},
              {"contract_revision", nullptr},
              {"core_abi_version", nullptr},
              {"schema_version", nullptr},
              {"authenticated_read_actions", json::array()},
              {"query_path", "/api/v2/query"},
              {"fallback_path", "/api/v2/query"},
              {"v2_fallback_allowed", false},
              {"_client_airport_id", "ap1"}};
  if (installation) out["_client_installation_id"] = *installation;
  return out;
}

// The checks run in a fixed order: first whether there is a contract, then the two ids, then the
// core. The variant without a core library shows this, since the early reasons still come out
// unchanged.
TEST(ProviderSelection, FallbackSelectionsBeforeTheCoreIsAsked) {
  Core none("none");
  EXPECT_EQ(none.select(std::nullopt), fallback("provider_v3_not_advertised", std::nullopt));
  EXPECT_EQ(fallbackSelection("provider_v3_not_advertised", "ap1"), fallback("provider_v3_not_advertised", std::nullopt));
  // The id is blank, so the selection leaves the installation key out altogether instead of
  // storing an empty text.
  EXPECT_EQ(none.select(contract(), "ap1", ""), fallback("provider_v3_installation_identity_unknown", std::nullopt));
  EXPECT_EQ(none.select(contract(), "ap1", " \t"), fallback("provider_v3_installation_identity_unknown", std::nullopt));
  // Only the reason is compared, because this selection carries the blank airport id while
  // fallback() expects "ap1".
  EXPECT_EQ(none.select(contract(), " ", "dev1")["reason_code"], "provider_v3_installation_identity_unknown");
  // None of the calls so far got as far as loading the core.
  EXPECT_FALSE(none.core().loaded());
  // Only now is the core needed; it cannot be loaded.
  EXPECT_EQ(none.select(contract()), fallback("provider_v3_core_contract_unavailable", "dev1"));
}

TEST(ProviderSelection, CoreWithoutTheProviderExportsStaysOnV2) {
  Core plain("required");
  json selection = plain.select(contract());
  EXPECT_TRUE(plain.core().loaded());  // initialised on demand
  EXPECT_EQ(selection["decision"], "use_v2");
  EXPECT_EQ(selection["reason_code"], "provider_v3_core_contract_unavailable");
  EXPECT_EQ(selection["_client_airport_id"], "ap1");
  EXPECT_EQ(selection["_client_installation_id"], "dev1");
  // A selection from fallbackSelection has no such key, and reading it would give null. The empty
  // list shows that this one is the core's own answer, completed by the client, although the
  // reason equals the one for a core that cannot be loaded.
  EXPECT_EQ(selection["identity_mutations"], json::array());
  EXPECT_FALSE(ProviderSelection::allowsV3Mutation("plan.order", &selection));
}

TEST(ProviderSelection, StandInCoreSelectsV3WithTheAdmittedMutations) {
  Core standIn("");
  json selection = standIn.select(contract());
  EXPECT_EQ(selection["decision"], "use_v3");
  EXPECT_EQ(selection["reason_code"], "provider_v3_contract_accepted");
  EXPECT_EQ(selection["core_abi_version"], 2);
  EXPECT_EQ(selection["contract_revision"], "r7");
  EXPECT_EQ(selection["authenticated_read_actions"], json({"user.info", "plan.list"}));
  EXPECT_EQ(selection["_client_airport_id"], "ap1");
  EXPECT_EQ(selection["_client_installation_id"], "dev1");
  // Every admitted entry, in catalogue order, whatever the client thinks of its details.
  std::vector<std::string> admitted;
  // The order comes from the loop over the catalogue, not from the contract: plan.order is first
  // in the contract but second here.
  for (const json& entry : selection["identity_mutations"]) admitted.push_back(entry["action"]);
  EXPECT_EQ(admitted, (std::vector<std::string>{"device.heartbeat", "plan.order", "user.update_rule_entries",
                                                "client.diag.upload"}));
  EXPECT_TRUE(ProviderSelection::allowsV3Mutation("plan.order", &selection));
  EXPECT_TRUE(ProviderSelection::allowsV3Mutation("device.heartbeat", &selection));
  EXPECT_FALSE(ProviderSelection::allowsV3Mutation("user.update_rule_entries", &selection));  // needs 4194304
  EXPECT_TRUE(ProviderSelection::allowsV3Mutation("client.diag.upload", &selection));
  EXPECT_FALSE(ProviderSelection::allowsV3Mutation("plan.pay", &selection));                  // not admitted
}

TEST(ProviderSelection, StandInCoreJudgesTheContractAtTheClocksTime) {
  Core standIn("");
  struct Case {
    const char* name;
    json changes;
    const char* decision;
    const char* reason;
  };
  // The start is inclusive and the end exclusive: at kNow a contract with not_before kNow is
  // current, one with expires_at kNow has already expired, and expires_at kNow + 1 still holds. In
  // the "routes" row the core itself refuses a null fallback path next to an allowed fallback. Its
  // decision is not "use_v3", so the client's route check is not reached and nothing is raised.
  const std::vector<Case> cases = {
      {"current", {{"not_before", kNow}, {"expires_at", kNow + 1}}, "use_v3", "provider_v3_contract_accepted"},
      {"expired", {{"expires_at", kNow}}, "use_v2", "provider_v3_contract_not_current"},
      {"not yet", {{"not_before", kNow + 1}}, "use_v2", "provider_v3_contract_not_current"},
      {"disabled", {{"enabled", false}}, "use_v2", "provider_v3_disabled"},
      {"routes", {{"fallback_path", nullptr}}, "blocked", "provider_v3_contract_routes_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json changed = contract();
    // The update replaces whole top-level keys and adds those the base contract lacks, such as
    // not_before and expires_at.
    changed.update(c.changes);
    json selection = standIn.select(changed);
    EXPECT_EQ(selection["decision"], c.decision);
    EXPECT_EQ(selection["reason_code"], c.reason);
    // The client's ids are added to the core's refusals too, not only to accepted contracts.
    EXPECT_EQ(selection["_client_installation_id"], "dev1");
  }
}

TEST(ProviderSelection, IdentityMutationsOnlyFromAListOfMaps) {
  Core standIn("");
  json oneNonMap = contract();
  // A single number after four usable maps is enough to lose all four.
  oneNonMap["identity"]["mutations"].push_back(1);
  EXPECT_EQ(standIn.select(oneNonMap)["identity_mutations"], json::array());
  EXPECT_EQ(identityMutationsJson(oneNonMap), std::nullopt);
  // The text is the compact form without spaces, and the size limit is measured on this form.
  EXPECT_EQ(identityMutationsJson(json{{"identity", {{"mutations", json::array({json{{"a", 1}}})}}}}), R"([{"a":1}])");
  EXPECT_EQ(identityMutationsJson(json{{"identity", json::array()}}), std::nullopt);
  EXPECT_EQ(identityMutationsJson(json{{"identity", {{"mutations", json::object()}}}}), std::nullopt);
  json large = {{"identity", {{"mutations", {{{"pad", ""}}}}}}};
  // The frame takes 12 bytes, 9 before the padding and 3 after it, so 65524 letters give exactly
  // the limit, which is still allowed.
  large["identity"]["mutations"][0]["pad"] = std::string(65536 - 12, 'x');  // [{"pad":"…"}] is 65536 bytes
  EXPECT_EQ(identityMutationsJson(large)->size(), 65536u);
  // One letter more makes 65525 + 12 = 65537 bytes, the first size that is refused.
  large["identity"]["mutations"][0]["pad"] = std::string(65536 - 11, 'x');
  EXPECT_EQ(identityMutationsJson(large), std::nullopt);
}

// The fake core answers with the contract it is given, so each row is the core's answer.
TEST(ProviderSelection, CoreAnswersThatCannotBeUsedForV3) {
  Core echo("all");
  // A fully usable answer. The rows change one or two members of it, so a refusal can be traced to
  // that change.
  const json v3 = {{"decision", "use_v3"},     {"reason_code", "ok"},
                   {"core_abi_version", 2},    {"query_path", "/api/v3/client/query"},
                   {"fallback_path", "/api/v2/query"}, {"v2_fallback_allowed", true}};
  // An update can set a member to null but cannot remove it, so the case of a missing key is built
  // separately with erase further down.
  auto changed = [&](json changes) {
    json out = v3;
    out.update(changes);
    return out;
  };
  // A blocked selection differs from the V2 fallback only in the decision and the two null paths;
  // the reason and the client's ids stay.
  json blocked = fallback("provider_v3_core_abi_unsupported", "dev1");
  blocked["decision"] = "blocked";
  blocked["query_path"] = nullptr;
  blocked["fallback_path"] = nullptr;
  struct Case {
    const char* name;
    json answer;
    std::optional<json> expected;  // none: raises provider_v3_route_contract_invalid
  };
  // The ABI is judged before the routes. A null fallback path with the fallback allowed therefore
  // gives a blocked selection at ABI 4, while the same pair at ABI 2 raises. Blocking also needs
  // no forbidden flag: any fallback path other than the V2 one is enough.
  const std::vector<Case> cases = {
      {"abi 4 with fallback", changed({{"core_abi_version", 4}}), fallback("provider_v3_core_abi_unsupported", "dev1")},
      {"abi 4 without fallback", changed({{"core_abi_version", 4}, {"v2_fallback_allowed", false}}), blocked},
      {"abi 4 other fallback path", changed({{"core_abi_version", 4}, {"fallback_path", nullptr}}), blocked},
      {"abi missing", changed({{"core_abi_version", nullptr}}), fallback("provider_v3_core_abi_unsupported", "dev1")},
      {"null fallback, fallback allowed", changed({{"fallback_path", nullptr}}), std::nullopt},
      {"other fallback path", changed({{"fallback_path", "/api/v1/query"}}), std::nullopt},
      {"other query path", changed({{"query_path", "/api/v2/query"}}), std::nullopt},
      {"fallback flag as text", changed({{"v2_fallback_allowed", "false"}}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      json selection = echo.select(c.answer);
      // Getting here without an expected value means that nothing was raised. The assertion leaves
      // the test before the empty optional is read on the next line.
      ASSERT_TRUE(c.expected) << selection.dump();
      EXPECT_EQ(selection, *c.expected);
    } catch (const ProviderV3ContractIncompatibility& e) {
      // The opposite mistake: a row that expects a selection must not end in the exception.
      EXPECT_FALSE(c.expected);
      EXPECT_EQ(e.reason(), "provider_v3_route_contract_invalid");
    }
  }
  // Removing the key raises even though the fallback is forbidden. With the same flag and a null
  // path the answer is usable, as the last selection of this test shows.
  json missing = v3;
  missing.erase("fallback_path");
  missing["v2_fallback_allowed"] = false;
  EXPECT_THROW(echo.select(missing), ProviderV3ContractIncompatibility);
  // A usable answer is kept with the client's keys added; the route entries come from the mutation
  // selector, which here answers with a list and so admits nothing.
  json kept = echo.select(changed({{"fallback_path", nullptr}, {"v2_fallback_allowed", false}}));
  EXPECT_EQ(kept["decision"], "use_v3");
  EXPECT_EQ(kept["_client_installation_id"], "dev1");
  EXPECT_EQ(kept["identity_mutations"], json::array());
}

// The selections are built by hand and no core is involved, so only the comparison with the
// client's catalogue is tested.
TEST(ProviderSelection, AllowsV3MutationOnlyForTheLocalExpectations) {
  auto selection = [](json entries) {
    return json{{"decision", "use_v3"}, {"identity_mutations", std::move(entries)}};
  };
  // The limit is taken as JSON so that rows can pass a text or a float. The entry's own "decision"
  // is not read by allowsV3Mutation; the one of the whole selection counts.
  auto route = [](std::string action, std::string path, bool session, bool durable, json maxBytes) {
    return json{{"decision", "use_v3"}, {"action", action}, {"path", path}, {"requires_session", session},
                {"durable", durable}, {"max_response_bytes", maxBytes}};
  };
  const std::string q = "/api/v3/client/query";
  const std::string pre = "/api/v3/client/pre-auth/query";
  struct Case {
    const char* name;
    std::string action;
    std::optional<json> selection;
    bool allowed;
  };
  // Each refused plan.order row differs from the accepted first row in one respect. The float row
  // depends on the type check, since 65536.0 compares equal to 65536. In "first entry counts" the
  // second entry would match, but the search has already ended at the first, which is not durable.
  const std::vector<Case> cases = {
      {"plan.order", "plan.order", selection({route("plan.order", q, true, true, 65536)}), true},
      {"plan.order not durable", "plan.order", selection({route("plan.order", q, true, false, 65536)}), false},
      {"plan.order pre-auth path", "plan.order", selection({route("plan.order", pre, true, true, 65536)}), false},
      {"plan.order without session", "plan.order", selection({route("plan.order", q, false, true, 65536)}), false},
      {"plan.order bytes as text", "plan.order", selection({route("plan.order", q, true, true, "65536")}), false},
      {"plan.order bytes as float", "plan.order", selection({route("plan.order", q, true, true, 65536.0)}), false},
      {"rule entries 65536", "user.update_rule_entries", selection({route("user.update_rule_entries", q, true, true, 65536)}),
       false},
      {"rule entries 4194304", "user.update_rule_entries",
       selection({route("user.update_rule_entries", q, true, true, 4194304)}), true},
      {"pre-auth check", "auth.send_verify", selection({route("auth.send_verify", pre, false, true, 65536)}), true},
      {"chat image", "cs.send_image", selection({route("cs.send_image", "/api/v3/client/cs/image", true, true, 65536)}),
       true},
      {"telemetry", "client.telemetry.preauth",
       selection({route("client.telemetry.preauth", "/api/v3/client/telemetry", false, false, 65536)}), true},
      {"heartbeat is a check", "device.heartbeat", selection({route("device.heartbeat", q, true, true, 65536)}), false},
      {"first entry counts", "plan.order",
       selection({route("plan.order", q, true, false, 65536), route("plan.order", q, true, true, 65536)}), false},
      {"not in the catalogue", "user.info", selection({route("user.info", q, true, true, 65536)}), false},
      {"other action only", "plan.pay", selection({route("plan.order", q, true, true, 65536)}), false},
      {"not use_v3", "plan.order",
       json{{"decision", "use_v2"}, {"identity_mutations", {route("plan.order", q, true, true, 65536)}}}, false},
      {"mutations not a list", "plan.order", json{{"decision", "use_v3"}, {"identity_mutations", json::object()}}, false},
      {"no selection", "plan.order", std::nullopt, false},
  };
  for (const Case& c : cases) {
    // A row without a selection is passed as a null pointer, which must give false and not be
    // read.
    EXPECT_EQ(ProviderSelection::allowsV3Mutation(c.action, c.selection ? &*c.selection : nullptr), c.allowed) << c.name;
  }
}

TEST(ProviderSelection, StrictAnswerCheckAcceptsOnlyWhatTheStandInCoreAccepts) {
  Core standIn("");
  // No select() call loads the core in this test, so it is initialised directly before the
  // validator is used.
  ASSERT_TRUE(test::waitFor(standIn.core().initialize()));
  EXPECT_NO_THROW(validateV3ResponseStrict(standIn.core(), "user.info", R"({"v":2,"c":0,"m":"","d":{"u":{}}})"));
  try {
    validateV3ResponseStrict(standIn.core(), "user.info", R"({"v":1,"c":0,"m":"","d":{}})");
    // Without this line an answer that is wrongly accepted would leave the try block quietly and
    // the test would pass.
    ADD_FAILURE();
  } catch (const ProviderV3ContractIncompatibility& e) {
    // The reason is the core's own, passed through by the strict check: the answer has "v" 1 where
    // the accepted one above has 2.
    EXPECT_EQ(e.reason(), "provider_v3_response_version_invalid");
  }
}

}  // namespace
}  // namespace kq
