/*
 * Derives tags and lookup keys from key material and reads the two keyring copies without raising
 * on malformed JSON. Each text is parsed on its own into a state and its usable entries; the pair
 * then merges them by "kid" and tells whether a keyring is in use. Nothing here reads or writes
 * storage.
 */
#include "client/secure_storage/key_hierarchy.h"

#include <nlohmann/json.hpp>

#include <set>

#include "client/secure_storage/crypto_service.h"

namespace kq {
namespace {

// Both labels are hash input, so changing one changes every tag or key derived with it.
constexpr std::string_view kSaltTagLabel = "kindelvar:salt-tag:v1";
constexpr std::string_view kDiagnosticTagLabel = "kindelvar:diag-tag:v1";

StorageKeyringPair::Copy parseCopy(const std::optional<std::string>& text) {
  StorageKeyringPair::Copy copy;
  if (!text) return copy;
  const auto doc = nlohmann::ordered_json::parse(*text, nullptr, false);
  // Text that is not a JSON object counts as absent; only an object with a missing or different
  // version is invalid.
  if (doc.is_discarded() || !doc.is_object()) return copy;
  const auto v = doc.find("v");
  if (v == doc.end() || !v->is_number() || *v != 1) {
    copy.state = StorageKeyringPair::CopyState::invalid;
    return copy;
  }
  copy.state = StorageKeyringPair::CopyState::valid;
  copy.document = doc;
  const auto entries = doc.find("entries");
  // A copy without an entries list is still valid, just empty. Entries skipped below remain in
  // copy.document.
  if (entries == doc.end() || !entries->is_array()) return copy;
  for (const auto& entry : *entries) {
    if (!entry.is_object()) continue;
    const auto kid = entry.find("kid");
    if (kid != entry.end() && kid->is_string()) copy.entries.push_back(entry);
  }
  return copy;
}

}  // namespace

std::optional<Bytes> decodeInstallSalt(const std::optional<std::string>& stored) {
  if (!stored) return std::nullopt;
  auto salt = base64Decode(*stored);
  if (!salt || salt->size() != 32) return std::nullopt;
  return salt;
}

std::string saltTag(const Bytes& salt) {
  Bytes input;
  WipeOnExit wipeInput(input);
  input.reserve(kSaltTagLabel.size() + 1 + salt.size());  // no reallocation leaves a copy of the salt
  input.insert(input.end(), kSaltTagLabel.begin(), kSaltTagLabel.end());
  // The zero byte marks where the label ends and the salt begins.
  input.push_back(0x00);
  input.insert(input.end(), salt.begin(), salt.end());
  const Bytes digest = CryptoService::sha256(input);
  return hexEncode(std::span(digest.data(), 4));
}

Bytes diagnosticTagKey(const Bytes& writeKey) { return CryptoService::hmacSha256(writeKey, kDiagnosticTagLabel); }

// The password enters only as a hash, so the memo key does not hold its text. Hex never contains
// "|", which keeps the two parts distinct.
std::string derivationMemoKey(std::string_view password, std::string_view saltTagText) {
  return hexEncode(CryptoService::sha256(password)) + "|" + std::string(saltTagText);
}

StorageKeyringPair StorageKeyringPair::fromTexts(const std::optional<std::string>& first,
                                                 const std::optional<std::string>& second) {
  StorageKeyringPair pair;
  pair.first_ = parseCopy(first);
  pair.second_ = parseCopy(second);
  return pair;
}

std::vector<nlohmann::ordered_json> StorageKeyringPair::mergedEntries() const {
  std::vector<nlohmann::ordered_json> out;
  std::set<std::string> seen;
  // The first copy wins: if both hold kid "a", only the first copy's entry is returned. Reading
  // "kid" as text relies on parseCopy having dropped entries without one.
  for (const Copy* copy : {&first_, &second_})
    for (const auto& entry : copy->entries)
      if (seen.insert(entry["kid"].get<std::string>()).second) out.push_back(entry);
  return out;
}

// An invalid copy counts as in use even without entries, so an unknown version is not mistaken for
// no keyring. Two valid but empty copies are not in use.
bool StorageKeyringPair::isInUse() const {
  return first_.state == CopyState::invalid || second_.state == CopyState::invalid || !mergedEntries().empty();
}

}  // namespace kq
