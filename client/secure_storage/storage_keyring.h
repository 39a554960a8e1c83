#pragma once
// Keyring mode's stored records. The store's write key is sealed (AES-256-GCM) under a
// key-encryption key (KEK) that a stable canonical hardware id and the install salt give, inside a
// keyring entry of the two keyring documents ("storage_keyring_v1", "storage_keyring_v1_b"). An
// entry also keeps learned keys: older machine keys that were found to open stored values. Every
// key sealed in an entry is bound by its associated data to the entry's kid, salt tag, platform
// and slot, so a sealed key copied elsewhere does not open.
//
// Pure functions over parsed documents; the store does the reading, locking and writing. Entries
// come from a file any writer may have damaged: every member is checked before use.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/secure_storage/byte_codec.h"
#include "client/secure_storage/key_hierarchy.h"

namespace kq {

inline constexpr std::size_t kMaxKeyringEntries = 4;
inline constexpr std::size_t kMaxLearnedKeys = 8;
inline constexpr std::int64_t kLearnedKeyMaxAgeSeconds = 15'552'000;  // 180 days: dropped at a rebuild
inline constexpr std::int64_t kLearnedKeyTouchSeconds = 86'399;       // "used" is refreshed at most daily

// SHA-256(KEK-salt label | 0x00 | install salt).
Bytes kekSalt(const Bytes& installSalt);
// KEK label | 0x00 | platform | 0x00 | canonical id source | 0x00 | canonical id value.
std::string kekPassword(std::string_view platform, std::string_view source, std::string_view value);
// 8 hex digits: the first 4 bytes of HMAC-SHA-256(KEK, KEK-id label).
std::string kekId(const Bytes& kek);
// 8 hex digits: the first 4 bytes of HMAC-SHA-256(KEK, lid label | 0x00 | key).
std::string learnedKeyId(const Bytes& kek, const Bytes& key);
// "absent" without a value, else 4 hex digits of HMAC-SHA-256(KEK, pin prefix | member | 0x00 | value).
std::string pinTag(const Bytes& kek, std::string_view member, const std::optional<std::string>& value);
// SHA-256(keyring label | kid | "|" | salt tag | "|" | os | "|" | kind | "|" | id).
Bytes keyringAad(std::string_view kid, std::string_view saltTag, std::string_view os, std::string_view kind,
                 std::string_view id);

// A key sealed in an entry: {"n": base64 nonce (12 bytes), "c": base64 ciphertext | tag}.
struct SealedKey {
  Bytes nonce;
  Bytes sealed;

  // None unless both members are text, "n" decodes to 12 bytes and "c" to at least 16.
  static std::optional<SealedKey> parse(const nlohmann::ordered_json& object);
  static SealedKey seal(const Bytes& kek, const Bytes& key, const Bytes& aad);
  std::optional<Bytes> open(const Bytes& kek, const Bytes& aad) const;
  nlohmann::ordered_json toJson() const;
};

struct LearnedKey {
  std::string lid;
  std::string label;
  Bytes key;
  std::int64_t used = 0;  // whole seconds

  LearnedKey() = default;
  LearnedKey(std::string lid, std::string label, Bytes key, std::int64_t used)
      : lid(std::move(lid)), label(std::move(label)), key(std::move(key)), used(used) {}
  LearnedKey(const LearnedKey&) = default;
  LearnedKey(LearnedKey&&) = default;
  LearnedKey& operator=(const LearnedKey&) = default;
  LearnedKey& operator=(LearnedKey&&) = default;
  ~LearnedKey() { wipe(key); }
};

// The members a new entry is created with, besides its sealed keys.
struct KeyringEntryMembers {
  std::string kid;
  std::string saltTag;
  std::string os;
  std::string src;
  std::string pinHost;  // pin tags
  std::string pinHome;
  std::string pinClass;
  std::string pinLabel;
  std::string homeClass;
  std::string srcLabel;
  std::string srcUdid;
  std::string udidParity;
  std::string legacyUdidVia;
  std::int64_t createdAt = 0;
  std::string createdBy;
};

// One entry of a keyring document. Immutable: a change builds a new entry.
class StorageKeyringEntry {
 public:
  explicit StorageKeyringEntry(nlohmann::ordered_json document) : doc_(std::move(document)) {}

  // The entry with the write key and the learned keys sealed under the KEK.
  static StorageKeyringEntry create(const Bytes& kek, const KeyringEntryMembers& members, const Bytes& writeKey,
                                    const std::vector<LearnedKey>& learned);

  const nlohmann::ordered_json& json() const { return doc_; }
  // A text member, none when it is missing or not text.
  std::optional<std::string> text(std::string_view member) const;
  bool reported() const;

  // The write key, when it opens under the KEK to exactly 32 bytes.
  std::optional<Bytes> unwrapCanonical(const Bytes& kek) const;
  // The learned keys that open under the KEK to 32 bytes whose lid matches; empty without kid,
  // salt tag or os.
  std::vector<LearnedKey> learnedKeys(const Bytes& kek) const;

  // Only "reported", "udid_parity" and "legacy_udid_via" change after creation; any other member
  // raises ArgumentError "immutable entry field".
  StorageKeyringEntry with(std::string_view member, nlohmann::ordered_json value) const;
  // "learned" rebuilt from the list: those used less than 180 days ago, at most 8, sealed afresh.
  StorageKeyringEntry withLearned(const Bytes& kek, const std::vector<LearnedKey>& learned, std::int64_t now) const;

 private:
  nlohmann::ordered_json doc_;
};

struct StorageKeyringLookup {
  std::optional<StorageKeyringEntry> entry;
  std::optional<Bytes> writeKey;
  std::vector<LearnedKey> learned;
  std::vector<nlohmann::ordered_json> skipped;  // entries with the kid that did not open

  StorageKeyringLookup() = default;
  StorageKeyringLookup(const StorageKeyringLookup&) = delete;
  StorageKeyringLookup& operator=(const StorageKeyringLookup&) = delete;
  StorageKeyringLookup(StorageKeyringLookup&&) = default;
  StorageKeyringLookup& operator=(StorageKeyringLookup&&) = default;
  ~StorageKeyringLookup() {
    if (writeKey) wipe(*writeKey);
  }
};

// The entries of the first valid copy, then of the second (no merging): the first whose kid
// matches and whose salt tag, os and write key fit; the others with the kid are skipped.
StorageKeyringLookup findEntry(const StorageKeyringPair& pair, const Bytes& kek, std::string_view kid,
                               std::string_view os, std::string_view saltTag);

// `added` merged into `existing`: a key equal to the write key or with a known lid is not added;
// 9 or more keep the 8 used most recently.
std::vector<LearnedKey> mergeLearnedKeys(std::vector<LearnedKey> existing, const std::vector<LearnedKey>& added,
                                         const Bytes& writeKey);

// What a keyring write stores: the document text, and which copies take it (a damaged copy, an
// object with the wrong "v", is never overwritten).
struct KeyringWrite {
  std::string document;
  bool first = false;
  bool second = false;
};

// The merged entries without those of dropKid and of the new entry's kid, then the new entry;
// above 4 entries the oldest by "created_at" go, never one of protectedKid. Raises StateError
// "storage keyring not writable" when both copies are damaged.
KeyringWrite planKeyringWrite(const StorageKeyringPair& pair, const StorageKeyringEntry& entry,
                              std::string_view protectedKid, std::optional<std::string_view> dropKid);

}  // namespace kq
