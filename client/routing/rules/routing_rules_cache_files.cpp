/*
 * Reads, replaces and deletes the routing-rules cache files in one folder. Both JSON readers share
 * one helper, so a missing, blank or non-object file is simply no result, while malformed text
 * still throws. The binary and its sidecar are written by separate calls, each atomic only for its
 * own file, so nothing here keeps the two in step.
 */
#include "client/routing/rules/routing_rules_cache_files.h"

#include <system_error>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/platform/app_paths.h"
#include "client/foundation/platform/atomic_file.h"
#include "client/foundation/values/value_readers.h"

namespace kq {

namespace fs = std::filesystem;

namespace {

// substr stops at the end of the text, so a text shorter than the prefix compares unequal instead
// of throwing.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool endsWith(std::string_view text, std::string_view suffix) {
  // The length test must come first: with a longer suffix the unsigned subtraction would wrap and
  // substr would throw.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// What an interrupted write leaves behind: the atomic writer's ".routing_rules.bin.<r>.tmp" (and
// the sidecar's ".routing_rules.bin.meta.json.<r>.tmp"), or "routing_rules.bin.tmp.<hex>" of
// earlier versions.
bool isWriteTemporary(std::string_view name) {
  // Neither pattern matches the live files: "routing_rules.bin" and its sidecar have no leading
  // dot and no ".tmp." part.
  return startsWith(name, "routing_rules.bin.tmp.") || (startsWith(name, ".routing_rules.bin.") && endsWith(name, ".tmp"));
}

// Removing a file that does not exist sets no error code, so a missing file counts as success.
void deleteIfExists(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
  if (ec) throw FileSystemException("Deletion failed", file.string(), OsError{ec.value(), ec.message()});
}

// The file's JSON object; none when it is missing, blank or holds another JSON value.
std::optional<nlohmann::ordered_json> readJsonObject(const fs::path& file) {
  const std::optional<std::string> text = readFileBytes(file);
  // Blank text has to be caught before decoding, since it is not valid JSON and would be reported
  // as a format error.
  if (!text || trimBlank(*text).empty()) return std::nullopt;
  nlohmann::ordered_json json = decodeJson(*text);
  if (!json.is_object()) return std::nullopt;
  return json;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> RoutingRulesCacheFiles::readBinary() const {
  const std::optional<std::string> bytes = readFileBytes(binary());
  if (!bytes) return std::nullopt;
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

std::optional<RoutingRuleLists> RoutingRulesCacheFiles::readLegacyJson(std::chrono::system_clock::time_point now) const {
  const std::optional<nlohmann::ordered_json> json = readJsonObject(legacyJson());
  if (!json) return std::nullopt;
  return RoutingRuleLists::fromCacheJson(*json, now);
}

std::optional<RoutingPackIdentity> RoutingRulesCacheFiles::readSidecar() const {
  const std::optional<nlohmann::ordered_json> json = readJsonObject(sidecar());
  if (!json) return std::nullopt;
  return RoutingPackIdentity::fromJson(*json);
}

// The legacy cache goes only once the new binary is in place; if the write throws, the old JSON is
// still there to read.
void RoutingRulesCacheFiles::writeBinary(std::span<const std::uint8_t> bytes) const {
  ensurePrivateDir(dir_);
  writeFileAtomic(binary(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  std::error_code ignored;
  fs::remove(legacyJson(), ignored);
}

void RoutingRulesCacheFiles::writeSidecar(const std::optional<RoutingPackIdentity>& identity) const {
  // Without an identity the folder is not created, as there is nothing to store in it.
  if (!identity) {
    deleteIfExists(sidecar());
    return;
  }
  ensurePrivateDir(dir_);
  writeFileAtomic(sidecar(), identity->toJson().dump());
}

void RoutingRulesCacheFiles::discardBinary() const {
  std::error_code ignored;
  fs::remove(binary(), ignored);
}

// The three named files come first, and a failure there throws before the folder is scanned. The
// sweep for temporaries is best effort and reports nothing.
void RoutingRulesCacheFiles::deleteAll() const {
  deleteIfExists(binary());
  deleteIfExists(legacyJson());
  deleteIfExists(sidecar());
  std::error_code ec;
  // Looks at the path itself without following links, so a folder that is a link is not scanned,
  // and neither is a missing one.
  if (!fs::is_directory(fs::symlink_status(dir_, ec))) return;
  // Not recursive, and links are removed as links.
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    if (!isWriteTemporary(it->path().filename().string())) continue;
    std::error_code kind;
    // fs::remove would also delete an empty directory, so one whose name happens to match is
    // skipped.
    if (it->symlink_status(kind).type() == fs::file_type::directory) continue;
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
}

}  // namespace kq
