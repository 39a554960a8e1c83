/*
 * Reads, writes and judges the GNOME proxy settings as named items holding GVariant text. Each
 * read or write first asks whether the in-process settings still reach the store the commands use;
 * if so the work runs on a worker, otherwise a gsettings child does it. One table links items to
 * schemas and keys in both directions. The remaining methods touch no store: they work out target
 * values from a snapshot, compare values, and recognise servers that point at the given local
 * listeners.
 */
#include "client/system_route/gnome_proxy_backend.h"

#include "client/foundation/async/worker.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/strings.h"
#include "client/system_route/linux_proxy_values.h"

namespace kq {
namespace {

// An unknown name throws before write() has chosen either way to the store.
const GnomeProxyItem& itemFor(const std::string& item) {
  for (const auto& entry : kGnomeProxyItems)
    if (item == entry.item) return entry;
  throw ArgumentError("Unknown GNOME proxy item " + item);
}

// A missing item and a text that does not parse both give no value, so the methods that judge
// ownership or equality answer no instead of throwing. readAll() calls the parser directly because
// there a bad text has to fail.
std::optional<GVariantValue> parsed(const std::string* text) {
  if (!text) return std::nullopt;
  try {
    return parseGVariantText(*text);
  } catch (const FormatException&) {
    return std::nullopt;
  }
}

std::string stringOf(const ProxyItemValues& values, const std::string& item) {
  const auto v = parsed(findItem(values, item));
  return v && v->kind == GVariantValue::Kind::string ? v->text : std::string();
}

// Zero stands for a missing, unreadable or non-integer port, and ownedServer() turns it down with
// its port > 0 check.
std::int64_t numberOf(const ProxyItemValues& values, const std::string& item) {
  const auto v = parsed(findItem(values, item));
  return v && v->kind == GVariantValue::Kind::integer ? v->number : 0;
}

// Either listener's port counts under any prefix: with listeners on 21080 and 21081, a loopback
// http server on port 21081 is owned too. The port > 0 check matters when a listener has port 0,
// because an unset server would otherwise match it.
bool ownedServer(const ProxyItemValues& values, const std::string& prefix, LocalProxyListeners owned) {
  const std::int64_t port = numberOf(values, prefix + "_port");
  return isLoopbackHost(stringOf(values, prefix + "_host")) && port > 0 &&
         (port == owned.httpPort || port == owned.socksPort);
}

std::string commandFailure(const std::string& description, const ProxyCommandResult& result) {
  return "Linux " + description + " failed: \"gsettings\" exit=" + std::to_string(result.exitCode) +
         " stderr=" + trimmed(result.standardError);
}

}  // namespace

QCoro::Task<bool> GnomeProxyBackend::available(const LinuxProxyCommand& command) {
  try {
    std::vector<std::string> arguments{"get", "org.gnome.system.proxy", "mode"};
    const ProxyCommandResult result = co_await command.run("gsettings", std::move(arguments));
    co_return result.exitCode == 0;
  } catch (...) {
    co_return false;  // gsettings is not installed
  }
}

QCoro::Task<std::map<std::string, std::string>> GnomeProxyBackend::listing() const {
  // Asked again on each call, since the steering variables may have changed since the last one.
  if (inProcess_ && inProcess_->stillTheCommandsStore()) {
    // The lambda holds its own shared pointer, so the settings outlive the worker's run even if
    // this backend goes away meanwhile.
    auto read = [settings = inProcess_] { return settings->listing(); };
    co_return co_await runOnWorker(std::move(read), "kq-gio-read");
  }
  std::vector<std::string> arguments{"list-recursively", "org.gnome.system.proxy"};
  const ProxyCommandResult result = co_await command_.run("gsettings", std::move(arguments));
  if (result.exitCode != 0) throw SystemProxyException(commandFailure("read GNOME proxy settings", result));
  co_return parseGsettingsListing(result.standardOutput);
}

// Follows the table, so the result has its order and other listed keys are ignored. One missing
// key fails the whole read rather than giving a partial snapshot.
QCoro::Task<ProxyItemValues> GnomeProxyBackend::readAll() const {
  const auto listed = co_await listing();
  ProxyItemValues values;
  for (const auto& entry : kGnomeProxyItems) {
    const auto found = listed.find(std::string(entry.schema) + " " + entry.key);
    if (found == listed.end())
      throw SystemProxyException(std::string("GNOME proxy setting ") + entry.schema + " " + entry.key + " is missing");
    parseGVariantText(found->second);  // a value that does not parse fails the read
    // The original text is kept, not the parsed value, so a restore can write back exactly what
    // was read.
    values.emplace_back(entry.item, found->second);
  }
  co_return values;
}

QCoro::Task<void> GnomeProxyBackend::write(const std::string& item, const std::string& value) const {
  const GnomeProxyItem& entry = itemFor(item);
  if (inProcess_ && inProcess_->stillTheCommandsStore()) {
    // entry and value are references in this method; capturing them by copy gives the worker its
    // own data.
    auto set = [settings = inProcess_, entry, value] { settings->set(entry.schema, entry.key, value); };
    co_await runOnWorker(std::move(set), "kq-gio-write");
    co_return;
  }
  std::vector<std::string> arguments{"set", entry.schema, entry.key, value};
  const ProxyCommandResult result = co_await command_.run("gsettings", std::move(arguments));
  if (result.exitCode != 0)
    throw SystemProxyException(commandFailure(std::string("set ") + entry.schema + " " + entry.key, result));
}

ProxyItemValues GnomeProxyBackend::appliedValues(const ProxyItemValues& snapshot, LocalProxyListeners listeners,
                                                 const std::vector<std::string>& ownedBypass) const {
  const std::string loopback = gvariantString("127.0.0.1");
  // An enabled listener without a port counts as off, which clears the socks host as well and
  // avoids a server with port 0.
  const bool socks = listeners.socksEnabled && listeners.socksPort > 0;
  // The user's own bypass entries are merged with ownedBypass rather than replaced. A snapshot
  // without the item starts from an empty list, but a text that is no string list throws from
  // bypassEntries().
  const std::string* bypass = findItem(snapshot, "ignore_hosts");
  return {
      {"http_host", loopback},
      {"http_port", std::to_string(listeners.httpPort)},
      {"https_host", loopback},
      {"https_port", std::to_string(listeners.httpPort)},
      {"socks_host", socks ? loopback : gvariantString("")},
      {"socks_port", std::to_string(socks ? listeners.socksPort : 0)},
      {"ignore_hosts", renderBypass(mergeLinuxBypass(bypass ? bypassEntries(*bypass) : std::vector<std::string>{},
                                                     ownedBypass))},
      {"mode", modeManual()},
  };
}

// Compares what the texts parse to, so the item name is not needed. A text that does not parse
// equals nothing, not even itself.
bool GnomeProxyBackend::sameValue(const std::string&, const std::string& a, const std::string& b) const {
  const auto pa = parsed(&a);
  const auto pb = parsed(&b);
  return pa && pb && *pa == *pb;
}

// Needs manual mode as well as an owned http server; https and socks are not looked at.
// namesOwnedServer() ignores the mode and accepts any of the three.
bool GnomeProxyBackend::targetsOwnedPort(const ProxyItemValues& values, LocalProxyListeners owned) const {
  const std::string* mode = findItem(values, "mode");
  return mode && sameValue("mode", *mode, modeManual()) && ownedServer(values, "http", owned);
}

bool GnomeProxyBackend::namesOwnedServer(const ProxyItemValues& values, LocalProxyListeners owned) const {
  for (const char* prefix : {"http", "https", "socks"})
    if (ownedServer(values, prefix, owned)) return true;
  return false;
}

// Lists only owned servers, host and port together. If http is owned and https points elsewhere,
// the result holds just http_host as an empty string and http_port as 0; the mode is not included.
ProxyItemValues GnomeProxyBackend::clearedOwnedServers(const ProxyItemValues& values, LocalProxyListeners owned) const {
  ProxyItemValues out;
  for (const std::string prefix : {"http", "https", "socks"}) {
    if (!ownedServer(values, prefix, owned)) continue;
    out.emplace_back(prefix + "_host", gvariantString(""));
    out.emplace_back(prefix + "_port", "0");
  }
  return out;
}

std::vector<std::string> GnomeProxyBackend::bypassEntries(const std::string& value) const {
  const GVariantValue v = parseGVariantText(value);
  if (v.kind != GVariantValue::Kind::stringList) throw FormatException("GNOME ignore-hosts is not a string list");
  return v.list;
}

std::string GnomeProxyBackend::renderBypass(const std::vector<std::string>& entries) const {
  return gvariantStringList(entries);
}

}  // namespace kq
