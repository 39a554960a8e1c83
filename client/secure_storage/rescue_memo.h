#pragma once
// The rescue memo: for each protected value that no fallback key opened, the tags of the machine
// key variants already derived and tried on exactly that stored text, kept 30 days in the plain
// preference "storage_meta_v1_unreadable". A later search skips those variants without deriving
// them again, so a value that stays unreadable costs no PBKDF2 run on each start. The tags are
// HMACs under the diagnostic tag key: the file never shows which machine values were tried.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/secure_storage/byte_codec.h"

namespace kq::rescue_memo {

inline constexpr const char* kPreferenceKey = "storage_meta_v1_unreadable";
inline constexpr std::int64_t kMaxAgeSeconds = 2'592'000;
inline constexpr std::size_t kMaxTags = 32;
inline constexpr std::size_t kMaxEntries = 64;

// The first 16 hex digits of SHA-256 over the stored text.
std::string fingerprint(std::string_view sealedText);
// 8 hex digits: HMAC-SHA-256 under the tag key over the memo word, a NUL byte and the tried label.
std::string tag(const Bytes& tagKey, std::string_view triedLabel);

// The memo object of the stored text (an empty object when absent or not an object).
nlohmann::ordered_json parse(const std::optional<std::string>& stored);
// The tags recorded for the store key while its fingerprint matches and the entry is younger
// than 30 days.
std::set<std::string> knownFailedTags(const nlohmann::ordered_json& memo, const std::string& storeKey,
                                      const std::string& fingerprint, std::int64_t now);
// Adds the new tags to the entry (restarted when its fingerprint or age no longer counts),
// at most 32 per entry, and prunes.
void record(nlohmann::ordered_json& memo, const std::string& storeKey, const std::string& fingerprint,
            const std::vector<std::string>& newTags, std::int64_t now);
// Drops entries that are not objects, lack an integer "at" or are 30 days old, then the oldest
// while more than 64 remain.
void prune(nlohmann::ordered_json& memo, std::int64_t now);

}  // namespace kq::rescue_memo
