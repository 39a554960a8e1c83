/*
 * Puts recorded macOS proxy settings back by running networksetup, reading each live setting first
 * and writing only where it still points at the application's own local proxy. A restore lists the
 * existing services, strips vanished ones from the snapshot, turns automatic proxy switches back
 * on, then handles SOCKS, HTTP and HTTPS proxies and finally bypass domains. The automatic step
 * has to come first, since it recognises ownership by the live web proxy that the later steps
 * replace. Within a proxy kind or the bypass step a failing service does not stop the others, but
 * the first failure is rethrown at the end and ends the restore there.
 */
#include "client/system_route/macos_proxy_restore.h"

#include <charconv>
#include <set>

#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/text/strings.h"

namespace kq {

using json = nlohmann::ordered_json;

// One row per proxy kind, so that a single routine can restore all three. The member and portKey
// texts are snapshot keys, the verbs are networksetup arguments, and the label appears in log
// lines.
struct MacProxyRestore::ProxyKind {
  const char* member;
  const char* readVerb;
  const char* label;
  const char* portKey;
  const char* setVerb;
  const char* stateVerb;
};

namespace {

// Kept in lower case because recordFailure lower-cases the command output before searching for it.
constexpr const char* kGoneFromDatabase = "unable to find item in network database";

// Snapshot members are outside input: a member of another type reads as absent.
std::string textOf(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flagOf(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// An integer, or a decimal text of one.
std::optional<std::int64_t> restoreNumberOf(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  // A fractional JSON number is neither an integer nor a text, so it reads as absent instead of
  // being rounded.
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (!it->is_string()) return std::nullopt;
  const std::string& text = it->get_ref<const std::string&>();
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Unlike the parser of live output, this one takes no leading plus: "3128" gives 3128, while
  // "+3128" and "3128 " give none.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool isNonEmptyList(const json& snapshot, const char* member) {
  const auto it = snapshot.find(member);
  return it != snapshot.end() && it->is_array() && !it->empty();
}

std::string quoted(const std::string& service) { return "\"" + service + "\""; }

// Reduces a domain list to what matters for equality: order, letter case, surrounding blanks,
// duplicates and blank entries all vanish. For example, {"*.local", "169.254/16"} equals
// {"169.254/16", " *.LOCAL"}.
std::set<std::string> comparable(const std::vector<std::string>& domains) {
  std::set<std::string> out;
  for (const auto& d : domains) {
    std::string t = toLowerAscii(trimView(d));
    if (!t.empty()) out.insert(std::move(t));
  }
  return out;
}

}  // namespace

MacProxyRestore::MacProxyRestore(Setup setup) : setup_(std::move(setup)) {
  // The runner is called without a check later on, so it must be set here. The other two callbacks
  // may stay empty and are tested where they are used.
  if (!setup_.runner) setup_.runner = systemCommandRunner();
}

void MacProxyRestore::log(const std::string& line) const {
  if (setup_.log) {
    setup_.log(line);
  } else {
    appLog(line);
  }
}

// The single way to networksetup for every read and write here. The task uses setup_ after it is
// created, so this object must outlive it.
QCoro::Task<SystemCommandResult> MacProxyRestore::runNetworkSetup(std::vector<std::string> arguments) {
  SystemCommand command;
  command.executable = "networksetup";
  command.arguments = std::move(arguments);
  command.label = kLabel;
  // The parsers and the search for a vanished service match English wording, so the command must
  // not answer in the user's language.
  command.environment = {{"LC_ALL", "C"}};
  co_return co_await setup_.runner(std::move(command));
}

QCoro::Task<std::string> MacProxyRestore::output(std::vector<std::string> arguments) {
  const SystemCommandResult result = co_await runNetworkSetup(std::move(arguments));
  co_return decodeCommandOutput(result.standardOutput);
}

QCoro::Task<std::vector<std::string>> MacProxyRestore::existingServices() {
  std::vector<std::string> list{"-listallnetworkservices"};
  // Disabled services are included: they still exist, and their settings can still be restored.
  co_return macNetworkServices(co_await output(std::move(list)), true);
}

QCoro::Task<MacAutoProxyState> MacProxyRestore::readAutomaticProxy(std::string service) {
  std::vector<std::string> url{"-getautoproxyurl", service};
  const std::string urlOutput = co_await output(std::move(url));
  std::vector<std::string> discovery{"-getproxyautodiscovery", service};
  const std::string discoveryOutput = co_await output(std::move(discovery));
  co_return parseMacAutoProxy(std::move(service), urlOutput, discoveryOutput);
}

// The snapshot is taken by value because it is filtered in place and must stay alive across the
// awaits below.
QCoro::Task<void> MacProxyRestore::restoreMacProxySnapshot(json snapshot) {
  // Anything but an object counts as an empty snapshot, which runs through the steps without a
  // write and ends in the StateError at the bottom.
  if (!snapshot.is_object()) snapshot = json::object();
  const std::vector<std::string> services = co_await existingServices();
  const std::set<std::string> existing(services.begin(), services.end());

  // A set, so a service found missing in several lists is named once in the log, in sorted order.
  std::set<std::string> dropped;
  for (const char* member : {"services", "webServices", "secureWebServices", "bypassDomains", "automaticProxyServices"}) {
    const auto it = snapshot.find(member);
    if (it == snapshot.end() || !it->is_array()) continue;
    json kept = json::array();
    for (const json& entry : *it) {
      if (entry.is_object()) {
        const std::string service = trimmed(textOf(entry, "service"));
        // Entries without a service name are kept here; the restore steps pass over them. A named
        // entry survives only if the current listing has that name.
        if (!service.empty() && !existing.count(service)) {
          dropped.insert(service);
          continue;
        }
      }
      kept.push_back(entry);
    }
    *it = std::move(kept);
  }
  if (const auto owned = snapshot.find("automaticProxyOwnedServices"); owned != snapshot.end() && owned->is_array()) {
    json kept = json::array();
    for (const json& name : *owned) {
      // Owned names are compared as they stand, without trimming, and restoreAutomaticProxy looks
      // them up the same way.
      if (name.is_string() && existing.count(name.get<std::string>())) {
        kept.push_back(name);
      } else if (name.is_string()) {
        dropped.insert(name.get<std::string>());
      }
    }
    *owned = std::move(kept);
  }
  if (!dropped.empty()) {
    std::string names;
    for (const auto& name : dropped) names += (names.empty() ? "" : ", ") + name;
    log("[MirdCore] macOS proxy restore skips services that no longer exist: " + names);
  }

  const std::optional<std::int64_t> socksPort = restoreNumberOf(snapshot, "socksPort");
  const std::optional<std::int64_t> httpPort = restoreNumberOf(snapshot, "httpPort");
  // Must run before the loop over the kinds. It compares the live web proxy with httpPort, and
  // once "-setwebproxy" or its state verb has run that comparison would fail and the automatic
  // switches would stay off.
  co_await restoreAutomaticProxy(snapshot, httpPort);

  static constexpr ProxyKind kKinds[] = {
      {"services", "-getsocksfirewallproxy", "SOCKS", "socksPort", "-setsocksfirewallproxy", "-setsocksfirewallproxystate"},
      {"webServices", "-getwebproxy", "HTTP", "httpPort", "-setwebproxy", "-setwebproxystate"},
      {"secureWebServices", "-getsecurewebproxy", "HTTPS", "httpPort", "-setsecurewebproxy", "-setsecurewebproxystate"},
  };
  bool anyKind = false;
  for (const ProxyKind& kind : kKinds) {
    // A list emptied by the filter above counts as missing, so a snapshot whose services are all
    // gone ends in the StateError below.
    if (!isNonEmptyList(snapshot, kind.member)) continue;
    anyKind = true;
    json entries = snapshot[kind.member];
    // HTTP and HTTPS both check against httpPort; only SOCKS has its own port. The string_view
    // makes this a comparison of text, not of pointers.
    co_await restoreProxyKind(kind, std::move(entries), std::string_view(kind.portKey) == "socksPort" ? socksPort : httpPort);
  }
  if (isNonEmptyList(snapshot, "bypassDomains")) {
    // No record and an empty record mean different things: without a record nothing is written,
    // while an empty one matches a live list that is also empty.
    std::optional<std::vector<std::string>> owned;
    if (const auto it = snapshot.find("ownedBypassDomains"); it != snapshot.end() && it->is_array()) {
      owned.emplace();
      for (const json& d : *it) owned->push_back(d.is_string() ? d.get<std::string>() : d.dump());
    }
    json entries = snapshot["bypassDomains"];
    co_await restoreBypassDomains(std::move(entries), std::move(owned));
  }
  // Checked last, so the bypass domains have been given back by the time the caller sees this
  // error.
  if (!anyKind) throw StateError("Missing macOS proxy services in snapshot");
}

// Restores one proxy kind for each service in turn: read the live state, stop if it is not ours,
// write the address, then write the switch. Without an ownedPort nothing can be recognised as
// ours, so nothing is written.
QCoro::Task<void> MacProxyRestore::restoreProxyKind(const ProxyKind& kind, json entries,
                                                    std::optional<std::int64_t> ownedPort) {
  const LocalProxyListeners current = setup_.listeners ? setup_.listeners() : LocalProxyListeners{};
  const std::string label = kind.label;
  std::exception_ptr first;
  bool residueLogged = false;
  for (const json& entry : entries) {
    if (!entry.is_object()) continue;
    const std::string service = trimmed(textOf(entry, "service"));
    std::string server = trimmed(textOf(entry, "server"));
    // An unreadable port becomes 0, which below means that no address is written, only the switch.
    std::int64_t port = restoreNumberOf(entry, "port").value_or(0);
    bool enabled = flagOf(entry, "enabled");
    if (server == "127.0.0.1" && (port == current.socksPort || port == current.httpPort)) {
      // Our own listener recorded as the user's proxy (a snapshot taken over a crashed session).
      enabled = false;
      server.clear();
      port = 0;
      if (!residueLogged) log("[MirdCore] proxy_restore_self_residue port=" + std::to_string(current.httpPort));
      residueLogged = true;
    }
    if (service.empty()) continue;
    std::exception_ptr error;
    try {
      std::vector<std::string> read{kind.readVerb, service};
      const MacProxyState live = parseMacProxyState(service, co_await output(std::move(read)));
      // All conditions must hold: a proxy that is switched off, sits on another host or uses
      // another port has been changed since and belongs to the user.
      const bool ours = ownedPort && live.enabled && live.server && trimmed(*live.server) == "127.0.0.1" &&
                        live.port == *ownedPort;
      if (!ours) {
        log("[MirdCore] Skipping macOS " + label + " proxy restore for " + quoted(service) +
            ": live state is no longer Tessoran-owned");
        continue;
      }
      if (!server.empty() && port > 0) {
        // The address goes first and the switch last, so the recorded on or off decides the final
        // state. If setting the address fails, the switch is not touched.
        std::vector<std::string> set{kind.setVerb, service, server, std::to_string(port)};
        co_await output(std::move(set));
      }
      std::vector<std::string> state{kind.stateVerb, service, enabled ? "on" : "off"};
      co_await output(std::move(state));
    } catch (...) {
      error = std::current_exception();
    }
    // Returns normally either way, so the next service still gets its turn; a failure that counts
    // is held in first until the loop ends.
    if (error) recordFailure(label, service, error, first);
  }
  if (first) std::rethrow_exception(first);
}

QCoro::Task<void> MacProxyRestore::restoreBypassDomains(json entries, std::optional<std::vector<std::string>> owned) {
  std::exception_ptr first;
  for (const json& entry : entries) {
    if (!entry.is_object()) continue;
    const std::string service = trimmed(textOf(entry, "service"));
    if (service.empty()) continue;
    std::exception_ptr error;
    try {
      std::vector<std::string> read{"-getproxybypassdomains", service};
      const std::vector<std::string> live = parseMacBypassDomains(co_await output(std::move(read)));
      // The live list must be the same set as the recorded one. One domain added by the user is
      // enough to leave the whole list alone, because the write below replaces it entirely.
      if (!owned || comparable(live) != comparable(*owned)) {
        log("[MirdCore] Skipping macOS bypass restore for " + quoted(service) + ": live state is no longer Tessoran-owned");
        continue;
      }
      std::vector<std::string> set{"-setproxybypassdomains", service};
      if (const auto domains = entry.find("domains"); domains != entry.end() && domains->is_array()) {
        for (const json& d : *domains) {
          std::string text = trimmed(d.is_string() ? d.get<std::string>() : d.dump());
          if (!text.empty()) set.push_back(std::move(text));
        }
      }
      // Two arguments are just the verb and the service, so no domain was recorded. The word
      // "Empty" is how networksetup is told to clear the list.
      if (set.size() == 2) set.push_back("Empty");
      co_await output(std::move(set));
    } catch (...) {
      error = std::current_exception();
    }
    if (error) recordFailure("bypass", service, error, first);
  }
  if (first) std::rethrow_exception(first);
}

// Turns automatic proxy switches back on for the services recorded as owned. It never turns one
// off and never writes a PAC address. Unlike the other steps it collects no errors: the first
// failure leaves at once and ends the whole restore. The snapshot is only referenced, so the
// caller must keep it alive until the task completes.
QCoro::Task<void> MacProxyRestore::restoreAutomaticProxy(const json& snapshot, std::optional<std::int64_t> httpPort) {
  const auto services = snapshot.find("automaticProxyServices");
  const auto ownedList = snapshot.find("automaticProxyOwnedServices");
  if (services == snapshot.end() || !services->is_array() || ownedList == snapshot.end() || !ownedList->is_array() ||
      ownedList->empty()) {
    co_return;
  }
  std::set<std::string> owned;
  for (const json& name : *ownedList)
    if (name.is_string()) owned.insert(name.get<std::string>());
  const std::vector<std::string> existingList = co_await existingServices();
  const std::set<std::string> existing(existingList.begin(), existingList.end());
  const json entries = *services;
  for (const json& entry : entries) {
    if (!entry.is_object()) continue;
    const std::string service = textOf(entry, "service");
    if (!owned.count(service)) continue;
    if (!existing.count(service)) {
      log("[MirdCore] Skipping macOS automatic proxy restore for " + quoted(service) +
          ": the network service no longer exists");
      continue;
    }
    std::vector<std::string> web{"-getwebproxy", service};
    const MacProxyState liveWeb = parseMacProxyState(service, co_await output(std::move(web)));
    const MacAutoProxyState live = co_await readAutomaticProxy(service);
    const bool webIsOurs = liveWeb.enabled && liveWeb.server == "127.0.0.1" && httpPort && liveWeb.port == *httpPort;
    // Since only the switch is written, the live PAC address must still be the recorded one;
    // otherwise turning it on would activate a different script.
    if (!webIsOurs || textOf(entry, "pacUrl") != live.pacUrl) continue;
    // A switch is written only if it was recorded as on and is off now, so one that is already on
    // causes no write.
    const bool pac = flagOf(entry, "pacEnabled") && !live.pacEnabled;
    const bool discovery = flagOf(entry, "discoveryEnabled") && !live.discoveryEnabled;
    if (pac) {
      std::vector<std::string> on{"-setautoproxystate", service, "on"};
      co_await output(std::move(on));
    }
    if (discovery) {
      std::vector<std::string> on{"-setproxyautodiscovery", service, "on"};
      co_await output(std::move(on));
    }
    if (!pac && !discovery) continue;
    // Reads the switches again instead of relying on the command's success, and checks only those
    // written just now.
    const MacAutoProxyState after = co_await readAutomaticProxy(service);
    if ((pac && !after.pacEnabled) || (discovery && !after.discoveryEnabled)) {
      throw StateError("macOS automatic proxy restore not confirmed");
    }
  }
}

// Sorts out one service's failure. The error is rethrown here so that its type can be examined;
// whatever is not a vanished service falls through to the log line and may become the failure
// reported to the caller.
void MacProxyRestore::recordFailure(const std::string& label, const std::string& service, std::exception_ptr error,
                                    std::exception_ptr& first) const {
  try {
    std::rethrow_exception(error);
  } catch (const SystemCommandFailure& e) {
    // Both the exit code and the message are required, so another failure with code 8 still counts
    // as one.
    if (e.exitCode() == 8 && toLowerAscii(e.standardOutput()).find(kGoneFromDatabase) != std::string::npos) {
      log("[MirdCore] Skipping macOS " + label + " restore for " + quoted(service) + ": the network service no longer exists");
      return;
    }
  } catch (...) {
  }
  log("[MirdCore] macOS " + label + " restore failed for " + quoted(service) + ": " + errorText(error));
  // Later failures are only logged; the earliest one keeps its place.
  if (!first) first = error;
}

}  // namespace kq
