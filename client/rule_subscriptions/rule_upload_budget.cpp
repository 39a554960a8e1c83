#include "client/rule_subscriptions/rule_upload_budget.h"

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "client/foundation/enums/enum_names.h"
#include "client/panel/client_mutation_catalogue.h"

namespace kq {
namespace {

// The id, operation id, name, action, accepted versions and the keys and brackets around them.
constexpr std::int64_t kParamsOverhead = 1024;

// The text's length as a JSON string when it needs no escape (printable ASCII without quote or
// backslash, as nearly every host is); none otherwise. A large file's batching measures 200,000
// entries: making and printing a JSON value for each held the UI thread about a second.
std::optional<std::int64_t> plainQuotedSize(const std::string& text) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
  });
  if (!plain) return std::nullopt;
  return static_cast<std::int64_t>(text.size()) + 2;
}

}  // namespace

std::int64_t ruleEntryUploadBudget(const std::string& action) {
  const ClientMutationCatalogueEntry* route = ClientMutationCatalogue::lookup(action);
  return (route ? route->bodyBudget : 0) - kParamsOverhead;
}

// The list separator counts with each item.
std::int64_t ruleEntryUploadBytes(const RuleEntry& entry) {
  // {"host":<host>,"action":"<wire>"}: the braces, both keys with their quotes and colons, the
  // comma and the action's quotes.
  constexpr std::int64_t kFrame = 21;
  if (const std::optional<std::int64_t> host = plainQuotedSize(entry.host()))
    return *host + static_cast<std::int64_t>(enumWire(entry.action()).size()) + kFrame + 1;
  return static_cast<std::int64_t>(entry.toJson().dump().size()) + 1;
}

std::int64_t ruleRemovalUploadBytes(const std::string& host) {
  if (const std::optional<std::int64_t> quoted = plainQuotedSize(host)) return *quoted + 1;
  return static_cast<std::int64_t>(nlohmann::ordered_json(host).dump().size()) + 1;
}

}  // namespace kq
