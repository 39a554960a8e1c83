#include "client/secure_storage/storage_keys.h"

#include <algorithm>
#include <array>

#include "client/foundation/errors/platform_exceptions.h"

namespace kq::storage_keys {
namespace {

constexpr std::array<std::string_view, 43> kProtected = {
    // client keys
    "security_master_key", "security_master_key_salt", "security_key_timestamp", "security_key_id",
    "security_key_info", "security_aes_key_hash", "security_rsa_public_key", "security_rsa_private_key",
    "security_refresh_credential",
    // journal keys
    "security_crash_dump_key", "security_error_journal_key",
    // account credentials
    "auth_api_token", "auth_api_auth_data", "auth_panel_cookie", "auth_v2_session_token", "auth_remembered_password",
    "auth_session_relogin_credentials", "user_id",
    // LAN proxy credentials
    "lan_proxy_user", "lan_proxy_pass",
    // device identity
    "device_id", "device_id_provisional", "device_name", "device_registered_at",
    // airport and transport state
    "airport_config", "airport_config_timestamp", "runtime_airport_id", "v3_bootstrap_cache", "middleware_nodes",
    "api_domain_nodes", "api_domain_sticky",
    // caches and user data
    "subscription_nodes_snapshot", "user_subscriptions", "chain_proxy_enabled", "entry_pool_snapshot",
    "entry_pool_network_hint_dismissals", "payment_plan_order_submission_fences",
    // identity slots
    "security_client_identity_pending_operation", "security_client_identity_key_bundle",
    "security_client_identity_auth_operations", "security_desktop_qr_login_operation",
    "security_client_mutation_operations", "security_device_id_migration_v1"};

constexpr std::array<std::string_view, 8> kCache = {
    "v3_bootstrap_cache", "subscription_nodes_snapshot", "entry_pool_snapshot", "middleware_nodes",
    "api_domain_nodes",   "api_domain_sticky",           "airport_config",      "airport_config_timestamp"};

constexpr std::array<std::string_view, 6> kIdentitySlots = {
    "security_client_identity_pending_operation", "security_client_identity_key_bundle",
    "security_client_identity_auth_operations",   "security_desktop_qr_login_operation",
    "security_client_mutation_operations",        "security_device_id_migration_v1"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view key) {
  return std::find(set.begin(), set.end(), key) != set.end();
}

}  // namespace

bool isProtectedKey(std::string_view key) { return contains(kProtected, key); }
std::span<const std::string_view> protectedKeys() { return kProtected; }
bool isCacheKey(std::string_view key) { return contains(kCache, key); }
bool isIdentitySlot(std::string_view key) { return contains(kIdentitySlots, key); }
bool isJournalKey(std::string_view key) { return key == "security_error_journal_key" || key == "security_crash_dump_key"; }

void checkIdentitySlot(std::string_view key) {
  if (!isIdentitySlot(key)) throw ArgumentError("invalid identity storage slot");
}

bool isSealedText(std::string_view text) {
  return text.starts_with("ENCv3:") || text.starts_with("ENCv2:") || text.starts_with("ENC:");
}

}  // namespace kq::storage_keys
