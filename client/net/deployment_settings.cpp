/*
 * Produces the process-wide deployment settings, either from compiled-in constants or from a local
 * panel's JSON file. current() calls load() once, load() reads and parses the file, and
 * fromLocalPanel() validates the document field by field. A missing file or a FormatException on
 * the way makes load() log the reason and return builtIn(), so a panel document is taken whole or
 * not at all.
 */
#include "client/net/deployment_settings.h"

#include <fstream>
#include <regex>
#include <sstream>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/net/api_domain_manager.h"
#include "client/net/net_settings.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

// The local panel writes a few KiB; anything far larger is not its file.
constexpr std::uintmax_t kMaxSettingsBytes = 1 << 20;

// Returns a reference into `settings`, valid while that document lives and is unchanged; the
// callers copy the text at once. A missing key, another JSON type and an empty text all throw
// alike.
const std::string& requireText(const json& settings, const char* key) {
  const auto it = settings.find(key);
  if (it == settings.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    throw FormatException(std::string("local panel settings: \"") + key + "\" is not a text");
  return it->get_ref<const std::string&>();
}

}  // namespace

DeploymentSettings DeploymentSettings::builtIn() {
  DeploymentSettings settings;
  settings.defaultAirportId = std::string(net_settings::kDefaultAirportId);
  settings.bootstrapOrigins.emplace_back(net_settings::kDefaultApiEndpoint);
  // The list is appended as it comes, without removing duplicates, so an URL equal to the default
  // endpoint would appear twice.
  for (auto& url : ApiDomainManager::defaultBaseUrls()) settings.bootstrapOrigins.push_back(std::move(url));
  for (const auto& [id, label] : net_settings::kCollidedDeviceIds) settings.collidedDeviceIds.emplace(id, label);
  return settings;
}

// Fills a local object and returns it after the last check, so a throw part-way leaves no
// half-filled settings behind.
DeploymentSettings DeploymentSettings::fromLocalPanel(const json& settings) {
  if (!settings.is_object()) throw FormatException("local panel settings: not a JSON object");
  DeploymentSettings out;
  out.defaultAirportId = requireText(settings, "airport_id");
  // Exactly twelve upper-case hex digits: AIRPORT_00000000000A matches, the same id ending in a
  // small "a" does not. Being static, the expression is compiled once.
  static const std::regex airportId("^AIRPORT_[0-9A-F]{12}$");
  if (!std::regex_match(out.defaultAirportId, airportId))
    throw FormatException("local panel settings: \"airport_id\" is not an airport id");
  const auto origins = settings.find("origins");
  if (origins == settings.end() || !origins->is_array() || origins->empty())
    throw FormatException("local panel settings: \"origins\" is not a list of origins");
  for (const auto& origin : *origins) {
    // rfind with position 0 tests for a prefix without searching further. The type check must come
    // first: get_ref on a non-string throws the JSON library's own exception, which load() does
    // not catch.
    if (!origin.is_string() || origin.get_ref<const std::string&>().rfind("https://", 0) != 0)
      throw FormatException("local panel settings: \"origins\" holds a non-HTTPS origin");
    out.bootstrapOrigins.push_back(origin.get<std::string>());
  }
  out.extraRootsPem = requireText(settings, "ca_pem");
  out.transportBundle = requireText(settings, "transport_bundle");
  // Starts from the built-in table, which stands unless the document has a table of its own.
  out.collidedDeviceIds = builtIn().collidedDeviceIds;
  if (const auto collided = settings.find("collided_device_ids"); collided != settings.end()) {
    if (!collided->is_object()) throw FormatException("local panel settings: \"collided_device_ids\" is not a map");
    // The panel's table replaces the built-in one instead of being merged into it, so an empty map
    // leaves no collided ids.
    out.collidedDeviceIds.clear();
    for (auto it = collided->begin(); it != collided->end(); ++it) {
      if (!it.value().is_string())
        throw FormatException("local panel settings: \"collided_device_ids\" holds a label that is no text");
      out.collidedDeviceIds.emplace(it.key(), it.value().get<std::string>());
    }
  }
  if (settings.contains("tools_origin")) {
    const std::string& origin = requireText(settings, "tools_origin");
    if (origin.rfind("https://", 0) != 0) throw FormatException("local panel settings: \"tools_origin\" is not HTTPS");
    out.toolsOrigin = origin;
  }
  return out;
}

DeploymentSettings DeploymentSettings::load(const std::optional<std::filesystem::path>& localPanelFile) {
  if (!localPanelFile) return builtIn();
  std::error_code error;
  // The error_code overload reports a missing file through `error` instead of throwing.
  const auto size = std::filesystem::file_size(*localPanelFile, error);
  if (error) {
    appLog("[DeploymentSettings] No local panel settings at " + localPanelFile->string() + "; using built-in values");
    return builtIn();
  }
  try {
    // Checked before the file is read into memory; a file of exactly 1048576 bytes still passes.
    if (size > kMaxSettingsBytes) throw FormatException("local panel settings: file too large");
    std::ifstream in(*localPanelFile, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
    // turns into the FormatException caught below.
    const json settings = json::parse(text.str(), nullptr, false);
    if (settings.is_discarded()) throw FormatException("local panel settings: not JSON");
    DeploymentSettings out = fromLocalPanel(settings);
    // front() has an element here because fromLocalPanel() refuses an empty origin list.
    appLog("[DeploymentSettings] Trusting the local panel at " + out.bootstrapOrigins.front());
    return out;
  } catch (const FormatException& e) {
    appLog("[DeploymentSettings] Ignoring " + localPanelFile->string() + ": " + e.message());
    return builtIn();
  }
}

const DeploymentSettings& DeploymentSettings::current() {
  // A function-local static is initialised once, even when several threads call first, so later
  // changes to the file have no effect on a running process.
  static const DeploymentSettings settings = [] {
    const std::string named = KQ_PANEL_SETTINGS_FILE;
    return load(named.empty() ? std::nullopt : std::optional<std::filesystem::path>(named));
  }();
  return settings;
}

}  // namespace kq
