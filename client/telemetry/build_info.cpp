/*
 * Gathers build and platform facts into an ordered list of key and value pairs and merges that
 * list into event data. Version, commit, hash and channel texts must match their pattern in full,
 * and a text that fails is skipped without affecting the others. The order of the insertions is
 * the order of the keys in the result. The merge then fills gaps only, so the caller's own values
 * win.
 */
#include "client/telemetry/build_info.h"

#include <algorithm>
#include <cctype>
#include <regex>

#include "client/foundation/build_commit.h"
#include "client/foundation/build_config.h"
#include "client/net/net_settings.h"

namespace kq {
namespace {

constexpr std::size_t kOsVersionChars = 96;

bool matches(const std::string& value, const std::regex& pattern) { return std::regex_match(value, pattern); }

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// An unset reader, a reader that throws and one that returns nothing all look the same to the
// caller: no value.
std::optional<std::string> readSafely(const std::function<std::optional<std::string>()>& read) noexcept {
  if (!read) return std::nullopt;
  try {
    return read();
  } catch (...) {
    return std::nullopt;
  }
}

// The first `n` code points: a cut inside a character would make the text invalid UTF-8.
std::string firstCodePoints(const std::string& text, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted. With n = 2 and "aéb",
    // 'a' and 'é' raise the count to 2, the second byte of 'é' is skipped, and 'b' at byte 3
    // triggers the cut, leaving the three bytes of "aé".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count++ == n) return text.substr(0, i);
  }
  return text;
}

}  // namespace

BuildInfoSources BuildInfoSources::ofThisBuild() {
  BuildInfoSources sources;
  sources.appVersion = std::string(build::kAppVersion);
  sources.buildNumber = std::string(build::kBuildNumber);
  sources.buildCommit = std::string(build::buildCommit());
  sources.coreHash = std::string(build::kCoreHash);
  sources.channel = std::string(build::kChannel);
  sources.platform = std::string(net_settings::kPlatformName);
  return sources;
}

BuildInfoMap collectBuildInfo(const BuildInfoSources& sources) {
  static const std::regex versionText("[0-9A-Za-z.+_-]{1,40}");
  static const std::regex commit("[0-9a-fA-F]{6,40}");
  static const std::regex coreHash("[0-9a-fA-F]{64}");
  static const std::regex channel("[a-z]{1,16}");
  BuildInfoMap info;
  try {
    if (matches(sources.appVersion, versionText)) info.emplace_back("app_version", sources.appVersion);
    if (matches(sources.buildNumber, versionText)) info.emplace_back("build", sources.buildNumber);
    // Lower-casing comes before the match, so the same commit gives the same text whatever case
    // the build setting used.
    if (auto c = lower(sources.buildCommit); matches(c, commit)) info.emplace_back("build_commit", c);
    if (auto v = readSafely(sources.coreVersion); v && matches(*v, versionText)) info.emplace_back("core_version", *v);
    if (auto h = lower(sources.coreHash); matches(h, coreHash)) info.emplace_back("core_hash", h);
    info.emplace_back("platform", sources.platform);
    if (auto os = readSafely(sources.osVersion); os && !os->empty())
      info.emplace_back("os_version", firstCodePoints(*os, kOsVersionChars));
    if (auto ch = lower(sources.channel); matches(ch, channel)) info.emplace_back("channel", ch);
  } catch (...) {
    // A regex failure is a resource failure: what was gathered so far is still sound.
  }
  return info;
}

nlohmann::ordered_json withBuildInfo(const nlohmann::ordered_json& data, const BuildInfoMap& info) {
  // Anything but an object, null included, is replaced by an empty object, so the result can
  // always take keys. A key that is present with a null value still counts as present and is not
  // filled.
  nlohmann::ordered_json out = data.is_object() ? data : nlohmann::ordered_json::object();
  for (const auto& [key, value] : info)
    if (!out.contains(key)) out[key] = value;
  return out;
}

}  // namespace kq
