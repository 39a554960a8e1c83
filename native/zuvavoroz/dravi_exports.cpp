// The exported "dravi_" entry points: argument checks, the thread's last error, and the
// ownership of returned texts. The work itself lives in Engine and the decision functions.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "native/zuvavoroz/bundle_runtime.h"
#include "native/zuvavoroz/c_texts.h"
#include "native/zuvavoroz/config_translator.h"
#include "native/zuvavoroz/desktop_tun.h"
#include "native/zuvavoroz/dravi.h"
#include "native/zuvavoroz/engine.h"
#include "native/zuvavoroz/flow_ring.h"
#include "native/zuvavoroz/hubrin_daemon.h"
#include "native/zuvavoroz/lane_rule_sets.h"
#include "native/zuvavoroz/latency_probe.h"
#include "native/zuvavoroz/provider_v3.h"
#include "native/zuvavoroz/traffic_tags.h"

namespace {

using json = nlohmann::ordered_json;
using zuv::Engine;
using zuv::mallocCopy;
using zuv::threadLastError;


// For calls where 0 is the only success: it clears the thread's last error, and any other code
// stores the text. Entry points that return a count, a port or a task id set the last error
// themselves, since a positive value here would be recorded as a failure.
int32_t result(int32_t code, const std::string& error) {
  threadLastError() = code == 0 ? std::string() : error;
  return code;
}

// The -1 widens unchanged in the entry points that return int64_t, so the same helper serves
// latencies and task ids.
int32_t fail(const std::string& error) {
  threadLastError() = error;
  return -1;
}

// TCP connect time to the outbound's server, in milliseconds; the engine is not involved.
int64_t connectLatency(const std::string& host, int port, uint32_t timeoutMs, std::string& error) {
  addrinfo hints{};
  // The address family stays unspecified, so both IPv4 and IPv6 addresses can come back. The port
  // is already a number, and AI_NUMERICSERV spares a service name lookup.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // The clock starts before the name is resolved, so the lookup counts towards both the reported
  // latency and the time limit.
  auto started = std::chrono::steady_clock::now();
  if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0) {
    error = "ping: cannot resolve " + host + ": " + gai_strerror(rc);
    return -1;
  }
  int64_t latency = -1;
  // Set in advance as the answer for running out of time; a refusal reported by the socket
  // replaces it below. After a success the caller clears it.
  error = "ping: " + host + ":" + std::to_string(port) + " did not answer within " + std::to_string(timeoutMs) + " ms";
  // Addresses are tried one after another until one connects, all on a single time budget. With a
  // limit of 5000 ms, if 1200 ms have gone when the second address is reached, its wait is at most
  // 3800 ms.
  for (addrinfo* it = found; it && latency < 0; it = it->ai_next) {
    int fd = ::socket(it->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    int rc = ::connect(fd, it->ai_addr, it->ai_addrlen);
    // A non-blocking connect normally reports EINPROGRESS and finishes later. Becoming writable
    // means only that the attempt has ended, so SO_ERROR has to be read to learn whether it
    // connected.
    if (rc != 0 && errno == EINPROGRESS) {
      auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      int left = static_cast<int>(timeoutMs) - static_cast<int>(spent.count());
      pollfd p{fd, POLLOUT, 0};
      if (left > 0 && ::poll(&p, 1, left) == 1) {
        int soError = 0;
        socklen_t length = sizeof soError;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length);
        rc = soError == 0 ? 0 : -1;
        if (soError != 0) error = "ping: " + host + ":" + std::to_string(port) + ": " + std::strerror(soError);
      }
    }
    if (rc == 0) {
      latency = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return latency;
}

// A routing document from a file; a larger one than any routing table is refused unread.
bool readRoutingFile(const char* path, std::string& into, std::string& error) {
  constexpr off_t kLimit = 64 << 20;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = std::string("routing reload: cannot open ") + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat info {};
  // The check is made on the open descriptor and not on the path, so it describes the very file
  // that is read below, even if the path is replaced meanwhile.
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= kLimit;
  if (!ok) error = std::string("routing reload: ") + path + " is not a regular file of at most 64 MiB";
  char buffer[65536];
  // Reads until end of file, and a read interrupted by a signal is repeated. After a failed read
  // `into` still holds the part already read, so callers may use it only when the result is true.
  for (ssize_t n; ok && (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::string("routing reload: cannot read ") + path + ": " + std::strerror(errno);
      ok = false;
    } else {
      into.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return ok;
}

// The outbounds of a configuration document alone: the daemon names its traffic after them, and
// the routing section can be large.
json outboundsOf(const char* config) {
  // Returning false for a key makes the parser drop the key with its value. Depth 1 is the top
  // level of the document, so keys nested inside "O" are kept whatever their names.
  json::parser_callback_t onlyOutbounds = [](int depth, json::parse_event_t event, json& parsed) {
    return !(depth == 1 && event == json::parse_event_t::key && parsed != "O");
  };
  json document = json::parse(config, onlyOutbounds, false);
  // Parsing without exceptions gives a discarded value for malformed text. That is not an object,
  // so the caller receives an empty one.
  return document.is_object() ? document : json::object();
}

// --- active listeners ---
// The running session's inbound listeners as the capabilities report them: one per inbound of the
// compact form, with its tag, protocol, address and port, and UDP where an open SOCKS listener
// relays it. Written by a successful begin, read while the engine runs.
std::mutex activeListenersMutex;
// Replaced as a whole and read under activeListenersMutex, because a begin and a capabilities
// query may come from different threads.
json activeListeners = json::array();

json listenersOf(const char* config) {
  json::parser_callback_t onlyInbounds = [](int depth, json::parse_event_t event, json& parsed) {
    return !(depth == 1 && event == json::parse_event_t::key && parsed != "I");
  };
  json document = json::parse(config, onlyInbounds, false);
  json out = json::array();
  if (!document.is_object() || !document.contains("I") || !document["I"].is_array()) return out;
  for (const json& inbound : document["I"]) {
    // An inbound without an integer port is left out, as there would be no port to report.
    if (!inbound.is_object() || !inbound.contains("p") || !inbound["p"].is_number_integer()) continue;
    const std::string code = inbound.value("c", "");
    const json settings = inbound.contains("s") && inbound["s"].is_object() ? inbound["s"] : json::object();
    const bool socks = code != "b2";
    // A SOCKS listener without "au" counts as open, the same as "noauth"; an HTTP one is open when
    // its settings have no "accounts".
    const bool open = socks ? settings.value("au", "noauth") != "password" : !settings.contains("accounts");
    const bool udp = socks && open && settings.contains("u") && settings["u"].is_boolean() && settings["u"].get<bool>();
    out.push_back({{"tag", inbound.value("t", code)},
                   {"protocol", code == "mixed" ? "mixed" : socks ? "socks" : "http"},
                   {"addr", inbound.value("l", "127.0.0.1")},
                   {"port", inbound["p"]},
                   {"udp", udp},
                   {"security", "none"}});
  }
  return out;
}

void recordActiveListeners(json listeners) {
  std::lock_guard lock(activeListenersMutex);
  activeListeners = std::move(listeners);
}
// --- end active listeners ---

// The probe targets of the data directory, else the ones shipped beside the library.
std::vector<zuv::ProbeTarget> probeTargets(std::string& error) {
  std::vector<zuv::ProbeTarget> targets;
  if (std::string dir = Engine::instance().dataDir(); !dir.empty()) targets = zuv::readProbeTargets(dir, error);
  // The shipped targets also step in when the data directory has a list that yields no targets,
  // not only when no directory is set.
  if (targets.empty()) targets = zuv::readProbeTargets(Engine::libraryDirectory(), error);
  return targets;
}

}  // namespace

DRAVI_EXPORT int32_t dravi_setup(const char* data_dir) {
  if (!data_dir) return fail("setup: data directory missing");
  std::string error;
  return result(Engine::instance().setup(data_dir, error), error);
}

DRAVI_EXPORT int32_t dravi_begin(const char* config_json) {
  if (!config_json) return fail("configuration: missing");
  std::string error;
  int32_t code = Engine::instance().begin(config_json, error);
  // Names and listeners are taken only from a configuration the engine accepted, so a failed begin
  // leaves the earlier records as they were.
  if (code == 0) zuv::TrafficTags::instance().setDocument(outboundsOf(config_json));
  if (code == 0) recordActiveListeners(listenersOf(config_json));
  return result(code, error);
}

DRAVI_EXPORT int32_t dravi_end(void) {
  // The TUN goes with the session: left behind, its rules and the IPv6 guard's unreachable route
  // would outlive the device and keep the machine's IPv6 cut off.
  zuv::DesktopTun::instance().stop();
  std::string error;
  return result(Engine::instance().end(error), error);
}

DRAVI_EXPORT int32_t dravi_swap_outbound(const char* outbound_json) {
  if (!outbound_json) return fail("swap: outbound missing");
  std::string error;
  int32_t code = Engine::instance().swapOutbound(outbound_json, error);
  // The traffic names follow the swap only once the engine has accepted it; after a refusal they
  // still describe the previous outbound.
  if (code == 0) zuv::TrafficTags::instance().replaceOutbound(json::parse(outbound_json, nullptr, false));
  return result(code, error);
}

DRAVI_EXPORT int32_t dravi_swap_outbounds(const char* request_json) {
  if (!request_json) return fail("swap_outbounds:invalid_request (request missing)");
  std::string error;
  int32_t code = Engine::instance().swapOutbounds(request_json, error);
  // Success can be a positive code here, which result() would record as an error, so the last
  // error is set by sign.
  threadLastError() = code < 0 ? error : std::string();
  // The request is parsed a second time only to give each new outbound to the traffic names. With
  // a code of 0 those names stay untouched.
  if (code > 0) {
    json request = json::parse(request_json, nullptr, false);
    if (request.is_object() && request.contains("outbounds") && request["outbounds"].is_array()) {
      for (const json& outbound : request["outbounds"]) zuv::TrafficTags::instance().replaceOutbound(outbound);
    }
  }
  return code;
}

DRAVI_EXPORT int32_t dravi_set_active_outbound(const char* tag) {
  std::string error;
  return result(Engine::instance().setActiveOutbound(tag, error), error);
}

DRAVI_EXPORT int32_t dravi_reload_routing(const char* routing_json) {
  if (!routing_json) return fail("routing reload: document missing");
  std::string error;
  return result(Engine::instance().reloadRouting(routing_json, error), error);
}

DRAVI_EXPORT int32_t dravi_reload_routing_file(const char* path) {
  if (!path) return fail("routing reload: file path missing");
  std::string text;
  std::string error;
  // Reading ends before the engine is involved, so an unreadable file leaves the routing in force
  // alone. From here on the text takes the same way as in dravi_reload_routing.
  if (!readRoutingFile(path, text, error)) return fail(error);
  return result(Engine::instance().reloadRouting(text, error), error);
}

DRAVI_EXPORT int32_t dravi_state(void) { return Engine::instance().running() ? 1 : 0; }

DRAVI_EXPORT int32_t dravi_lifecycle_state(void) { return static_cast<int32_t>(Engine::instance().lifecycle()); }

DRAVI_EXPORT int64_t dravi_qu(void) { return Engine::instance().counters().uplink; }

DRAVI_EXPORT int64_t dravi_qd(void) { return Engine::instance().counters().downlink; }

DRAVI_EXPORT int64_t dravi_ping(const char* outbound_json, uint32_t timeout_ms) {
  if (!outbound_json) return fail("ping: outbound missing");
  json outbound = json::parse(outbound_json, nullptr, false);
  if (outbound.is_discarded() || !outbound.is_object()) return fail("ping: outbound is not a JSON object");
  json engine;
  try {
    // The compact outbound is translated first, so the server is looked up in the engine's own
    // form and an outbound that cannot be translated fails with the translator's reason.
    engine = zuv::translateOutbound(outbound);
  } catch (const zuv::ConfigError& e) {
    return fail(std::string("ping: ") + e.what());
  }
  std::string protocol = engine.value("protocol", "");
  if (protocol == "hysteria" || protocol == "wireguard") {
    return fail("ping: the " + protocol + " outbound runs over UDP; it has no connect time to measure");
  }
  const json& settings = engine["settings"];
  const json* server = nullptr;
  // The server list sits under "vnext" or "servers", depending on the protocol. Only its first
  // entry is measured, even when the outbound lists several.
  for (const char* key : {"vnext", "servers"}) {
    if (settings.contains(key) && settings[key].is_array() && !settings[key].empty()) server = &settings[key][0];
  }
  if (!server) return fail("ping: the outbound has no server to reach");
  std::string error;
  // A timeout of 0 means 5000 ms here, not an endless wait.
  int64_t latency = connectLatency((*server)["address"].get<std::string>(), (*server)["port"].get<int>(),
                                   timeout_ms == 0 ? 5000 : timeout_ms, error);
  threadLastError() = latency < 0 ? error : std::string();
  return latency;
}

DRAVI_EXPORT char* dravi_ping_ex(const char* outbound_json, uint32_t timeout_ms) {
  if (!outbound_json) {
    fail("ping: outbound missing");
    return nullptr;
  }
  std::string error;
  std::vector<zuv::ProbeTarget> targets = probeTargets(error);
  // The calling thread is blocked until the probe ends, so the flag passed on is a constant false;
  // a probe that must be stoppable goes through dravi_ping_ex_async and dravi_ping_ex_cancel.
  const std::atomic<bool> never{false};
  threadLastError().clear();
  return mallocCopy(zuv::runLatencyProbe(outbound_json, timeout_ms, targets, never).dump());
}

DRAVI_EXPORT int64_t dravi_ping_ex_async(const char* outbound_json, uint32_t timeout_ms) {
  if (!outbound_json) return fail("ping: outbound missing");
  std::string error;
  // The targets are read on the calling thread, before the task exists, so later changes to the
  // target files do not affect a probe already started. A negative id means that no task was
  // created.
  int64_t task = zuv::LatencyProbes::instance().start(outbound_json, timeout_ms, probeTargets(error));
  threadLastError() = task < 0 ? "ping: too many probes running" : std::string();
  return task;
}

DRAVI_EXPORT char* dravi_ping_ex_poll(int64_t task) {
  auto answer = zuv::LatencyProbes::instance().poll(task);
  return answer ? mallocCopy(*answer) : nullptr;
}

DRAVI_EXPORT int32_t dravi_ping_ex_cancel(int64_t task) { return zuv::LatencyProbes::instance().cancel(task); }

DRAVI_EXPORT void dravi_ping_ex_forget(int64_t task) { zuv::LatencyProbes::instance().forget(task); }

DRAVI_EXPORT char* dravi_ver(void) { return mallocCopy(std::string("zuvavoroz-standin ") + zuv::kCoreVersion + " (engine xray)"); }

// Null stands for "no error". Reading does not clear the text, so it can be asked for again until
// another call on this thread replaces it, and each copy returned must be released with dravi_frs.
DRAVI_EXPORT char* dravi_last_error(void) { return threadLastError().empty() ? nullptr : mallocCopy(threadLastError()); }

DRAVI_EXPORT char* dravi_qlog(void) { return mallocCopy(Engine::instance().logTail()); }

// Pairs with the malloc behind mallocCopy, which is why callers must use this and not their own
// runtime's release. Passing null does nothing, so a null result may be handed back as well.
DRAVI_EXPORT void dravi_frs(char* text) { std::free(text); }

DRAVI_EXPORT char* dravi_capabilities(void) {
  json capabilities = Engine::instance().capabilities();
  // The daemon lives beside the engine, so its entry is added here rather than by the engine.
  int port = zuv::HubrinDaemon::instance().listeningPort();
  // A port above 0 doubles as the sign that the daemon runs. Otherwise "listening_port" is a JSON
  // null, so the negative marker does not reach readers as a port number.
  capabilities["hubrin"] = {
      {"embedded_supported", true}, {"running", port > 0}, {"listening_port", port > 0 ? json(port) : json()}};
  {
    // Only a running engine has listeners; a stopped or exited one reports none.
    std::lock_guard lock(activeListenersMutex);
    capabilities["inbound_family"] = {
        {"active_listeners", Engine::instance().running() ? activeListeners : json::array()}};
  }
  // Apart from the device name these are fixed statements about what this core can do, not about
  // the current session. The name comes from a default TunLayout, the same one a start uses.
  capabilities["tun"] = {{"desktop", true},         {"orphan_recovery", true}, {"async_start", true},
                         {"live_bypass_update", true}, {"ipv6_leak_guard", true}, {"health_wait", true},
                         {"ipv6_through_node", true}, {"device", zuv::TunLayout{}.device}};
  capabilities["bundle_runtime"] = zuv::BundleRuntime::instance().capability();
  return mallocCopy(capabilities.dump());
}

DRAVI_EXPORT int32_t dravi_hubrin_start(uint16_t port) {
  std::string error;
  // The bound port is a positive success value, so the last error again goes by sign, and a
  // negative code reaches the caller unchanged.
  int32_t bound = zuv::HubrinDaemon::instance().start(port, error);
  threadLastError() = bound < 0 ? error : std::string();
  return bound;
}

DRAVI_EXPORT int32_t dravi_hubrin_stop(void) {
  threadLastError().clear();
  return zuv::HubrinDaemon::instance().stop();
}

DRAVI_EXPORT int32_t dravi_hubrin_listening_port(void) { return zuv::HubrinDaemon::instance().listeningPort(); }

DRAVI_EXPORT char* dravi_runtime_status(void) { return mallocCopy(Engine::instance().runtimeStatus().dump()); }

DRAVI_EXPORT int32_t dravi_set_file_log_enabled(int32_t enabled) {
  std::string error;
  return result(Engine::instance().setFileLog(enabled != 0, error), error);
}

DRAVI_EXPORT char* dravi_query_recent_flows(uint32_t limit) {
  // A limit of 0 becomes 1 and anything above 10000 becomes 10000, so an odd limit narrows or
  // widens the answer and does not fail.
  return mallocCopy(zuv::FlowRing::instance().recent(std::clamp<uint32_t>(limit, 1, 10000)).dump());
}

DRAVI_EXPORT char* dravi_query_pending_flows(uint32_t limit) {
  // The upper bound of 500 equals the largest batch an acknowledgement takes, so a full answer can
  // be acknowledged in one call.
  return mallocCopy(zuv::FlowRing::instance().pending(std::clamp<uint32_t>(limit, 1, 500)).dump());
}

DRAVI_EXPORT int32_t dravi_acknowledge_uploaded_flows(const char* flows_json) {
  if (!flows_json) return fail("acknowledge: no flows given");
  std::string error;
  int count = zuv::FlowRing::instance().acknowledge(flows_json, error);
  // Whatever negative value the ring gives, the caller sees -1.
  return count < 0 ? fail(error) : result(count, error);
}

DRAVI_EXPORT char* dravi_egress_traffic(const char* request_json) {
  if (!request_json) return nullptr;
  std::optional<json> traffic = Engine::instance().egressTraffic(request_json);
  // Null is an ordinary answer here, for an outbound with no traffic to report, so this function
  // stores no last error for it.
  return traffic ? mallocCopy(traffic->dump()) : nullptr;
}

DRAVI_EXPORT int32_t dravi_set_udp_fail_loud(int32_t enabled) {
  std::string error;
  return result(Engine::instance().setUdpFailLoud(enabled != 0, error), error);
}

DRAVI_EXPORT int32_t dravi_get_udp_fail_loud(void) { return Engine::instance().udpFailLoud() ? 1 : 0; }

DRAVI_EXPORT int32_t dravi_set_crash_dir(const char* dir) {
  if (!dir) return fail("crash directory missing");
  std::string error;
  return result(Engine::instance().setCrashDir(dir, error), error);
}

DRAVI_EXPORT char* dravi_provider_v3_select_v2(const char* contract_json, int32_t mode, uint64_t now_unix_s) {
  // A null contract is passed on as empty text, so the caller gets the decision function's own
  // document for it and not a null pointer. The other two provider calls treat their texts the
  // same way.
  return mallocCopy(zuv::selectProviderContract(contract_json ? contract_json : "", mode, now_unix_s).dump());
}

DRAVI_EXPORT char* dravi_provider_v3_select_mutation_v1(const char* action, const char* mutations_json) {
  return mallocCopy(zuv::selectProviderMutation(action ? action : "", mutations_json ? mutations_json : "").dump());
}

DRAVI_EXPORT char* dravi_provider_v3_validate_response_v1(const char* action, int32_t status, const char* body,
                                                          int32_t fallback_allowed) {
  // Only exactly 1 allows the fallback. This is stricter than the on/off setters, where any value
  // other than 0 means on: a 2 here counts as not allowed.
  return mallocCopy(
      zuv::validateProviderResponse(action ? action : "", status, body ? body : "", fallback_allowed == 1).dump());
}

DRAVI_EXPORT int32_t dravi_api_transport_verify(const uint8_t* json_utf8, size_t length) {
  if (!json_utf8) return -1;
  // The length is explicit, so the bytes need no terminating NUL, and any NUL among them is kept
  // in the string.
  return zuv::verifyTransportDocument(std::string(reinterpret_cast<const char*>(json_utf8), length));
}

// --- desktop TUN ---
DRAVI_EXPORT int32_t dravi_tun_native_start(const char* bypass_json) {
  if (!bypass_json) return fail("tun: bypass list is null");
  std::string error;
  int rc = zuv::DesktopTun::instance().start(bypass_json, error);
  return result(rc, error);
}

DRAVI_EXPORT void dravi_tun_native_stop(void) { zuv::DesktopTun::instance().stop(); }

DRAVI_EXPORT int32_t dravi_update_bypass_ips(const char* bypass_json) {
  if (!bypass_json) return fail("bypass: list is null");
  std::string error;
  int rc = zuv::DesktopTun::instance().updateBypass(bypass_json, error);
  // The code passes through unchanged, so the caller can still tell -1, where nothing was
  // attempted, from -3, where the change itself failed.
  return result(rc, error);
}

DRAVI_EXPORT int32_t dravi_tun_native_recover_orphans(void) {
  std::string error;
  int rc = zuv::DesktopTun::instance().recoverOrphans(error);
  // A positive result is the number of objects removed and therefore a success; only a negative
  // one leaves a reason behind.
  threadLastError() = rc < 0 ? error : std::string();
  return rc;
}

DRAVI_EXPORT char* dravi_tun_probe(void) { return mallocCopy(zuv::DesktopTun::instance().probe()); }

DRAVI_EXPORT int64_t dravi_tun_native_start_async(const char* bypass_json) {
  if (!bypass_json) return fail("tun: bypass list is null");
  // Only a null list is refused here. A malformed one still gets a task id, and its error shows up
  // later as status -1. The task record stays until dravi_tun_native_start_forget, so callers
  // should forget each id once they have its outcome.
  return zuv::DesktopTun::instance().startAsync(bypass_json);
}

DRAVI_EXPORT int32_t dravi_tun_native_start_status(int64_t task) {
  std::string error;
  int32_t status = zuv::DesktopTun::instance().startStatus(task, error);
  // The start failed on its own thread, while the last error belongs to the calling one, so the
  // stored reason is copied over here. For a task that is running, done or unknown the text is
  // empty and the last error is cleared.
  threadLastError() = error;
  return status;
}

DRAVI_EXPORT void dravi_tun_native_start_forget(int64_t task) { zuv::DesktopTun::instance().forgetStart(task); }

DRAVI_EXPORT int32_t dravi_set_tun_ipv6_leak_guard(int32_t enabled) {
  // A session reads the guard once, when it starts. Changing it while one runs takes effect at the
  // next start.
  zuv::DesktopTun::instance().setIpv6Guard(enabled != 0);
  return result(0, {});
}

DRAVI_EXPORT int32_t dravi_get_tun_ipv6_leak_guard(void) { return zuv::DesktopTun::instance().ipv6Guard() ? 1 : 0; }

DRAVI_EXPORT uint64_t dravi_tun_health_wait(uint64_t last, uint32_t timeout_ms) {
  // Blocks the calling thread for up to `timeout_ms`. The generation begins at 0, so a caller
  // starts with `last` 0 and passes each returned value to the next call; a fault that happens
  // between two calls is then reported at once.
  return zuv::DesktopTun::instance().healthWait(last, timeout_ms);
}

// --- lane rule sets ---
DRAVI_EXPORT int32_t dravi_reload_rule_set_file(const char* name, const char* path, const char* raw_sha256,
                                                const char* options_json) {
  if (!name || !path || !raw_sha256) return fail("rule set reload: name, path or digest missing");
  std::string error;
  // The options are the one argument that may be null; they are passed on as empty text. Name,
  // path and digest are required.
  return result(zuv::LaneRuleSets::instance().reloadFile(name, path, raw_sha256, options_json ? options_json : "", error),
                error);
}

DRAVI_EXPORT int32_t dravi_reload_rule_set_inline(const char* name, const char* text) {
  if (!name || !text) return fail("rule set reload: name or rules missing");
  std::string error;
  return result(zuv::LaneRuleSets::instance().reloadInline(name, text, error), error);
}

DRAVI_EXPORT char* dravi_rule_set_status(const char* name) {
  // A null name and a name the sets do not know both end as null, so the caller has one case to
  // handle.
  const auto status = name ? zuv::LaneRuleSets::instance().status(name) : std::nullopt;
  return status ? mallocCopy(*status) : nullptr;
}

// The core keeps no copy of a set beyond the one in force: there is nothing to give back.
DRAVI_EXPORT int32_t dravi_rule_set_trim(void) { return 0; }
