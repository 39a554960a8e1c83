/*
 * Holds the fixed table of client mutations and answers questions about it. entries() exposes the
 * table in its order, lookup() finds an entry by action name, and path() derives the request path
 * from an entry's own fields. The table is built on first use and is constant afterwards, so the
 * spans and pointers handed out refer to it directly and need no freeing. Record validation uses
 * an entry's route and effect to decide whether a mutation may be persisted.
 */
#include "client/panel/client_mutation_catalogue.h"

#include <vector>

namespace kq {
namespace {

using R = ClientMutationRoute;
using E = ClientMutationEffect;

// Body budgets by kind of action: 32 * 1024 for ordinary ones, 320 * 1024 for rule entry lists and
// chat images, and 512 * 1024 for telemetry, crash and diagnostic uploads.
constexpr std::int64_t kSmall = 32768;
constexpr std::int64_t kLarge = 327680;
constexpr std::int64_t kUpload = 524288;

// A function-local static is initialised once, even with concurrent first calls, and is ready for
// callers that run during static initialisation of other files.
const std::vector<ClientMutationCatalogueEntry>& catalogue() {
  // The values are positional and must follow the field order of ClientMutationCatalogueEntry.
  // Action names must stay unique, because lookup() returns the first match and a second entry
  // would be unreachable. Changing an entry from effect to check makes validation refuse records
  // already stored for that action.
  static const std::vector<ClientMutationCatalogueEntry> entries = {
      {"auth.send_verify", R::preAuth, E::effect, true, kSmall, std::nullopt},
      {"auth.forget", R::preAuth, E::effect, true, kSmall, std::nullopt},
      {"airport.2fa_verify", R::preAuth, E::effect, true, kSmall, std::nullopt},
      {"qr.init", R::preAuth, E::effect, true, kSmall, std::nullopt},
      {"qr.status", R::preAuth, E::effect, true, kSmall, std::nullopt},
      {"qr.from_panel", R::preAuth, E::effect, true, kSmall, std::nullopt},
      {"auth.confirm_desktop", R::session, E::effect, true, kSmall, std::nullopt},
      {"user.change_pwd", R::session, E::effect, true, kSmall, std::nullopt},
      {"user.reset_sub", R::session, E::effect, true, kSmall, std::nullopt},
      {"user.delete", R::session, E::effect, true, kSmall, std::nullopt},
      {"device.register", R::session, E::effect, true, kSmall, std::nullopt},
      {"device.remove", R::session, E::effect, true, kSmall, std::nullopt},
      {"device.checkin", R::session, E::effect, true, kSmall, std::nullopt},
      {"device.heartbeat", R::session, E::check, true, kSmall, std::nullopt},
      {"session.refresh", R::session, E::check, true, kSmall, std::nullopt},
      {"entry.probe", R::session, E::check, true, kSmall, std::nullopt},
      {"plan.order", R::session, E::effect, true, kSmall, std::nullopt},
      {"plan.pay", R::session, E::effect, true, kSmall, std::nullopt},
      {"order.cancel", R::session, E::effect, true, kSmall, std::nullopt},
      {"coupon.check", R::session, E::effect, true, kSmall, std::nullopt},
      {"user.redeem", R::session, E::effect, true, kSmall, std::nullopt},
      {"invite.generate", R::session, E::effect, true, kSmall, std::nullopt},
      {"user.preview_rule_subscription", R::session, E::effect, true, kSmall, std::nullopt},
      {"user.add_rule_subscription", R::session, E::effect, true, kSmall, std::nullopt},
      {"user.create_rule_subscription_from_entries", R::session, E::effect, true, kLarge, std::nullopt},
      {"user.update_rule_subscription", R::session, E::effect, true, kSmall, std::nullopt},
      {"user.remove_rule_subscription", R::session, E::effect, true, kSmall, std::nullopt},
      {"user.refresh_rule_subscriptions", R::session, E::effect, true, kSmall, std::nullopt},
      {"user.set_default_rule_group_enabled", R::session, E::effect, true, kSmall, std::nullopt},
      {"user.fork_default_rule_group", R::session, E::effect, true, kSmall, std::nullopt},
      {"user.fork_rule_subscription", R::session, E::effect, true, kSmall, std::nullopt},
      {"user.update_rule_entries", R::session, E::effect, true, kLarge, std::nullopt},
      {"cs.open", R::session, E::effect, true, kSmall, std::nullopt},
      {"cs.send", R::session, E::effect, true, kSmall, std::nullopt},
      {"cs.send_image", R::session, E::effect, true, kLarge, std::nullopt},
      {"client.telemetry.ingest", R::session, E::check, true, kUpload, "/api/v3/client/telemetry"},
      {"client.telemetry.preauth", R::preAuth, E::check, true, kUpload, "/api/v3/client/telemetry"},
      {"client.crash.report", R::session, E::check, true, kUpload, "/api/v3/client/crash-report"},
      {"client.diag.upload", R::session, E::check, true, kUpload, "/api/v3/client/diag/upload"},
      {"client.diag.upload_preauth", R::preAuth, E::check, true, kUpload, "/api/v3/client/diag/upload"},
  };
  return entries;
}

}  // namespace

// The first rule that applies wins. "client.diag.upload" uses its explicit path, "auth.forget"
// falls through to the pre-auth query path and "plan.order" to the session one.
std::string ClientMutationCatalogueEntry::path() const {
  if (explicitPath) return *explicitPath;
  // This action has no explicit path in the table, so without this line it would go to the
  // ordinary session query path.
  if (action == "cs.send_image") return "/api/v3/client/cs/image";
  return route == ClientMutationRoute::preAuth ? "/api/v3/client/pre-auth/query" : "/api/v3/client/query";
}

// The span views the static table without copying it.
std::span<const ClientMutationCatalogueEntry> ClientMutationCatalogue::entries() { return catalogue(); }

// A linear scan with an exact, case-sensitive comparison. An unlisted action such as "user.info"
// gives nullptr, which the caller must check before using the entry.
const ClientMutationCatalogueEntry* ClientMutationCatalogue::lookup(const std::string& action) {
  for (const ClientMutationCatalogueEntry& entry : catalogue()) {
    if (entry.action == action) return &entry;
  }
  return nullptr;
}

}  // namespace kq
