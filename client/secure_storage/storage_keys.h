#pragma once
// The secure store's key classes and the preference keys of its own records. Membership is an
// exact match on the caller's key, without the "secure_" prefix.
#include <span>
#include <string>
#include <string_view>

namespace kq::storage_keys {

inline constexpr std::string_view kValuePrefix = "secure_";

inline constexpr const char* kInstallSalt = "secure_install_salt_v2";
inline constexpr const char* kSaltMirror = "storage_salt_mirror_v1";
inline constexpr const char* kSaltRecovery = "storage_salt_recovery_v1";
inline constexpr const char* kKeyringFirst = "storage_keyring_v1";
inline constexpr const char* kKeyringSecond = "storage_keyring_v1_b";
inline constexpr const char* kUdidExpected = "storage_meta_v1_udid_expected";
inline constexpr const char* kUdidWaived = "storage_meta_v1_udid_waived";
inline constexpr const char* kOldKeyState = "storage_meta_v1_key_state";
inline constexpr std::string_view kOldSlotPrefix = "storage_meta_v1_slot_";
inline constexpr const char* kDiagOutbox = "storage_meta_v1_diag_outbox";
inline constexpr const char* kNonfatalDays = "storage_meta_v1_nonfatal_days";
inline constexpr const char* kLogoutRevocationPending = "storage_meta_v1_logout_revocation_pending";

bool isProtectedKey(std::string_view key);
// Every protected key, in a fixed order.
std::span<const std::string_view> protectedKeys();
bool isCacheKey(std::string_view key);
bool isIdentitySlot(std::string_view key);
bool isJournalKey(std::string_view key);
// Throws ArgumentError "invalid identity storage slot" for any key that is not an identity slot.
void checkIdentitySlot(std::string_view key);

// Text that starts with one of the sealed formats "ENCv3:", "ENCv2:" or "ENC:".
bool isSealedText(std::string_view text);

inline std::string valueKey(std::string_view key) { return std::string(kValuePrefix) + std::string(key); }

}  // namespace kq::storage_keys
