/*
 * Works on a JSON object that maps a store key to one entry: a fingerprint, the tags that failed
 * and the time of the last record. A caller parses the stored text, asks for the known tags, and
 * records the new failures, which also prunes the object. Nothing here reads a clock or saves
 * anything, so the caller supplies the time and must store the changed memo itself.
 */
#include "client/secure_storage/rescue_memo.h"

#include <algorithm>

#include "client/secure_storage/crypto_service.h"

namespace kq::rescue_memo {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kMemoWord = "kindelvar-rescue-memo";

std::optional<std::int64_t> entryTime(const ordered_json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const auto at = entry.find("at");
  if (at == entry.end() || !at->is_number_integer()) return std::nullopt;
  return at->get<std::int64_t>();
}

bool counts(const ordered_json& entry, const std::string& fp, std::int64_t now) {
  const auto at = entryTime(entry);
  // An entry aged exactly kMaxAgeSeconds no longer counts; prune() uses the same bound.
  if (!at || now - *at >= kMaxAgeSeconds) return false;
  const auto sha = entry.find("sha");
  return sha != entry.end() && sha->is_string() && *sha == fp;
}

}  // namespace

std::string fingerprint(std::string_view sealedText) {
  return hexEncode(CryptoService::sha256(sealedText)).substr(0, 16);
}

std::string tag(const Bytes& tagKey, std::string_view triedLabel) {
  std::string text(kMemoWord);
  // Appended as a character, since adding the literal "\0" would append nothing.
  text.push_back('\0');
  text += triedLabel;
  const Bytes mac = CryptoService::hmacSha256(tagKey, text);
  return hexEncode(Bytes(mac.begin(), mac.begin() + 4));
}

ordered_json parse(const std::optional<std::string>& stored) {
  if (!stored) return ordered_json::object();
  // With exceptions turned off, broken JSON comes back as a discarded value and the memo starts
  // empty.
  auto doc = ordered_json::parse(*stored, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return ordered_json::object();
  return doc;
}

std::set<std::string> knownFailedTags(const ordered_json& memo, const std::string& storeKey, const std::string& fp,
                                      std::int64_t now) {
  std::set<std::string> tags;
  const auto entry = memo.find(storeKey);
  if (entry == memo.end() || !counts(*entry, fp, now)) return tags;
  const auto tried = entry->find("tried");
  if (tried == entry->end() || !tried->is_array()) return tags;
  for (const auto& t : *tried)
    if (t.is_string()) tags.insert(t.get<std::string>());
  return tags;
}

void record(ordered_json& memo, const std::string& storeKey, const std::string& fp,
            const std::vector<std::string>& newTags, std::int64_t now) {
  std::vector<std::string> list;
  if (const auto entry = memo.find(storeKey); entry != memo.end() && counts(*entry, fp, now)) {
    const auto tried = entry->find("tried");
    if (tried != entry->end() && tried->is_array())
      for (const auto& t : *tried)
        if (t.is_string()) list.push_back(t.get<std::string>());
  }
  for (const auto& t : newTags)
    if (std::find(list.begin(), list.end(), t) == list.end()) list.push_back(t);
  // Drops from the front, where the oldest tags are: 30 old and 5 new make 35, so the first 3 go.
  if (list.size() > kMaxTags) list.erase(list.begin(), list.end() - kMaxTags);
  // The new time applies to the whole entry, so tags carried over are kept for another full
  // period.
  memo[storeKey] = ordered_json{{"sha", fp}, {"tried", list}, {"at", now}};
  prune(memo, now);
}

void prune(ordered_json& memo, std::int64_t now) {
  for (auto it = memo.begin(); it != memo.end();) {
    const auto at = entryTime(*it);
    if (!at || now - *at >= kMaxAgeSeconds) {
      it = memo.erase(it);
    } else {
      ++it;
    }
  }
  while (memo.size() > kMaxEntries) {
    auto oldest = memo.begin();
    // Dereferencing is valid because the loop above removed each entry without an integer time. On
    // equal times the earlier entry goes.
    for (auto it = memo.begin(); it != memo.end(); ++it)
      if (*entryTime(*it) < *entryTime(*oldest)) oldest = it;
    memo.erase(oldest);
  }
}

}  // namespace kq::rescue_memo
