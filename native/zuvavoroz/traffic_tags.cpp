/*
 * Turns traffic counters keyed by the engine's installed tags into a report keyed by the
 * document's tags, plus a tag hashed from each proxy node's own outbound text. Setting a document
 * or swapping an outbound updates a list of entries under a mutex, and a snapshot joins that list
 * with the counters passed in under the same mutex. Entries are built before the lock is taken, so
 * hashing does not hold up a snapshot. With no entries, the counters are reported under their
 * installed tags alone.
 */
#include "native/zuvavoroz/traffic_tags.h"

#include <openssl/sha.h>

#include "native/zuvavoroz/config_translator.h"

namespace zuv {
namespace {

using json = nlohmann::ordered_json;

// Removes `keys` from object[member] and then the member itself when nothing is left of it.
void eraseWithin(json& object, const char* member, std::initializer_list<const char*> keys) {
  auto it = object.find(member);
  if (it == object.end() || !it->is_object()) return;
  for (const char* key : keys) it->erase(key);
  if (it->empty()) object.erase(member);
}

}  // namespace

// Works on a copy, and the ordered JSON type keeps the remaining keys in their written order. That
// order matters because nodeOutboundTag hashes the dumped text.
json nodeOutboundOf(const json& documentOutbound) {
  json node = documentOutbound;
  if (!node.is_object()) return node;
  for (const char* key : {"t", "proxySettings", "connection_session_id"}) node.erase(key);
  eraseWithin(node, "s", {"ds"});
  if (auto ss = node.find("ss"); ss != node.end() && ss->is_object()) {
    // The inner section has to be cleaned first: {"so":{"ki":30,"nd":true}} loses "so" here, and
    // the now empty "ss" is removed by the next check.
    eraseWithin(*ss, "so", {"ki", "nd"});
    if (ss->empty()) node.erase("ss");
  }
  return node;
}

std::string nodeOutboundTag(const json& documentOutbound) {
  // Compact output without spaces is part of the tag's definition. The replace handler substitutes
  // invalid UTF-8 where the default one would throw.
  std::string text = nodeOutboundOf(documentOutbound).dump(-1, ' ', false, json::error_handler_t::replace);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static const char kHex[] = "0123456789abcdef";
  std::string tag = "p_";
  // Eight digest bytes give 16 digits, high half first: 0x5f becomes "5" and then "f".
  for (int i = 0; i < 8; ++i) {
    tag.push_back(kHex[digest[i] >> 4]);
    tag.push_back(kHex[digest[i] & 15]);
  }
  return tag;
}

bool isProxyOutbound(const json& documentOutbound) {
  if (!documentOutbound.is_object()) return false;
  std::string code = textOf(documentOutbound, "c");
  return !code.empty() && code != "b3" && code != "b4";
}

TrafficTags& TrafficTags::instance() {
  static TrafficTags* tags = new TrafficTags();  // lives as long as the process
  return *tags;
}

// The caller must hold mutex_. Installed tags stay unique in the list: a second entry with the
// same one overwrites the first in its place.
void TrafficTags::put(Entry entry) {
  for (Entry& existing : entries_) {
    if (existing.installedTag == entry.installedTag) {
      existing = std::move(entry);
      return;
    }
  }
  entries_.push_back(std::move(entry));
}

namespace {

// An outbound without a tag of its own goes by its "c" code; one with neither is refused and gets
// no entry.
bool entryOf(const json& outbound, std::string& documentTag, std::string& nodeTag) {
  if (!outbound.is_object()) return false;
  documentTag = textOf(outbound, "t");
  if (documentTag.empty()) documentTag = textOf(outbound, "c");
  if (documentTag.empty()) return false;
  nodeTag = isProxyOutbound(outbound) ? nodeOutboundTag(outbound) : std::string();
  return true;
}

}  // namespace

void TrafficTags::setDocument(const json& compactConfig) {
  std::vector<Entry> fresh;
  if (auto outbounds = compactConfig.find("O"); outbounds != compactConfig.end() && outbounds->is_array()) {
    for (const json& outbound : *outbounds) {
      Entry entry;
      if (entryOf(outbound, entry.documentTag, entry.nodeTag)) {
        entry.installedTag = installedTag(entry.documentTag);
        fresh.push_back(std::move(entry));
      }
    }
  }
  // Clearing and refilling under one lock means a snapshot sees either the old document or the new
  // one, not a mixture. A document without an outbound list leaves the list empty.
  std::lock_guard lock(mutex_);
  entries_.clear();
  for (Entry& entry : fresh) put(std::move(entry));
}

void TrafficTags::replaceOutbound(const json& compactOutbound) {
  Entry entry;
  if (!entryOf(compactOutbound, entry.documentTag, entry.nodeTag)) return;
  entry.installedTag = installedTag(entry.documentTag);
  std::lock_guard lock(mutex_);
  put(std::move(entry));
}

void TrafficTags::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

json TrafficTags::snapshot(const std::map<std::string, std::pair<int64_t, int64_t>>& perInstalledTag, int64_t uplink,
                           int64_t downlink, int64_t nowUnix) const {
  std::map<std::string, std::pair<int64_t, int64_t>> perTag;
  std::map<std::string, bool> named;  // installed tags a document entry reports
  {
    std::lock_guard lock(mutex_);
    for (const Entry& entry : entries_) {
      auto found = perInstalledTag.find(entry.installedTag);
      std::pair<int64_t, int64_t> counts = found == perInstalledTag.end() ? std::pair<int64_t, int64_t>{0, 0} : found->second;
      perTag[entry.documentTag] = counts;
      if (!entry.nodeTag.empty()) {
        // Two outbounds of one node (a lane and the proxy) add up to the node's traffic.
        auto& node = perTag[entry.nodeTag];
        // A node tag seen for the first time starts at zero, so lanes of {10, 20} and {1, 2} on
        // one node give {11, 22}.
        node.first += counts.first;
        node.second += counts.second;
      }
      named[entry.installedTag] = true;
    }
  }
  for (const auto& [tag, counts] : perInstalledTag) {
    // Without this check the counter "proxy" would be listed again beside the document's "p0".
    if (!named.count(tag)) perTag[tag] = counts;
  }
  json tags = json::object();
  for (const auto& [tag, counts] : perTag) tags[tag] = {{"upload_bytes", counts.first}, {"download_bytes", counts.second}};
  // The totals come from the caller; summing per_tag would count a proxy's bytes under both its
  // document tag and its node tag.
  return {{"snapshot_at_unix", nowUnix},
          {"total_upload_bytes", uplink},
          {"total_download_bytes", downlink},
          {"per_tag", std::move(tags)}};
}

}  // namespace zuv
