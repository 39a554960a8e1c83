/*
 * Lays down the order in which the native core's exports are loaded, and the log text for each
 * optional set. groups() owns one constant table, optionalGroup() looks up an entry by id, and
 * coreLoadSteps() puts required names and pointers to those entries into one sequence. Nothing
 * here resolves a symbol; that is left to whoever walks the steps. Both tables are built on first
 * use and unchanged afterwards, so the references and pointers handed out stay valid.
 */
#include "client/core/core_symbol_groups.h"

#include <stdexcept>

namespace kq {
namespace {

// Puts the log tag in front of a message by joining adjacent string literals at compile time. Keep
// the space after L: written tight against the quote, it would be the prefix of a wide string
// literal and not this macro. A message split over two source lines takes the tag on its first
// piece only.
#define L "[ZuvavOroz] "
// One entry per feature that a core may lack. Symbols share a group when the feature needs them
// together: a core with dravi_reload_routing but no dravi_reload_routing_file counts as having no
// routing_reload. A symbol that may be missing by itself gets its own group, as in
// egress_connection_session, so that its absence leaves the seven symbols of transactional_egress
// usable.
const std::vector<OptionalGroup>& groups() {
  // The bound line comes before the missing line in each entry; both are plain const char*, so
  // swapping them still compiles. An entry with nullptr only in the last place, such as
  // debug_crash, has a line for its presence and none for its absence.
  static const std::vector<OptionalGroup> all = {
      {"lifecycle", {{"dravi_lifecycle_state", true}}, L "Lifecycle state API available",
       L "Older core without dravi_lifecycle_state; retained native-stop Future remains authoritative"},
      {"ping_ex", {{"dravi_ping_ex", false}}, L "Optional structured latency probe FFI function bound",
       L "Optional structured latency probe FFI function not exported"},
      {"runtime_contract", {{"dravi_capabilities", true}, {"dravi_runtime_status", true}},
       L "Optional runtime contract FFI functions bound", L "Optional runtime contract FFI functions not exported"},
      {"recent_flows", {{"dravi_query_recent_flows", true}}, nullptr, nullptr},
      {"pending_flows", {{"dravi_query_pending_flows", true}, {"dravi_acknowledge_uploaded_flows", true}}, nullptr, nullptr},
      {"egress_traffic", {{"dravi_egress_traffic", true}}, nullptr, nullptr},
      {"tun_health_wait", {{"dravi_tun_health_wait", false}}, nullptr, nullptr},
      {"core_file_log", {{"dravi_set_file_log_enabled", true}}, L "Optional core file log FFI function bound",
       L "Optional core file log FFI function not exported"},
      {"provider_v3_selector", {{"dravi_provider_v3_select_v2", true}}, L "Optional Provider V3 contract selector bound",
       L "Provider V3 selector not exported; V3 remains disabled"},
      {"provider_v3_validator", {{"dravi_provider_v3_validate_response_v1", true}},
       L "Optional Provider V3 response validator bound", L "Provider V3 response validator not exported"},
      {"provider_v3_mutation", {{"dravi_provider_v3_select_mutation_v1", true}}, L "Provider V3 mutation selector bound",
       L "Provider V3 mutation selector not exported"},
      {"kelvora", {{"dravi_kelvora_subscribe", true}, {"dravi_kelvora_status", true}, {"dravi_kelvora_switch", true}},
       L "Optional Kelvora FFI functions bound", L "Optional Kelvora FFI functions not exported"},
      {"desktop_tun", {{"dravi_tun_native_start", true}, {"dravi_tun_native_stop", true}},
       L "Optional native desktop TUN FFI functions bound", L "Optional native desktop TUN FFI functions not exported"},
      {"bypass_update", {{"dravi_update_bypass_ips", true}},
       L "Optional dravi_update_bypass_ips bound (live bypass update available)",
       L "dravi_update_bypass_ips not exported (older core; live bypass updates defer until the next connection)"},
      {"orphan_recovery", {{"dravi_tun_native_recover_orphans", true}},
       L "Optional dravi_tun_native_recover_orphans bound (boot-time orphaned split-route recovery available)",
       L "dravi_tun_native_recover_orphans not exported (core built without native-tun, or pre-recovery build) — an "
         "orphaned takeover stays until the next successful TUN start sweeps it"},
      {"crash_dir", {{"dravi_set_crash_dir", true}}, L "Crash handler available (dravi_set_crash_dir)",
       L "Older core without crash handler (dravi_set_crash_dir absent)"},
      {"begin_file", {{"dravi_begin_file", false}}, L "File-based start available (dravi_begin_file)",
       L "Older core without dravi_begin_file — falling back to in-memory dravi_begin for start()"},
      {"routing_reload", {{"dravi_reload_routing", true}, {"dravi_reload_routing_file", false}},
       L "Routing-only hot reload APIs available", L "Older core without routing-only hot reload APIs"},
      {"debug_crash", {{"dravi_debug_panic", true}, {"dravi_debug_segfault", true}, {"dravi_debug_divzero", true}},
       L "Debug crash triggers available (dravi_debug_{panic,segfault,divzero}) — QA / internal build", nullptr},
      {"tun_async",
       {{"dravi_tun_probe", true}, {"dravi_tun_native_start_async", true}, {"dravi_tun_native_start_status", true},
        {"dravi_tun_native_start_forget", true}},
       L "Async TUN start API available (dravi_tun_probe / _async / _status / _forget) — v2.8.11+ core", nullptr},
      {"tun_fd", {{"dravi_tun_start_with_fd", false}}, L "macOS TUN fd-pass API available (dravi_tun_start_with_fd)", nullptr},
      {"tun_direct_egress", {{"dravi_tun_prepare_direct_egress", false}, {"dravi_tun_clear_direct_egress", false}},
       L "macOS TUN direct-egress preparation API available", nullptr},
      {"dns_server", {{"dravi_dns_server_start", false}, {"dravi_dns_server_stop", false}},
       L "Local DNS server API available (dravi_dns_server_start/stop)", nullptr},
      {"in_place_swap", {{"dravi_set_active_outbound", true}, {"dravi_swap_outbound", true}},
       L "In-place outbound swap available (dravi_set_active_outbound / dravi_swap_outbound) — v2.9.1+ core", nullptr},
      {"transactional_egress",
       {{"dravi_transactional_egress_build_capability_v1", true}, {"dravi_transactional_egress_identity", true},
        {"dravi_transactional_egress_configure", true}, {"dravi_transactional_egress_arm", true},
        {"dravi_transactional_egress_switch", true}, {"dravi_transactional_egress_ack", true},
        {"dravi_transactional_egress_recovery", true}},
       L "Transactional egress host-replay ABI available", nullptr},
      {"egress_connection_session", {{"dravi_transactional_egress_connection_session_v1", true}}, nullptr, nullptr},
      {"session_termination", {{"dravi_terminate_outbound_sessions", true}, {"dravi_terminate_all_sessions", false}},
       L "Session termination available (dravi_terminate_outbound_sessions / dravi_terminate_all_sessions) — v2.9.2+ core",
       nullptr},
      {"lane_batch_swap", {{"dravi_swap_outbounds", true}}, L "Lane batch swap available (dravi_swap_outbounds)",
       L "Lane batch swap unavailable: symbol not exported"},
      {"lane_rule_sets",
       {{"dravi_reload_rule_set_file", true}, {"dravi_reload_rule_set_inline", true}, {"dravi_rule_set_status", true},
        {"dravi_rule_set_trim", true}},
       L "Lane rule set ABI available (dravi_reload_rule_set_file / _inline / dravi_rule_set_status / dravi_rule_set_trim)",
       L "Lane rule set ABI unavailable: symbol not exported"},
      {"hubrin", {{"dravi_hubrin_start", true}, {"dravi_hubrin_stop", true}, {"dravi_hubrin_listening_port", true}},
       L "Embedded hubrin available (dravi_hubrin_start / _stop / _listening_port) — v2.10.1+ core", nullptr},
      {"udp_fail_loud", {{"dravi_set_udp_fail_loud", true}, {"dravi_get_udp_fail_loud", true}},
       L "UDP fail-loud runtime API available",
       L "Older core without UDP fail-loud API (dravi_set_udp_fail_loud absent — pre-v2.14.0)"},
      {"tun_ipv6_leak_guard", {{"dravi_set_tun_ipv6_leak_guard", true}, {"dravi_get_tun_ipv6_leak_guard", true}},
       L "Native TUN IPv6 leak guard API available",
       L "Older core without native TUN IPv6 leak guard API (dravi_set_tun_ipv6_leak_guard absent; the core default applies)"},
      {"bundle_runtime",
       {{"dravi_bundle_load_many", true}, {"dravi_bundle_activate", true}, {"dravi_bundle_status", true},
        {"dravi_bundle_set_kill_switch", true}, {"dravi_bundle_clear_kill_switch", true},
        {"dravi_bundle_get_capability", true}, {"dravi_bundle_set_client_identity", true}},
       L "Bundle Runtime v2.18 (+kill_switch@1) available (dravi_bundle_load_many / _activate / _status / "
         "_set_kill_switch / _clear_kill_switch / _get_capability / _set_client_identity)",
       L "Older core without complete Bundle Runtime FFI (dravi_bundle_* absent or partial — pre-v2.18 / pre-kill_switch@1)"},
      {"bundle_session_key", {{"dravi_bundle_set_session_key", true}},
       L "Bundle LKG device-key IKM available (dravi_bundle_set_session_key)",
       L "Core without dravi_bundle_set_session_key — LKG persistence disabled (device key never installed)"},
      {"bundle_remote_clear", {{"dravi_bundle_clear_remote_kill_switch", true}},
       L "Ownership-checked remote kill-switch clear available",
       L "Core without ownership-checked remote kill-switch clear; authoritative server clear remains fail-closed"},
  };
  return all;
}
#undef L

}  // namespace

// Finds a group by a linear scan. The result refers to the table itself, so callers may keep its
// address. Ids must be unique, because the first match wins and a second entry would never be
// found.
const OptionalGroup& optionalGroup(const std::string& id) {
  for (const OptionalGroup& group : groups()) {
    if (id == group.id) return group;
  }
  // An unknown id is a mistake in the calling code, not a sign of an older core, so it raises
  // instead of returning an empty group that could pass for one with nothing missing.
  throw std::out_of_range("unknown core symbol group " + id);
}

// Gives 46 steps: 11 required symbols and 35 groups, each group of the table occurring once. A
// group added to groups() alone can be looked up but is not part of this sequence, so its id must
// be added here as well.
const std::vector<LoadStep>& coreLoadSteps() {
  // The lambda runs once, on the first call, and concurrent first callers wait for it. With a
  // misspelt id, optionalGroup() throws out of the initializer, so steps stays unbuilt and the
  // next call tries again. The group table is complete before steps is, and is therefore destroyed
  // after it.
  static const std::vector<LoadStep> steps = [] {
    // Exactly one of the two fields is set in each step, which is how a reader tells the kinds
    // apart: g leaves required null and r leaves group null.
    auto g = [](const char* id) { return LoadStep{nullptr, &optionalGroup(id)}; };
    auto r = [](const char* name) { return LoadStep{name, nullptr}; };
    // Required and optional steps are interleaved, so position matters: dravi_ping_ex comes
    // straight after dravi_ping, for example. The last required symbol, dravi_frs, stands before
    // the 27 groups added below, so a walk that ends at a missing required symbol has not reached
    // any of those.
    std::vector<LoadStep> out = {r("dravi_setup"), r("dravi_begin"), r("dravi_end"), r("dravi_state"), g("lifecycle"),
                                 r("dravi_qu"), r("dravi_qd"), r("dravi_ping"), g("ping_ex"), r("dravi_ver"),
                                 r("dravi_last_error"), g("runtime_contract"), g("recent_flows"), g("pending_flows"),
                                 g("egress_traffic"), g("tun_health_wait"), g("core_file_log"), r("dravi_qlog"),
                                 r("dravi_frs")};
    // The strings serve only for the lookup; a finished step holds the address of its group, not
    // the id.
    for (const char* id : {"provider_v3_selector", "provider_v3_validator", "provider_v3_mutation", "kelvora",
                           "desktop_tun", "bypass_update", "orphan_recovery", "crash_dir", "begin_file",
                           "routing_reload", "debug_crash", "tun_async", "tun_fd", "tun_direct_egress", "dns_server",
                           "in_place_swap", "transactional_egress", "egress_connection_session", "session_termination",
                           "lane_batch_swap", "lane_rule_sets", "hubrin", "udp_fail_loud", "tun_ipv6_leak_guard",
                           "bundle_runtime", "bundle_session_key", "bundle_remote_clear"}) {
      out.push_back(g(id));
    }
    return out;
  }();
  return steps;
}

}  // namespace kq
