/*
 * Builds, opens and rewrites the JSON entries that hold the store's write key and the learned
 * keys. An entry keeps its kid, salt tag and os in plain text; sealing and opening both compute
 * the associated data from them, so a change to one of the three makes the entry's seals
 * unreadable. findEntry selects the entry that opens, mergeLearnedKeys and withLearned decide
 * which learned keys stay, and planKeyringWrite produces the document text and names the copies
 * that take it. No state is kept between calls; changes are made on copies of the JSON.
 */
#include "client/secure_storage/storage_keyring.h"

#include <algorithm>
#include <set>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/secure_storage/crypto_service.h"
#include "client/secure_storage/key_labels.h"

namespace kq {

using nlohmann::ordered_json;

namespace {

// The write key uses "c" both as kind and as id, since an entry has one such slot; a learned key
// uses "l" and its lid. The different kind keeps one from opening in the other's place.
constexpr const char* kCanonicalSlot = "c";
constexpr const char* kLearnedKind = "l";

// The span is built without a length check, so `bytes` must not exceed the MAC's size: 4 bytes
// give 8 digits, 2 give 4.
std::string hexPrefix(const Bytes& mac, std::size_t bytes) { return hexEncode(std::span(mac.data(), bytes)); }

// Takes any parsed JSON: a list element that is a number or null gives none here and does not
// raise.
std::optional<std::string> keyringTextMember(const ordered_json& object, std::string_view member) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(member);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A missing member, a text or a fraction counts as 0. In planKeyringWrite, an entry without a
// usable "created_at" is therefore treated as older than one with a positive time.
std::int64_t keyringIntegerMember(const ordered_json& object, std::string_view member) {
  const auto it = object.find(member);
  return it != object.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

ordered_json sealedLearned(const Bytes& kek, std::string_view kid, std::string_view saltTag, std::string_view os,
                           const LearnedKey& learned) {
  // The lid is part of the associated data, so swapping the ciphertexts of two learned keys within
  // one entry makes both fail to open.
  ordered_json item = SealedKey::seal(kek, learned.key, keyringAad(kid, saltTag, os, kLearnedKind, learned.lid)).toJson();
  ordered_json out{{"lid", learned.lid}, {"label", learned.label}};
  out["n"] = std::move(item["n"]);
  out["c"] = std::move(item["c"]);
  out["used"] = learned.used;
  return out;
}

ordered_json sealedLearnedList(const Bytes& kek, std::string_view kid, std::string_view saltTag, std::string_view os,
                               const std::vector<LearnedKey>& learned) {
  ordered_json list = ordered_json::array();
  for (const auto& key : learned) list.push_back(sealedLearned(kek, kid, saltTag, os, key));
  return list;
}

std::string kidOf(const ordered_json& entry) { return keyringTextMember(entry, "kid").value_or(""); }

}  // namespace

Bytes kekSalt(const Bytes& installSalt) {
  Bytes input(key_labels::kKekSalt.begin(), key_labels::kKekSalt.end());
  WipeOnExit wipeInput(input);
  // Reserving the full size before the salt is appended avoids a reallocation that would leave a
  // copy of it in freed memory, out of reach of the wipe.
  input.reserve(input.size() + 1 + installSalt.size());
  input.push_back(0x00);
  input.insert(input.end(), installSalt.begin(), installSalt.end());
  return CryptoService::sha256(input);
}

// The zero bytes keep neighbouring parts apart: source "ab" with value "c" and source "a" with
// value "bc" give different passwords, provided no part contains a zero byte.
std::string kekPassword(std::string_view platform, std::string_view source, std::string_view value) {
  std::string password(key_labels::kKek);
  password.push_back('\0');
  password += platform;
  password.push_back('\0');
  password += source;
  password.push_back('\0');
  password += value;
  return password;
}

// Four bytes are enough to look an entry up but prove nothing, which is why findEntry also
// requires the write key to open.
std::string kekId(const Bytes& kek) { return hexPrefix(CryptoService::hmacSha256(kek, key_labels::kKekId), 4); }

// The lid depends on the KEK as well as on the key. A learned key moved to an entry under another
// KEK needs a new lid, or learnedKeys drops it there.
std::string learnedKeyId(const Bytes& kek, const Bytes& key) {
  Bytes input(key_labels::kLearnedKeyId.begin(), key_labels::kLearnedKeyId.end());
  WipeOnExit wipeInput(input);
  input.reserve(input.size() + 1 + key.size());
  input.push_back(0x00);
  input.insert(input.end(), key.begin(), key.end());
  return hexPrefix(CryptoService::hmacSha256(kek, input), 4);
}

std::string pinTag(const Bytes& kek, std::string_view member, const std::optional<std::string>& value) {
  // "absent" can't be confused with a tag of 4 hex digits, and an empty value still gets a tag, so
  // missing and empty stay distinct.
  if (!value) return "absent";
  std::string input(key_labels::kPinPrefix);
  input += member;
  input.push_back('\0');
  input += *value;
  return hexPrefix(CryptoService::hmacSha256(kek, input), 2);
}

// For the write key of kid "0a0b0c0d", salt tag "12345678" and os "linux", the hashed text is the
// label followed by "0a0b0c0d|12345678|linux|c|c". Changing the order or the separators would make
// stored entries unreadable.
Bytes keyringAad(std::string_view kid, std::string_view saltTag, std::string_view os, std::string_view kind,
                 std::string_view id) {
  std::string text(key_labels::kKeyringAad);
  for (std::string_view part : {kid, saltTag, os, kind}) {
    text += part;
    text += '|';
  }
  text += id;
  return CryptoService::sha256(text);
}

// ---- sealed keys -------------------------------------------------------------------------------

std::optional<SealedKey> SealedKey::parse(const ordered_json& object) {
  const auto n = keyringTextMember(object, "n");
  const auto c = keyringTextMember(object, "c");
  if (!n || !c) return std::nullopt;
  auto nonce = base64Decode(*n);
  auto sealed = base64Decode(*c);
  // A "c" of just the tag passes here as a sealed empty key; the 32-byte checks after opening turn
  // it down.
  if (!nonce || nonce->size() != CryptoService::kGcmNonceSize || !sealed || sealed->size() < CryptoService::kGcmTagSize)
    return std::nullopt;
  return SealedKey{std::move(*nonce), std::move(*sealed)};
}

SealedKey SealedKey::seal(const Bytes& kek, const Bytes& key, const Bytes& aad) {
  // Each seal draws a new nonce, because GCM loses its protection when a nonce repeats under one
  // key. Sealing the same key twice therefore gives different text.
  Bytes nonce = CryptoService::randomBytes(CryptoService::kGcmNonceSize);
  Bytes sealed = CryptoService::aesGcmSeal(kek, nonce, key, aad);
  return SealedKey{std::move(nonce), std::move(sealed)};
}

std::optional<Bytes> SealedKey::open(const Bytes& kek, const Bytes& aad) const {
  try {
    return CryptoService::aesGcmOpen(kek, nonce, sealed, aad);
  } catch (const std::exception&) {
    // A failed open becomes none, so one unreadable seal doesn't end the caller's scan of the
    // remaining ones.
    return std::nullopt;
  }
}

ordered_json SealedKey::toJson() const { return ordered_json{{"n", base64Encode(nonce)}, {"c", base64Encode(sealed)}}; }

// ---- entries -----------------------------------------------------------------------------------

StorageKeyringEntry StorageKeyringEntry::create(const Bytes& kek, const KeyringEntryMembers& m, const Bytes& writeKey,
                                                const std::vector<LearnedKey>& learned) {
  ordered_json doc{{"kid", m.kid}, {"salt_tag", m.saltTag}, {"os", m.os}, {"src", m.src}};
  doc["canonical"] = SealedKey::seal(kek, writeKey, keyringAad(m.kid, m.saltTag, m.os, kCanonicalSlot, kCanonicalSlot))
                         .toJson();
  // The list is sealed as given; the age limit and the cap are applied in withLearned, not here.
  doc["learned"] = sealedLearnedList(kek, m.kid, m.saltTag, m.os, learned);
  doc["pin"] = ordered_json{{"host", m.pinHost}, {"home", m.pinHome}};
  doc["pin_class"] = m.pinClass;
  doc["pin_label"] = m.pinLabel;
  doc["home_class"] = m.homeClass;
  doc["src_label"] = m.srcLabel;
  doc["src_udid"] = m.srcUdid;
  doc["udid_parity"] = m.udidParity;
  doc["legacy_udid_via"] = m.legacyUdidVia;
  doc["created_at"] = m.createdAt;
  doc["created_by"] = m.createdBy;
  doc["reported"] = false;
  return StorageKeyringEntry(std::move(doc));
}

std::optional<std::string> StorageKeyringEntry::text(std::string_view member) const { return keyringTextMember(doc_, member); }

bool StorageKeyringEntry::reported() const {
  const auto it = doc_.find("reported");
  return it != doc_.end() && it->is_boolean() && it->get<bool>();
}

std::optional<Bytes> StorageKeyringEntry::unwrapCanonical(const Bytes& kek) const {
  const auto kid = text("kid"), salt = text("salt_tag"), os = text("os");
  const auto canonical = doc_.find("canonical");
  if (!kid || !salt || !os || canonical == doc_.end()) return std::nullopt;
  const auto sealed = SealedKey::parse(*canonical);
  if (!sealed) return std::nullopt;
  auto key = sealed->open(kek, keyringAad(*kid, *salt, *os, kCanonicalSlot, kCanonicalSlot));
  // A seal can be authentic and still hold a key of the wrong length, such as 31 bytes.
  if (key && key->size() != 32) {
    wipe(*key);
    return std::nullopt;
  }
  return key;
}

std::vector<LearnedKey> StorageKeyringEntry::learnedKeys(const Bytes& kek) const {
  std::vector<LearnedKey> out;
  const auto kid = text("kid"), salt = text("salt_tag"), os = text("os");
  const auto learned = doc_.find("learned");
  if (!kid || !salt || !os || learned == doc_.end() || !learned->is_array()) return out;
  for (const auto& item : *learned) {
    const auto lid = keyringTextMember(item, "lid");
    if (!lid) continue;
    const auto sealed = SealedKey::parse(item);
    if (!sealed) continue;
    auto key = sealed->open(kek, keyringAad(*kid, *salt, *os, kLearnedKind, *lid));
    if (!key) continue;
    // The associated data only shows that the item was sealed with this lid, not that the lid
    // belongs to the key, so it is computed again from the opened key.
    if (key->size() != 32 || learnedKeyId(kek, *key) != *lid) {
      wipe(*key);
      continue;
    }
    out.emplace_back(*lid, keyringTextMember(item, "label").value_or("unknown"), std::move(*key), keyringIntegerMember(item, "used"));
  }
  return out;
}

StorageKeyringEntry StorageKeyringEntry::with(std::string_view member, ordered_json value) const {
  // None of these three enters the associated data, so changing them leaves the seals valid.
  if (member != "reported" && member != "udid_parity" && member != "legacy_udid_via")
    throw ArgumentError("immutable entry field");
  ordered_json doc = doc_;
  doc[std::string(member)] = std::move(value);
  return StorageKeyringEntry(std::move(doc));
}

StorageKeyringEntry StorageKeyringEntry::withLearned(const Bytes& kek, const std::vector<LearnedKey>& learned,
                                                     std::int64_t now) const {
  std::vector<LearnedKey> kept;
  for (const auto& key : learned) {
    // Skipped old keys don't use up a place. The first 8 recent enough keys in list order stay, so
    // a longer list must arrive with the preferred ones in front.
    if (kept.size() == kMaxLearnedKeys) break;
    // A key used exactly 15,552,000 seconds ago is dropped; one with a time later than `now` is
    // kept.
    if (now - key.used < kLearnedKeyMaxAgeSeconds) kept.push_back(key);
  }
  ordered_json doc = doc_;
  // `kek` must be the one this entry was created under: the write key's seal is copied unchanged,
  // and both have to open with the same KEK.
  doc["learned"] = sealedLearnedList(kek, text("kid").value_or(""), text("salt_tag").value_or(""),
                                     text("os").value_or(""), kept);
  return StorageKeyringEntry(std::move(doc));
}

StorageKeyringLookup findEntry(const StorageKeyringPair& pair, const Bytes& kek, std::string_view kid,
                               std::string_view os, std::string_view saltTag) {
  StorageKeyringLookup lookup;
  for (const auto* copy : {&pair.first(), &pair.second()}) {
    for (const auto& json : copy->entries) {
      if (kidOf(json) != kid) continue;
      StorageKeyringEntry entry(json);
      if (entry.text("salt_tag") == saltTag && entry.text("os") == os) {
        if (auto key = entry.unwrapCanonical(kek)) {
          lookup.writeKey = std::move(key);
          lookup.learned = entry.learnedKeys(kek);
          lookup.entry = std::move(entry);
          return lookup;
        }
      }
      // An entry damaged in both copies is listed twice, once for each copy.
      lookup.skipped.push_back(json);
    }
  }
  return lookup;
}

std::vector<LearnedKey> mergeLearnedKeys(std::vector<LearnedKey> existing, const std::vector<LearnedKey>& added,
                                         const Bytes& writeKey) {
  for (const auto& key : added) {
    if (constantTimeEquals(key.key, writeKey)) continue;
    // The search also covers keys appended earlier in this loop, so a lid repeated in `added` goes
    // in once.
    const bool known = std::any_of(existing.begin(), existing.end(), [&](const LearnedKey& k) { return k.lid == key.lid; });
    if (!known) existing.push_back(key);
  }
  if (existing.size() > kMaxLearnedKeys) {
    // The sort is stable, so among equal "used" times existing keys win over added ones. Up to 8
    // keys, the order is left as it was.
    std::stable_sort(existing.begin(), existing.end(), [](const LearnedKey& a, const LearnedKey& b) { return a.used > b.used; });
    existing.resize(kMaxLearnedKeys);
  }
  return existing;
}

KeyringWrite planKeyringWrite(const StorageKeyringPair& pair, const StorageKeyringEntry& entry,
                              std::string_view protectedKid, std::optional<std::string_view> dropKid) {
  using CopyState = StorageKeyringPair::CopyState;
  KeyringWrite write;
  write.first = pair.first().state != CopyState::invalid;
  write.second = pair.second().state != CopyState::invalid;
  if (!write.first && !write.second) throw StateError("storage keyring not writable");

  const std::string newKid = kidOf(entry.json());
  std::vector<ordered_json> entries;
  for (auto& e : pair.mergedEntries()) {
    const std::string kid = kidOf(e);
    if ((dropKid && kid == *dropKid) || kid == newKid) continue;
    entries.push_back(std::move(e));
  }
  entries.push_back(entry.json());
  // The new entry takes part in this too: unless its kid is protectedKid, it is removed when its
  // "created_at" is the lowest.
  while (entries.size() > kMaxKeyringEntries) {
    auto oldest = entries.end();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (kidOf(*it) == protectedKid) continue;
      // The strict comparison makes the earlier entry go when times are equal.
      if (oldest == entries.end() || keyringIntegerMember(*it, "created_at") < keyringIntegerMember(*oldest, "created_at")) oldest = it;
    }
    // Only entries of protectedKid are left, so the limit gives way; erasing end() would be
    // undefined.
    if (oldest == entries.end()) break;
    entries.erase(oldest);
  }

  // Starting from a stored document keeps its other members. When both copies are valid, those of
  // the first win and go to both.
  ordered_json doc = pair.first().state == CopyState::valid    ? pair.first().document
                     : pair.second().state == CopyState::valid ? pair.second().document
                                                               : ordered_json::object();
  doc["v"] = 1;
  doc["entries"] = std::move(entries);
  write.document = doc.dump();
  return write;
}

}  // namespace kq
