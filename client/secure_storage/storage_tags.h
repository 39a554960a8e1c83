#pragma once
// Keyed diagnostic tags: short HMAC tags that let the store's records name candidate keys and
// values without revealing them. The tag key comes from the write key (diagnosticTagKey).
#include <cstddef>
#include <string>
#include <string_view>

#include "client/secure_storage/byte_codec.h"

namespace kq {

// Purpose labels mixed into the tags; fixed, as every record that holds such a tag depends on them.
inline constexpr std::string_view kRestoreTagLabel = "kindelvar:restore-tag:v1";
inline constexpr std::string_view kRescueMemoLabel = "kindelvar:rescue-memo:v1";

// Lower-case hex of the first n bytes of HMAC-SHA-256(tag key, text).
std::string hmacSha256Tag(const Bytes& tagKey, std::string_view text, std::size_t n = 4);

}  // namespace kq
