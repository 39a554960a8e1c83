/*
 * Turns the app's version text into a number, asks the panel about it and reduces the answer to an
 * offer the app can act on. `checkForUpdate` runs that path from start to end, while
 * `updateCheckResultOf` filters the links first and derives both flags from what is left. The skip
 * time is a separate path through the preferences store and does not affect the check itself.
 */
#include "client/support/update_check.h"

#include <charconv>
#include <exception>
#include <regex>
#include <utility>

#include "client/foundation/errors/error_text.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/foundation/values/value_readers.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;
// Equals the code of 1.2.52: 1 * 10000 + 2 * 100 + 52.
constexpr int kDefaultVersionCode = 10252;

// A missing or null value gives empty text, and a number is written out as text.
std::string textForm(const Json& map, std::string_view key) { return toStringOrNull(valueAt(map, key)).value_or(""); }

}  // namespace

std::optional<int> parseVersionCode(std::string_view version) {
  // Anchored at the start, so "v1.2.3" gives nothing, while "2.0.1-beta.3" gives 2, 0 and 1 and so
  // 20001.
  static const std::regex leading(R"(^(\d+)\.(\d+)\.(\d+))");
  std::match_results<std::string_view::const_iterator> match;
  if (!std::regex_search(version.begin(), version.end(), match, leading)) return std::nullopt;
  int parts[3] = {};
  for (int i = 0; i < 3; ++i) {
    const auto& group = match[i + 1];
    // Each group holds at least one digit, so taking the address of its first character is valid.
    // Only a number too large for int, such as 99999999999, fails here.
    const auto [end, error] = std::from_chars(&*group.first, &*group.first + group.length(), parts[i]);
    if (error != std::errc()) return std::nullopt;
  }
  // The limits keep two versions from sharing a code: without them 1.100.0 would give 20000, the
  // same as 2.0.0.
  if (parts[0] > 999 || parts[1] > 99 || parts[2] > 99) return std::nullopt;
  return parts[0] * 10000 + parts[1] * 100 + parts[2];
}

int versionCodeOrDefault(std::string_view version) { return parseVersionCode(version).value_or(kDefaultVersionCode); }

UpdateCheckResult updateCheckResultOf(const Json& data, const std::function<bool(const std::string& url)>& allowedLink) {
  UpdateCheckResult result;
  const Json& links = valueAt(data, "download_urls");
  if (links.is_array()) {
    for (const Json& link : links) {
      if (!link.is_object()) continue;
      UpdateDownloadUrl download{textForm(link, "name"), textForm(link, "url")};
      // With no link check supplied, no link passes, and so no update is offered. The URL is
      // checked before the entry is moved away.
      if (allowedLink && allowedLink(download.url)) result.downloadUrls.push_back(std::move(download));
    }
  }
  // Depends on the filtered list, so an answer that says `has_update` but whose links were all
  // refused counts as no update, and the next line then drops the force flag as well.
  result.hasUpdate = isFlagSet(data, "has_update") && !result.downloadUrls.empty();
  result.forceUpdate = result.hasUpdate && isFlagSet(data, "force_update");
  result.latestVersion = textForm(data, "latest_version");
  result.releaseNotes = textForm(data, "release_notes");
  return result;
}

std::string updateCheckOsText(std::string_view os) {
  std::string text;
  for (char c : os)
    if (c != '"' && c != '(' && c != ')') text.push_back(c);
  return text;
}

PanelUpdateService::PanelUpdateService(PanelUpdateServiceParts parts) : parts_(std::move(parts)) {}

void PanelUpdateService::log(const std::string& line) const {
  const std::string text = "[UpdateService] " + line;
  if (parts_.log) {
    parts_.log(text);
  } else {
    appLog(text);
  }
}

// The service must outlive the returned task, which uses `parts_` again after each wait. Any
// exception is stored in the handler, then logged and rethrown below, so the caller receives the
// original type.
QCoro::Task<std::optional<UpdateCheckResult>> PanelUpdateService::checkForUpdate() {
  std::exception_ptr failure;
  try {
    const std::string version = co_await parts_.appVersion();
    const int code = versionCodeOrDefault(version);
    const std::string os = updateCheckOsText(parts_.osVersion ? parts_.osVersion() : std::string());
    log(std::string("Checking update: platform=") + kPlatform + ", version=" + version +
        ", versionCode=" + std::to_string(code) + ", os=" + os);
    Json params = Json::object();
    params["platform"] = kPlatform;
    params["version_code"] = code;
    params["os_version"] = os;
    const Json data = co_await parts_.query(kAction, std::move(params));
    UpdateCheckResult result = updateCheckResultOf(data, parts_.allowedLink);
    log(std::string("Result: hasUpdate=") + (result.hasUpdate ? "true" : "false") +
        ", force=" + (result.forceUpdate ? "true" : "false") + ", latest=" + result.latestVersion);
    co_return result;
  } catch (...) {
    failure = std::current_exception();
  }
  log("Check failed: " + errorText(failure));
  std::rethrow_exception(failure);
}

std::optional<std::chrono::system_clock::time_point> PanelUpdateService::lastSkipAt() const {
  const std::optional<std::int64_t> ms = parts_.prefs ? parts_.prefs->getInt(kSkipKey) : std::nullopt;
  if (!ms) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(*ms));
}

// Without a store the choice is dropped. The cast cuts off anything below a millisecond, so the
// time read back can be slightly earlier than `at`.
void PanelUpdateService::recordSkip(std::chrono::system_clock::time_point at) {
  if (!parts_.prefs) return;
  parts_.prefs->setInt(kSkipKey,
                       std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count());
}

}  // namespace kq
