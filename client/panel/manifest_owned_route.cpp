/*
 * Decides locally whether a provider's identity mutation manifest grants a route for one app-owned
 * action. selectManifestOwnedRoute first checks the action against the catalogue and the relay
 * contracts, then bounds the manifest's size, and then checks its items one by one. A single bad
 * item refuses the whole manifest, even if the wanted action fits. manifestOwnedSelection wraps
 * the route found in the form of a provider selection.
 */
#include "client/panel/manifest_owned_route.h"

#include <set>

#include "client/foundation/text/text_units.h"
#include "client/foundation/values/value_readers.h"
#include "client/panel/client_mutation_catalogue.h"
#include "client/panel/provider_selection.h"
#include "client/telemetry/relay_response_contracts.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

constexpr std::size_t kManifestTextLimit = 65536;
constexpr std::size_t kManifestItemLimit = 64;
constexpr std::size_t kActionNameLimit = 64;

// One manifest item with every key and the right types; its action not seen before.
bool wellFormed(const json& item, std::set<std::string>& seen) {
  if (!item.is_object()) return false;
  for (const char* key : {"action", "path", "requires_session", "durable", "max_response_bytes"}) {
    if (!item.contains(key)) return false;
  }
  const json& action = item["action"];
  // The insert both records the action and detects a repeat, so `seen` must be shared across one
  // manifest's items.
  if (!action.is_string() || action.get_ref<const std::string&>().empty() ||
      utf16Length(action.get_ref<const std::string&>()) > kActionNameLimit ||
      !seen.insert(action.get<std::string>()).second) {
    return false;
  }
  const json& maxBytes = item["max_response_bytes"];
  // A non-negative number may be held as signed or unsigned, depending on how the JSON was built.
  // Both are accepted, while -1 and fractions are not.
  return item["path"].is_string() && item["requires_session"].is_boolean() && item["durable"].is_boolean() &&
         (maxBytes.is_number_unsigned() || (maxBytes.is_number_integer() && maxBytes.get<std::int64_t>() >= 0));
}

}  // namespace

std::optional<json> selectManifestOwnedRoute(const std::string& action, const json* contract) {
  const ClientMutationCatalogueEntry* entry = ClientMutationCatalogue::lookup(action);
  // A null contract is allowed and gives none.
  if (!entry || !relayResponseContracts().count(action) || !contract) return std::nullopt;
  const json& mutations = valueAt(valueAt(*contract, "identity"), "mutations");
  if (!mutations.is_array() || mutations.size() > kManifestItemLimit) return std::nullopt;
  std::string text;
  try {
    text = mutations.dump();
  } catch (const json::exception&) {
    return std::nullopt;  // a text that is not UTF-8
  }
  // Measures the compact printed form of the list alone, in bytes, not the text as it was
  // received.
  if (text.size() > kManifestTextLimit) return std::nullopt;

  const MutationRouteExpectation expected = MutationRouteExpectation::of(*entry);
  std::set<std::string> seen;
  std::optional<json> result;
  // The loop goes on after a match, so a malformed or repeated item further down still refuses the
  // manifest.
  for (const json& item : mutations) {
    if (!wellFormed(item, seen)) return std::nullopt;
    if (item["action"] != action) continue;
    if (!expected.matches(item)) return std::nullopt;
    // Copies just the named keys, so extra ones in the item do not reach the route.
    result = json{{"decision", "use_v3"},
                  {"action", action},
                  {"path", item["path"]},
                  {"requires_session", item["requires_session"]},
                  {"durable", item["durable"]},
                  {"max_response_bytes", item["max_response_bytes"]}};
  }
  return result;
}

std::optional<json> manifestOwnedSelection(const std::string& action, const json* contract) {
  std::optional<json> route = selectManifestOwnedRoute(action, contract);
  if (!route) return std::nullopt;
  return json{{"decision", "use_v3"}, {"identity_mutations", json::array({*route})}};
}

}  // namespace kq
