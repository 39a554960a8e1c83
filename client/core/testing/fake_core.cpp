// A scripted core library for the binding's tests. One source, several builds: the compile
// definitions choose which exports exist and how a few of them misbehave.
//   FAKE_OPTIONAL       the optional groups (else only the eleven required functions)
//   FAKE_NO_QLOG        leaves out the required "dravi_qlog"
//   FAKE_PARTIAL        bundle runtime without set_client_identity, routing reload without the
//                       file variant, termination without terminate_all, no recent flows; the
//                       in-place swap accepts the sentinel tag; the daemon reports port 0
//   FAKE_ODD            text results that are not UTF-8, not objects, not JSON, or null
//   FAKE_SCRIPTED       start, stop, state, lifecycle, documents, last error and the pings answer
//                       as the test scripts them (testing/fake_scripted.cpp)
//   FAKE_REALITY        the API transport's entry points: the document check says yes to every
//                       request; the REALITY request answers as the entry's server name scripts it
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "native/zuvavoroz/c_texts.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

#ifdef FAKE_SCRIPTED
// The scripted core counts the release of the ping texts it handed out (fake_scripted.cpp).
void fakePingTextReleased(const char* text);
#endif

namespace {

std::atomic<int> frsCalls{0};  // pings release texts on worker threads
#ifndef FAKE_SCRIPTED
int running = 0;
#endif
uint32_t lastFlowLimit = 0;
uint32_t lastRecentFlowLimit = 0;
std::optional<std::string> recentFlows = std::string("{}");
std::string lastAcknowledged;
int validatorCalls = 0;
int selectorCalls = 0;
std::atomic<int> swapsReturned{0};
// What a test scripts for the flows and the lane batch swap (the swap runs on a worker).
std::mutex scriptedMutex;
std::string scriptedFlows = "{\"flows\":[]}";
bool scriptedSwap = false;
int32_t scriptedSwapRc = 0;
std::string scriptedSwapError;
std::string lastSwapRequest;

int32_t fail(const std::string& error) {
  zuv::threadLastError() = error;
  return -1;
}

}  // namespace

// Test hooks: read through the same loaded module as the binding.
FAKE_EXPORT int fake_frs_calls() { return frsCalls; }
FAKE_EXPORT uint32_t fake_last_flow_limit() { return lastFlowLimit; }
FAKE_EXPORT uint32_t fake_last_recent_flow_limit() { return lastRecentFlowLimit; }
// The recent-flows answer from now on; null: the core answers nothing.
FAKE_EXPORT void fake_set_recent_flows(const char* text) {
  recentFlows = text ? std::optional<std::string>(text) : std::nullopt;
}
FAKE_EXPORT const char* fake_last_acknowledged() { return lastAcknowledged.c_str(); }
FAKE_EXPORT int fake_validator_calls() { return validatorCalls; }
FAKE_EXPORT int fake_selector_calls() { return selectorCalls; }
FAKE_EXPORT int fake_swaps_returned() { return swapsReturned.load(); }
// The pending flows' answer; a swap's return code with its last error (-1000 goes back to the
// request-text script below), and the last swap request seen.
FAKE_EXPORT void fake_script_flows(const char* json) {
  std::lock_guard lock(scriptedMutex);
  scriptedFlows = json ? json : "";
}
FAKE_EXPORT void fake_script_swap(int32_t rc, const char* error) {
  std::lock_guard lock(scriptedMutex);
  scriptedSwap = rc != -1000;
  scriptedSwapRc = rc;
  scriptedSwapError = error ? error : "";
}
FAKE_EXPORT const char* fake_last_swap_request() {
  std::lock_guard lock(scriptedMutex);
  return lastSwapRequest.c_str();
}
FAKE_EXPORT void fake_set_last_error(const char* text) { zuv::threadLastError() = text ? text : ""; }

// --- scripted core egress ---
#ifndef FAKE_SCRIPTED  // the scripted core keeps its egress record in this folder (fake_scripted_egress.cpp)
FAKE_EXPORT int32_t dravi_setup(const char* dir) { return dir && *dir ? 0 : fail("fake: no data dir"); }
#endif
// --- end scripted core egress ---

