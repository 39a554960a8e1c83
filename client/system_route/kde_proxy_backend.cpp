/*
 * Reads, writes and judges the KDE proxy settings, kept as plain text under one group of one
 * config file. Reads and writes start one tool child per key, with the read tool's name derived
 * from the write tool's. An empty text stands for an absent key throughout: clearing a server
 * yields one, and writing one deletes the key. Writing does not tell running programs anything, so
 * announceChange() is a separate step for the caller to take afterwards.
 */
#include "client/system_route/kde_proxy_backend.h"

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/text/strings.h"
#include "client/system_route/linux_proxy_values.h"

namespace kq {
namespace {

// The servers checked for ownership and cleared. ftpProxy is not among them because
// appliedValues() does not set it; isServerKey() adds it so that its values are still compared as
// servers.
constexpr const char* kServerKeys[] = {"httpProxy", "httpsProxy", "socksProxy"};

bool isServerKey(const std::string& key) {
  for (const char* k : kServerKeys)
    if (key == k) return true;
  return key == "ftpProxy";
}

// A missing key gives a default endpoint, while a text that does not parse gives none. Callers
// therefore have to check both the optional and the endpoint's fields.
std::optional<ProxyEndpoint> endpointOf(const std::string* value) {
  if (!value) return ProxyEndpoint{};
  try {
    return parseKioslaveProxy(*value);
  } catch (const FormatException&) {
    return std::nullopt;
  }
}

// Either listener's port counts under any key, so with listeners on 21080 and 21081 a loopback
// httpProxy on 21081 is owned. The port > 0 check keeps a listener with port 0 from matching an
// endpoint that has no port.
bool kdeOwnedServer(const ProxyItemValues& values, const std::string& key, LocalProxyListeners owned) {
  const auto endpoint = endpointOf(findItem(values, key));
  return endpoint && isLoopbackHost(endpoint->host) && endpoint->port > 0 &&
         (endpoint->port == owned.httpPort || endpoint->port == owned.socksPort);
}

std::string toolFailure(const std::string& description, const std::string& tool, const ProxyCommandResult& result) {
  return "Linux " + description + " failed: \"" + tool + "\" exit=" + std::to_string(result.exitCode) +
         " stderr=" + trimmed(result.standardError);
}

}  // namespace

KdeProxyBackend::KdeProxyBackend(LinuxProxyCommand command, std::string writeTool)
    : command_(std::move(command)), writeTool_(std::move(writeTool)) {
  // Copied from the member, because the parameter has already been moved from.
  readTool_ = writeTool_;
  // For example, kwriteconfig5 has "write" at index 1, and replacing those five letters gives
  // kreadconfig5. A name without "write" is used unchanged for reading too.
  if (const auto at = readTool_.find("write"); at != std::string::npos) readTool_.replace(at, 5, "read");
}

QCoro::Task<ProxyItemValues> KdeProxyBackend::readAll() const {
  ProxyItemValues values;
  // The keys are read one after another, and the first failing child ends the read with an
  // exception, so a caller gets no partial snapshot.
  for (const std::string key : kKdeProxyKeys) {
    std::vector<std::string> arguments{"--file", kKioslaveFile, "--group", kKioslaveGroup, "--key", key};
    const ProxyCommandResult result = co_await command_.run(readTool_, std::move(arguments));
    if (result.exitCode != 0)
      throw SystemProxyException(toolFailure(std::string("read KDE ") + key, readTool_, result));
    std::string value = result.standardOutput;
    // Takes off only the one newline the tool adds; a full trim would also lose blanks that belong
    // to the value. An unset key prints just that newline and so becomes the empty text.
    if (!value.empty() && value.back() == '\n') value.pop_back();
    values.emplace_back(key, std::move(value));
  }
  co_return values;
}

QCoro::Task<void> KdeProxyBackend::write(const std::string& item, const std::string& value) const {
  std::vector<std::string> arguments{"--file", kKioslaveFile, "--group", kKioslaveGroup, "--key", item};
  std::string description;
  // Deleting on an empty value means that putting back a key that was unset leaves it absent
  // again, rather than present but empty.
  if (value.empty()) {
    arguments.emplace_back("--delete");
    description = "delete KDE " + item;
  } else {
    arguments.push_back(value);
    description = "set KDE " + item;
  }
  const ProxyCommandResult result = co_await command_.run(writeTool_, std::move(arguments));
  if (result.exitCode != 0) throw SystemProxyException(toolFailure(description, writeTool_, result));
}

QCoro::Task<void> KdeProxyBackend::announceChange() const {
  // A dbus-send that is not installed or fails is logged and goes no further, so it does not turn
  // the caller's finished writes into an error.
  try {
    std::vector<std::string> arguments{"--type=signal", "/KIO/Scheduler",
                                       "org.kde.KIO.Scheduler.reparseSlaveConfiguration", "string:"};
    const ProxyCommandResult result = co_await command_.run("dbus-send", std::move(arguments));
    if (result.exitCode != 0)
      appLog("[MirdCore] Linux (KDE) dbus-send reparseSlaveConfiguration failed: exit=" +
             std::to_string(result.exitCode));
  } catch (const std::exception& e) {
    appLog(std::string("[MirdCore] Linux (KDE) dbus-send reparseSlaveConfiguration threw: ") + e.what());
  }
}

ProxyItemValues KdeProxyBackend::appliedValues(const ProxyItemValues& snapshot, LocalProxyListeners listeners,
                                               const std::vector<std::string>& ownedBypass) const {
  const std::string server = "http://127.0.0.1 " + std::to_string(listeners.httpPort);
  // The user's own exceptions are kept and merged with ownedBypass; without the key the merge
  // starts from an empty list.
  const std::string* bypass = findItem(snapshot, "NoProxyFor");
  return {
      {"httpProxy", server},
      {"httpsProxy", server},
      {"socksProxy", listeners.socksEnabled && listeners.socksPort > 0
                         ? "socks://127.0.0.1 " + std::to_string(listeners.socksPort)
                         : ""},
      {"NoProxyFor",
       renderBypass(mergeLinuxBypass(bypass ? bypassEntries(*bypass) : std::vector<std::string>{}, ownedBypass))},
      {"ProxyType", modeManual()},
  };
}

// How values compare depends on the key: servers by endpoint, the bypass by its split entries, and
// the rest as trimmed text.
bool KdeProxyBackend::sameValue(const std::string& item, const std::string& a, const std::string& b) const {
  if (isServerKey(item)) {
    if (trimmed(a) == trimmed(b)) return true;  // also a text that does not parse
    const auto ea = endpointOf(&a);
    const auto eb = endpointOf(&b);
    // Only host and port count, and the host's ASCII case does not. If either text fails to parse,
    // the two are different unless the check above already found them equal.
    return ea && eb && toLowerAscii(ea->host) == toLowerAscii(eb->host) && ea->port == eb->port;
  }
  if (item == "NoProxyFor") return splitKdeList(a) == splitKdeList(b);
  return trimmed(a) == trimmed(b);
}

// Needs the manual type and an owned httpProxy, whereas namesOwnedServer() ignores the type and
// accepts any of the three server keys.
bool KdeProxyBackend::targetsOwnedPort(const ProxyItemValues& values, LocalProxyListeners owned) const {
  const std::string* type = findItem(values, "ProxyType");
  return type && sameValue("ProxyType", *type, modeManual()) && kdeOwnedServer(values, "httpProxy", owned);
}

bool KdeProxyBackend::namesOwnedServer(const ProxyItemValues& values, LocalProxyListeners owned) const {
  for (const char* key : kServerKeys)
    if (kdeOwnedServer(values, key, owned)) return true;
  return false;
}

// One entry per server is enough, since host and port share a value. Servers that point elsewhere
// are left out, so writing this result does not touch them, and ProxyType is not included.
ProxyItemValues KdeProxyBackend::clearedOwnedServers(const ProxyItemValues& values, LocalProxyListeners owned) const {
  ProxyItemValues out;
  for (const char* key : kServerKeys)
    if (kdeOwnedServer(values, key, owned)) out.emplace_back(key, "");
  return out;
}

std::vector<std::string> KdeProxyBackend::bypassEntries(const std::string& value) const { return splitKdeList(value); }

std::string KdeProxyBackend::renderBypass(const std::vector<std::string>& entries) const {
  return joinKdeList(entries);
}

}  // namespace kq
