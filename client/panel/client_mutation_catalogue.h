#pragma once
// The client mutation catalogue: the 40 panel actions that change server state or must reach the
// server exactly as meant. They never travel as ordinary queries; their order is the order in
// which the native core is asked about them.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "client/foundation/enums/panel_enums.h"

namespace kq {

struct ClientMutationCatalogueEntry {
  std::string action;
  ClientMutationRoute route;
  ClientMutationEffect effect;
  bool durable = true;  // true for every entry; sending does not consult it
  std::int64_t bodyBudget;
  std::optional<std::string> explicitPath;

  // The explicit path, else the chat image path, the pre-auth or the session query path.
  std::string path() const;
};

class ClientMutationCatalogue {
 public:
  static std::span<const ClientMutationCatalogueEntry> entries();
  static const ClientMutationCatalogueEntry* lookup(const std::string& action);
};

}  // namespace kq
