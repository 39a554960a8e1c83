/*
 * Finds the origin host and port of a node and rewrites the node so that it dials an entry
 * instead. The rewrite stores the origin in the settings under entry_pool_origin_host and
 * entry_pool_origin_port, and the origin readers prefer these keys to the node's own server and
 * port. That is what lets an already rewritten node be moved to another entry without losing its
 * first origin.
 */
#include "client/lanes/entry_endpoints.h"

#include <regex>

#include "client/foundation/text/strings.h"
#include "client/foundation/values/value_readers.h"

namespace kq {

using Json = nlohmann::ordered_json;

namespace {

bool absentOrEmptyText(const Json& settings, std::string_view key) {
  const Json& value = valueAt(settings, key);
  return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
}

// A blank text counts as absent, but other text is returned untrimmed, so callers trim or
// normalize it themselves.
std::optional<std::string> storedOrigin(const Json& settings) {
  const Json& value = valueAt(settings, "entry_pool_origin_host");
  if (value.is_null()) return std::nullopt;
  const auto text = toStringOrNull(value);
  if (!text || trimBlank(*text).empty()) return std::nullopt;
  return *text;
}

}  // namespace

int entryPoolOriginPort(const ServerNode& node) {
  const Json& value = valueAt(node.settings(), "entry_pool_origin_port");
  if (value.is_number_integer()) return value.get<int>();
  const std::string text = value.is_null() ? "" : toStringOrNull(value).value_or("");
  try {
    std::size_t used = 0;
    const int port = std::stoi(text, &used, 10);
    // Text with a numeric start such as "443x" converts with used = 3 of 4 characters and is not
    // taken. Like empty text, where std::stoi throws, it ends at the node's own port.
    if (used == text.size()) return port;
  } catch (const std::exception&) {
  }
  return node.port();
}

std::optional<std::string> entryPoolOriginHost(const ServerNode& node) {
  if (const auto origin = storedOrigin(node.settings())) return normalizeEntryHost(*origin);
  return normalizeEntryHost(node.server());
}

bool isIpLiteral(std::string_view text) {
  static const std::regex v4(R"(^(\d{1,3}\.){3}\d{1,3}$)");
  // For "2001:db8::1" the repeated group takes "2001:", "db8:" and ":", which is three of the
  // allowed two to seven, and the tail takes "1". Brackets around the address do not match.
  static const std::regex v6(R"(^([0-9a-fA-F]{0,4}:){2,7}[0-9a-fA-F]{0,4}$)");
  return std::regex_match(text.begin(), text.end(), v4) || std::regex_match(text.begin(), text.end(), v6);
}

ServerNode ServerNode::withEntryEndpoint(const ServerNode& node, const EntryAddress& entry) {
  Json settings = node.settings().is_object() ? node.settings() : Json::object();
  // On a second rewrite node.server() is already the previous entry's address, so the stored
  // origin has to win.
  const std::string origin = storedOrigin(settings).value_or(node.server());
  const int originPort = entryPoolOriginPort(node);
  if (absentOrEmptyText(settings, "sni")) settings["sni"] = origin;
  const Json& networkSetting = valueAt(settings, "network");
  // A network setting that is present overrides node.network() even when it has no text form. The
  // result is copied out before the next insertion, because ordered_json keeps its members in a
  // vector and adding a key can invalidate references such as networkSetting.
  const std::string transport = toLowerAscii(
      !networkSetting.is_null() ? toStringOrNull(networkSetting).value_or("") : node.network().value_or(""));
  const bool hostTransport = transport == "ws" || transport == "h2" || transport == "xhttp" || transport == "splithttp";
  if (hostTransport && absentOrEmptyText(settings, "host")) settings["host"] = origin;
  settings["server"] = entry.addr;
  settings["entry_pool_origin_port"] = originPort;
  settings["entry_pool_origin_host"] = origin;
  const int port = dialPortOf(entry, originPort);
  if (node.protocol() == "brisel" && valueAt(settings, "endpoint").is_object()) {
    Json endpoint = Json::object();
    for (const auto& [key, value] : settings["endpoint"].items()) endpoint[key] = value;
    endpoint["ip"] = entry.addr;
    endpoint["port"] = port;
    const Json& domain = valueAt(endpoint, "domain");
    const bool noDomain = domain.is_null() || (domain.is_string() && trimBlank(domain.get_ref<const std::string&>()).empty());
    const std::string trimmedOrigin(trimBlank(origin));
    if (noDomain && !isIpLiteral(trimmedOrigin)) endpoint["domain"] = origin;
    settings["endpoint"] = std::move(endpoint);
  }
  return ServerNode(entry.addr, node.name(), port, node.protocol(), std::move(settings), node.uuid(), node.alterId(),
                    node.network(), node.security(), Json(node.caps()));
}

}  // namespace kq
