#pragma once
// Fixed ASCII labels of the client key material. The first two are shared with the panel: the
// refresh proof's transcript label and the prefix of the refresh credentials the panel issues;
// both sides must use the same values. The keyring labels are the store's own: they key what is
// stored in the keyring documents, so they never change.
#include <string_view>

namespace kq::key_labels {

inline constexpr std::string_view kRefreshTranscript = "tessoran/client-key-refresh/v1";
inline constexpr std::string_view kRefreshCredentialPrefix = "rcr_";

// Keyring mode: the key-encryption key's salt, password and id; a learned key's id; the pin tags
// of the machine values; the associated data of every key sealed in a keyring entry.
inline constexpr std::string_view kKekSalt = "kindelvar:kek-salt:v1";
inline constexpr std::string_view kKek = "kindelvar:kek:v1";
inline constexpr std::string_view kKekId = "kindelvar:kek-id:v1";
inline constexpr std::string_view kLearnedKeyId = "kindelvar:learned-id:v1";
inline constexpr std::string_view kPinPrefix = "kindelvar:pin:v1:";
inline constexpr std::string_view kKeyringAad = "kindelvar:keyring:v1|";

}  // namespace kq::key_labels