#ifndef FAKE_SCRIPTED
// Accepts documents that contain "ok"; "slow" makes the call take a while.
FAKE_EXPORT int32_t dravi_begin(const char* config) {
  std::string text = config ? config : "";
  if (text.find("slow") != std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (text.find("ok") == std::string::npos) return fail("fake: rejected " + text);
  running = 1;
  zuv::threadLastError().clear();
  return 0;
}

FAKE_EXPORT int32_t dravi_end() {
  running = 0;
  return 0;
}
FAKE_EXPORT int32_t dravi_state() { return running; }
#endif
FAKE_EXPORT int64_t dravi_qu() { return 111; }
FAKE_EXPORT int64_t dravi_qd() { return 222; }
#ifndef FAKE_SCRIPTED
FAKE_EXPORT int64_t dravi_ping(const char*, uint32_t) { return 42; }
#endif
// --- scripted version ---
#ifndef FAKE_SCRIPTED  // the scripted core's version is scripted (testing/fake_scripted.cpp)
FAKE_EXPORT char* dravi_ver() {
#ifdef FAKE_ODD
  return zuv::mallocCopy("fake \xff\xfe");
#else
  return zuv::mallocCopy("fake-core 1.0");
#endif
}
#endif
// --- end scripted version ---
#ifndef FAKE_SCRIPTED
FAKE_EXPORT char* dravi_last_error() { return zuv::threadLastError().empty() ? nullptr : zuv::mallocCopy(zuv::threadLastError()); }
#endif
#ifndef FAKE_NO_QLOG
FAKE_EXPORT char* dravi_qlog() { return zuv::mallocCopy(""); }
#endif
FAKE_EXPORT void dravi_frs(char* text) {
  ++frsCalls;
#ifdef FAKE_SCRIPTED
  fakePingTextReleased(text);
#endif
  std::free(text);
}

#ifdef FAKE_OPTIONAL
#ifndef FAKE_SCRIPTED
FAKE_EXPORT int32_t dravi_lifecycle_state() { return 2; }
FAKE_EXPORT char* dravi_capabilities() {
#ifdef FAKE_ODD
  return zuv::mallocCopy("[1, 2]");
#else
  return zuv::mallocCopy(R"({"geo":{"site":{"loaded":true,"sha256":"ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789","regex_v1":true}},)"
              R"("hubrin":{"embedded_supported":true,"running":false,"listening_port":null}})");
#endif
}
FAKE_EXPORT char* dravi_runtime_status() {
#ifdef FAKE_ODD
  return zuv::mallocCopy("{not json");
#else
  return zuv::mallocCopy(R"({"state":"idle"})");
#endif
}
#endif
#ifndef FAKE_PARTIAL
FAKE_EXPORT char* dravi_query_recent_flows(uint32_t limit) {
  lastRecentFlowLimit = limit;
  return recentFlows ? zuv::mallocCopy(*recentFlows) : nullptr;
}
#endif
FAKE_EXPORT char* dravi_query_pending_flows(uint32_t limit) {
  lastFlowLimit = limit;
#ifdef FAKE_ODD
  return nullptr;
#else
  std::lock_guard lock(scriptedMutex);
  return zuv::mallocCopy(scriptedFlows);
#endif
}
FAKE_EXPORT int32_t dravi_acknowledge_uploaded_flows(const char* flows) {
  lastAcknowledged = flows ? flows : "";
  return 0;
}
FAKE_EXPORT int32_t dravi_set_file_log_enabled(int32_t) { return 0; }

// The provider V3 functions answer with the text they judge (the body, the contract, the
// mutations), so a test chooses the core's answer.
FAKE_EXPORT char* dravi_provider_v3_validate_response_v1(const char*, int32_t, const char* body, int32_t) {
  ++validatorCalls;
  return zuv::mallocCopy(body);
}
FAKE_EXPORT char* dravi_provider_v3_select_v2(const char* contract, int32_t, uint64_t) {
  ++selectorCalls;
  return zuv::mallocCopy(contract);
}
FAKE_EXPORT char* dravi_provider_v3_select_mutation_v1(const char*, const char* mutations) {
  ++selectorCalls;
  return zuv::mallocCopy(mutations);
}

// --- scripted routing reload ---
#ifndef FAKE_SCRIPTED  // the scripted core answers reloads as the test scripts them
FAKE_EXPORT int32_t dravi_reload_routing(const char* json) { return json && std::strstr(json, "\"R\"") ? 0 : fail("fake: no R"); }
#endif
// --- end scripted routing reload ---
#ifndef FAKE_PARTIAL
FAKE_EXPORT int32_t dravi_reload_routing_file(const char*) { return 0; }
#endif
FAKE_EXPORT int32_t dravi_set_active_outbound(const char* tag) {
#ifdef FAKE_PARTIAL
  (void)tag;
  return 0;
#else
  return tag ? fail("Tag Not Found in the outbound table") : -1;
#endif
}
FAKE_EXPORT int32_t dravi_swap_outbound(const char*) { return 0; }
FAKE_EXPORT int32_t dravi_terminate_outbound_sessions(const char*) { return -1; }
#ifndef FAKE_PARTIAL
FAKE_EXPORT int32_t dravi_terminate_all_sessions() { return 0; }
#endif
FAKE_EXPORT int32_t dravi_hubrin_start(uint16_t) { return 41234; }
FAKE_EXPORT int32_t dravi_hubrin_stop() { return 0; }
FAKE_EXPORT int32_t dravi_hubrin_listening_port() {
#ifdef FAKE_PARTIAL
  return 0;
#else
  return -1;
#endif
}
FAKE_EXPORT int32_t dravi_set_udp_fail_loud(int32_t) { return 0; }
FAKE_EXPORT int32_t dravi_get_udp_fail_loud() { return 0; }
// --- desktop TUN (the scripted core's are in testing/fake_scripted_tun.cpp) ---
#ifndef FAKE_SCRIPTED
FAKE_EXPORT int32_t dravi_set_tun_ipv6_leak_guard(int32_t) { return fail("fake: no tun"); }
FAKE_EXPORT int32_t dravi_get_tun_ipv6_leak_guard() { return -1; }
#endif
// --- end desktop TUN ---
#ifndef FAKE_SCRIPTED
FAKE_EXPORT int32_t dravi_tun_native_recover_orphans() { return 3; }
#endif
FAKE_EXPORT int32_t dravi_bundle_load_many(const char*) { return 0; }
FAKE_EXPORT int32_t dravi_bundle_activate(const char*) { return 0; }
FAKE_EXPORT char* dravi_bundle_status() { return zuv::mallocCopy("{\"active\":false}"); }
FAKE_EXPORT int32_t dravi_bundle_set_kill_switch() { return 0; }
FAKE_EXPORT int32_t dravi_bundle_clear_kill_switch() { return 0; }
FAKE_EXPORT char* dravi_bundle_get_capability() { return zuv::mallocCopy("{}"); }
#ifndef FAKE_PARTIAL
FAKE_EXPORT int32_t dravi_bundle_set_client_identity(const char*) { return 0; }
#endif
FAKE_EXPORT int32_t dravi_bundle_clear_remote_kill_switch(const char*, uint64_t) { return 0; }
// Lane batch swap: "slow" takes a while, "count:N" applies N, "reject:R" rejects with reason R,
// "reject" rejects without one, anything else fails with -5.
FAKE_EXPORT int32_t dravi_swap_outbounds(const char* batch) {
  std::string text = batch ? batch : "";
  {
    std::lock_guard lock(scriptedMutex);
    lastSwapRequest = text;
    if (scriptedSwap) {
      ++swapsReturned;
      if (scriptedSwapRc < 0 && !scriptedSwapError.empty()) zuv::threadLastError() = scriptedSwapError;
      return scriptedSwapRc;
    }
  }
  if (text.find("slow") != std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ++swapsReturned;
  if (text.rfind("count:", 0) == 0) return std::stoi(text.substr(6));
  if (text.rfind("reject:", 0) == 0) return fail("swap_outbounds:" + text.substr(7));
  if (text == "reject") return fail("outbound busy");
  return fail("fake: swap failed") - 4;
}
// --- desktop TUN (the scripted core's are in testing/fake_scripted_tun.cpp) ---
#ifndef FAKE_SCRIPTED
FAKE_EXPORT int32_t dravi_tun_native_start(const char* ips) { return ips && std::strcmp(ips, "[]") == 0 ? fail("fake: no bypass") : 0; }
FAKE_EXPORT void dravi_tun_native_stop() {}
#endif
// --- end desktop TUN ---
FAKE_EXPORT int32_t dravi_update_bypass_ips(const char*) { return fail("fake: bypass refused"); }
// --- desktop TUN (the scripted core's are in testing/fake_scripted_tun.cpp) ---
#ifndef FAKE_SCRIPTED
FAKE_EXPORT char* dravi_tun_probe() { return zuv::mallocCopy(R"({"can_start":false,"errors":["no tun here"]})"); }
FAKE_EXPORT int64_t dravi_tun_native_start_async(const char*) { return 7; }
FAKE_EXPORT int32_t dravi_tun_native_start_status(int64_t task) { return task == 7 ? 0 : -2; }
FAKE_EXPORT void dravi_tun_native_start_forget(int64_t) {}
#endif
// --- end desktop TUN ---
FAKE_EXPORT int32_t dravi_reload_rule_set_inline(const char* name, const char*) {
  if (std::strcmp(name, "slow") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(8));
  return 0;
}
FAKE_EXPORT int32_t dravi_reload_rule_set_file(const char*, const char*, const char*, const char*) { return 1; }
FAKE_EXPORT char* dravi_rule_set_status(const char*) { return zuv::mallocCopy(R"({"state":"ready"})"); }
FAKE_EXPORT int32_t dravi_rule_set_trim() { return 0; }
// --- scripted egress capability ---
#ifndef FAKE_SCRIPTED  // the scripted core answers as the test scripts it
FAKE_EXPORT int32_t dravi_transactional_egress_build_capability_v1() { return 1; }
#endif
// --- end scripted egress capability ---
// --- scripted core egress ---
#ifndef FAKE_SCRIPTED  // the scripted core's entry points keep a record (fake_scripted_egress.cpp)
FAKE_EXPORT char* dravi_transactional_egress_identity(const char*) { return zuv::mallocCopy(R"({"ok":true,"result":{}})"); }
FAKE_EXPORT char* dravi_transactional_egress_configure(const char*) { return zuv::mallocCopy("[]"); }
FAKE_EXPORT char* dravi_transactional_egress_arm(const char*) { return zuv::mallocCopy("not json"); }
FAKE_EXPORT char* dravi_transactional_egress_switch(const char*) { return nullptr; }
FAKE_EXPORT char* dravi_transactional_egress_ack(const char*) { return zuv::mallocCopy("{}"); }
FAKE_EXPORT char* dravi_transactional_egress_recovery() { return zuv::mallocCopy(R"({"pending":false})"); }
#endif
// --- end scripted core egress ---
#endif

#ifdef FAKE_REALITY
namespace {

std::mutex realityMutex;
std::condition_variable realityReleased;
bool realityHeld = true;
std::deque<std::string> realityRequests;  // keeps its texts in place while it grows

// The text of a top-level-looking `"key":"value"` pair; request texts are compact JSON.
std::string textAfter(const std::string& json, const std::string& key) {
  const std::string marker = "\"" + key + "\":\"";
  const auto at = json.find(marker);
  if (at == std::string::npos) return {};
  const auto from = at + marker.size();
  return json.substr(from, json.find('"', from) - from);
}

}  // namespace

FAKE_EXPORT int fake_reality_calls() {
  std::lock_guard lock(realityMutex);
  return static_cast<int>(realityRequests.size());
}
// The n-th request text received (copied out by the caller at once), or null.
FAKE_EXPORT const char* fake_reality_request(int n) {
  std::lock_guard lock(realityMutex);
  return n >= 0 && n < static_cast<int>(realityRequests.size()) ? realityRequests[n].c_str() : nullptr;
}
// Lets every held request go on, now and later.
FAKE_EXPORT void fake_reality_release() {
  std::lock_guard lock(realityMutex);
  realityHeld = false;
  realityReleased.notify_all();
}

FAKE_EXPORT int32_t dravi_api_transport_verify(const uint8_t*, size_t) { return 1; }

// The transport document fetch is never carried: it goes on over HTTPS. Otherwise the entry's
// server name scripts the answer: "hold-" first waits for fake_reality_release; then
// "unsent-connect" (not sent, connect time-out), "unsent" (not sent), "sent" (may have been sent),
// "unknown" (an error without "may_have_sent"), "status99", "null" (no reply); anything else
// answers 200 with the request's body.
FAKE_EXPORT char* dravi_api_reality_request_v2(const uint8_t* json, size_t length) {
  const std::string text(reinterpret_cast<const char*>(json), length);
  std::string script = textAfter(text, "server_name");
  if (textAfter(text, "path").find("/transport-config/") != std::string::npos) script = "unsent";
  {
    std::unique_lock lock(realityMutex);
    realityRequests.push_back(text);
    if (script.rfind("hold-", 0) == 0) {
      realityReleased.wait(lock, [] { return !realityHeld; });
      script = script.substr(5);
    }
  }
  auto startsWith = [&script](const char* prefix) { return script.rfind(prefix, 0) == 0; };
  if (startsWith("unsent-connect")) return zuv::mallocCopy(R"({"error":{"code":"connect_timeout","may_have_sent":false}})");
  if (startsWith("unsent")) return zuv::mallocCopy(R"({"error":{"code":"refused","may_have_sent":false}})");
  if (startsWith("sent")) return zuv::mallocCopy(R"({"error":{"code":"reset","may_have_sent":true}})");
  if (startsWith("unknown")) return zuv::mallocCopy(R"({"error":{"code":"reset"}})");
  if (startsWith("status99")) return zuv::mallocCopy(R"({"response":{"status":99,"headers":{},"body_base64":""}})");
  if (startsWith("null")) return nullptr;
  return zuv::mallocCopy(R"({"response":{"status":200,"headers":{"X-Fake":"yes"},"body_base64":")" +
                         textAfter(text, "body_base64") + "\"}}");
}
#endif
