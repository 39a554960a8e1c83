/*
 * Converts one connection's proxy settings to and from their stored JSON, compares them, and
 * derives the records for applying or releasing our proxy. Reading goes in two stages: the shape
 * of the JSON is checked first, then the values, so that each kind of damage has its own error.
 * The derived records are new values and leave the one passed in unchanged.
 */
#include "client/system_route/windows/win_inet_proxy_record.h"

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/strings.h"

namespace kq {

namespace {

bool hasNul(const std::string& text) { return text.find('\0') != std::string::npos; }

}  // namespace

nlohmann::ordered_json WinInetProxyRecord::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["connection"] = connection ? nlohmann::ordered_json(*connection) : nlohmann::ordered_json(nullptr);
  json["flags"] = flags;
  json["server"] = server;
  json["bypass"] = bypass;
  json["autoUrl"] = autoUrl;
  return json;
}

// A missing "connection" is accepted and read as the LAN, like null; the other four members must
// be present. JSON that is not an object fails as incomplete because every lookup then gives null.
WinInetProxyRecord WinInetProxyRecord::fromJson(const nlohmann::ordered_json& json) {
  auto member = [&](const char* key) -> const nlohmann::ordered_json* {
    if (!json.is_object()) return nullptr;
    auto it = json.find(key);
    return it == json.end() ? nullptr : &*it;
  };
  const auto* flags = member("flags");
  const auto* server = member("server");
  const auto* bypass = member("bypass");
  const auto* autoUrl = member("autoUrl");
  const auto* connection = member("connection");
  const bool complete = flags && flags->is_number_integer() && server && server->is_string() && bypass &&
                        bypass->is_string() && autoUrl && autoUrl->is_string() &&
                        (!connection || connection->is_null() || connection->is_string());
  if (!complete) throw FormatException("Incomplete WinInet proxy snapshot");

  WinInetProxyRecord record;
  bool valid = true;
  // The JSON library keeps unsigned and signed integers apart, so each is compared in its own
  // type. A huge unsigned number read as signed could look negative, and -1 read as unsigned would
  // look huge.
  if (flags->is_number_unsigned()) {
    valid = flags->get<std::uint64_t>() <= 0xFFFFFFFFull;
  } else {
    valid = flags->get<std::int64_t>() >= 0 && flags->get<std::int64_t>() <= 0xFFFFFFFFll;
  }
  if (valid) record.flags = static_cast<std::uint32_t>(flags->get<std::int64_t>());
  record.server = server->get<std::string>();
  record.bypass = bypass->get<std::string>();
  record.autoUrl = autoUrl->get<std::string>();
  if (connection && connection->is_string()) record.connection = connection->get<std::string>();
  // An empty name is refused because the LAN is expressed by no name at all.
  valid = valid && !hasNul(record.server) && !hasNul(record.bypass) && !hasNul(record.autoUrl) &&
          !(record.connection && (record.connection->empty() || hasNul(*record.connection)));
  if (!valid) throw FormatException("Invalid WinInet proxy snapshot");
  return record;
}

bool operator==(const WinInetProxyRecord& a, const WinInetProxyRecord& b) {
  return a.connection == b.connection && a.flags == b.flags && a.bypass == b.bypass && a.autoUrl == b.autoUrl &&
         toLowerAscii(a.server) == toLowerAscii(b.server);
}

WinInetProxyRecord releasedRecord(const WinInetProxyRecord& record) {
  WinInetProxyRecord released = record;
  // Automatic configuration bits survive: flags 11 (direct, proxy, detect) become 9, and 2 becomes
  // 1. Bypass and autoUrl stay as they were.
  released.flags = (record.flags & ~kProxyTypeProxy) | kProxyTypeDirect;
  released.server.clear();
  return released;
}

// Only the connection name is carried over from the given record, so its former flags, server,
// bypass and script URL must be kept elsewhere if they are to be restored.
WinInetProxyRecord appliedRecord(const WinInetProxyRecord& record, int httpPort, const std::string& bypass) {
  WinInetProxyRecord applied;
  applied.connection = record.connection;
  applied.flags = kProxyTypeDirect | kProxyTypeProxy;
  applied.server = "127.0.0.1:" + std::to_string(httpPort);
  applied.bypass = bypass;
  applied.autoUrl.clear();
  return applied;
}

}  // namespace kq
