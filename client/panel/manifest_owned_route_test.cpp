// The local manifest check of the app-owned actions.
#include "client/panel/manifest_owned_route.h"

#include <gtest/gtest.h>

#include "client/panel/provider_selection.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

// `maxBytes` is a JSON value rather than a number, so that a case can pass any type.
json item(const std::string& action, const std::string& path, bool session, bool durable, json maxBytes) {
  return {{"action", action}, {"path", path}, {"requires_session", session}, {"durable", durable},
          {"max_response_bytes", std::move(maxBytes)}};
}

// The app-owned action that most cases ask for. Its values must equal what the catalogue expects,
// or the accepting cases fail.
const json kDiag = item("client.diag.upload", "/api/v3/client/diag/upload", true, false, 65536);
// Well formed but not app-owned, so it serves as a neighbour that must be valid without ever being
// routed.
const json kOrder = item("plan.order", "/api/v3/client/query", true, true, 65536);

json contractWith(json mutations) { return {{"identity", {{"mutations", std::move(mutations)}}}}; }

// The numbered names keep the actions distinct. Repeated ones would be refused as duplicates
// before the item limit could be tested.
json fillers(std::size_t count) {
  json list = json::array();
  for (std::size_t i = 0; i < count; ++i) list.push_back(item("x" + std::to_string(i), "/p", true, true, 1));
  return list;
}

// Each case changes one thing about an otherwise accepted manifest or its lookup, so a wrong
// result points at one rule.
TEST(ManifestOwnedRoute, AcceptsOnlyAWellFormedManifestThatNamesTheActionAsExpected) {
  // The full expected entry. Comparing all of it also shows that the "extra" key of one case is
  // dropped.
  const json route = {{"decision", "use_v3"},          {"action", "client.diag.upload"},
                      {"path", "/api/v3/client/diag/upload"}, {"requires_session", true},
                      {"durable", false},              {"max_response_bytes", 65536}};
  // Both helpers take their first argument by value, so the shared constants stay unchanged
  // between cases.
  auto plus = [](json list, const json& extra) {
    list.push_back(extra);
    return list;
  };
  auto changed = [](json value, const std::string& key, json replacement) {
    value[key] = std::move(replacement);
    return value;
  };
  json missingKey = kDiag;
  missingKey.erase("durable");
  struct Case {
    const char* name;
    std::string action;
    std::optional<json> contract;
    bool routed;
  };
  // The item limit counts the wanted action too: 63 others make 64 items and pass, 64 others make
  // 65 and fail. Cases with the fault placed after kDiag prove that checking continues past the
  // match. The 64 and 65 character names sit on either side of the action name limit.
  const std::vector<Case> cases = {
      {"match", "client.diag.upload", contractWith({kOrder, kDiag}), true},
      {"extra keys kept out", "client.diag.upload", contractWith({changed(kDiag, "extra", 1)}), true},
      {"63 others", "client.diag.upload", contractWith(plus(fillers(63), kDiag)), true},
      {"64 others", "client.diag.upload", contractWith(plus(fillers(64), kDiag)), false},
      {"same action twice", "client.diag.upload", contractWith({kDiag, kDiag}), false},
      {"not named", "client.diag.upload", contractWith({kOrder}), false},
      {"durable", "client.diag.upload", contractWith({changed(kDiag, "durable", true)}), false},
      {"other path", "client.diag.upload", contractWith({changed(kDiag, "path", "/api/v3/client/query")}), false},
      {"other size", "client.diag.upload", contractWith({changed(kDiag, "max_response_bytes", 4194304)}), false},
      {"key missing elsewhere", "client.diag.upload", contractWith({kDiag, missingKey}), false},
      {"non-map item", "client.diag.upload", contractWith({kDiag, 1}), false},
      {"empty action", "client.diag.upload", contractWith({kDiag, changed(kOrder, "action", "")}), false},
      {"64-character action", "client.diag.upload", contractWith({kDiag, changed(kOrder, "action", std::string(64, 'a'))}),
       true},
      {"65-character action", "client.diag.upload", contractWith({kDiag, changed(kOrder, "action", std::string(65, 'a'))}),
       false},
      {"negative size elsewhere", "client.diag.upload", contractWith({kDiag, changed(kOrder, "max_response_bytes", -1)}),
       false},
      {"flag as text elsewhere", "client.diag.upload", contractWith({kDiag, changed(kOrder, "durable", "true")}), false},
      {"mutations not a list", "client.diag.upload", json{{"identity", {{"mutations", kDiag}}}}, false},
      {"no identity", "client.diag.upload", json::object(), false},
      {"no contract", "client.diag.upload", std::nullopt, false},
      {"not app-owned", "plan.order", contractWith({kOrder}), false},
      {"check without relay contract", "client.crash.report",
       contractWith({item("client.crash.report", "/api/v3/client/crash-report", true, false, 65536)}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty optional becomes a null pointer, which is how callers say that there is no
    // contract.
    const json* contract = c.contract ? &*c.contract : nullptr;
    std::optional<json> result = selectManifestOwnedRoute(c.action, contract);
    EXPECT_EQ(result.has_value(), c.routed);
    if (result && c.action == "client.diag.upload") {
      EXPECT_EQ(*result, route);
    }
  }
}

// The padding sits in an extra key, which the item check tolerates, so size alone decides the
// result.
TEST(ManifestOwnedRoute, ManifestOverItsByteLimitIsRefused) {
  json padded = kDiag;
  padded["pad"] = "";
  // The size with an empty pad, measured on the list as the code under test does. Each 'p' then
  // adds exactly one byte, so 65536 - base letters land on the limit and one more goes over it.
  const std::size_t base = json::array({padded}).dump().size();
  padded["pad"] = std::string(65536 - base, 'p');
  json atLimit = contractWith({padded});
  EXPECT_TRUE(selectManifestOwnedRoute("client.diag.upload", &atLimit));
  padded["pad"] = std::string(65536 - base + 1, 'p');
  json over = contractWith({padded});
  EXPECT_FALSE(selectManifestOwnedRoute("client.diag.upload", &over));
}

// The manifest holds two valid items, but the selection must carry only the one asked for. That is
// why plan.order is refused by allowsV3Mutation although the manifest names it.
TEST(ManifestOwnedRoute, SelectionCarriesTheOneRouteAndAllowsTheAction) {
  json contract = contractWith({kOrder, item("client.telemetry.preauth", "/api/v3/client/telemetry", false, false, 65536)});
  std::optional<json> selection = manifestOwnedSelection("client.telemetry.preauth", &contract);
  ASSERT_TRUE(selection);
  EXPECT_EQ((*selection)["identity_mutations"].size(), 1u);
  EXPECT_TRUE(ProviderSelection::allowsV3Mutation("client.telemetry.preauth", &*selection));
  EXPECT_FALSE(ProviderSelection::allowsV3Mutation("plan.order", &*selection));
  // This action is not named in the manifest, so there is no selection at all rather than one with
  // an empty list.
  EXPECT_EQ(manifestOwnedSelection("client.diag.upload_preauth", &contract), std::nullopt);
}

}  // namespace
}  // namespace kq
