#pragma once
// The "dravi_" C ABI of the stand-in core. Texts are NUL-terminated UTF-8; a returned char* is
// owned by the library and released with dravi_frs; after a failed call dravi_last_error on the
// same thread says why.
#include <stddef.h>
#include <stdint.h>

#define DRAVI_EXPORT extern "C" __attribute__((visibility("default")))

DRAVI_EXPORT int32_t dravi_setup(const char* data_dir);
DRAVI_EXPORT int32_t dravi_begin(const char* config_json);
DRAVI_EXPORT int32_t dravi_end(void);
DRAVI_EXPORT int32_t dravi_state(void);
DRAVI_EXPORT int32_t dravi_swap_outbound(const char* outbound_json);
DRAVI_EXPORT int32_t dravi_swap_outbounds(const char* request_json);
DRAVI_EXPORT int32_t dravi_set_active_outbound(const char* tag);
DRAVI_EXPORT int32_t dravi_reload_routing(const char* routing_json);
DRAVI_EXPORT int32_t dravi_reload_routing_file(const char* path);
DRAVI_EXPORT int32_t dravi_lifecycle_state(void);
DRAVI_EXPORT int64_t dravi_qu(void);
DRAVI_EXPORT int64_t dravi_qd(void);
DRAVI_EXPORT int64_t dravi_ping(const char* outbound_json, uint32_t timeout_ms);
// The latency probe: the result document as text (see latency_probe.h), blocking or as a task.
DRAVI_EXPORT char* dravi_ping_ex(const char* outbound_json, uint32_t timeout_ms);
DRAVI_EXPORT int64_t dravi_ping_ex_async(const char* outbound_json, uint32_t timeout_ms);
DRAVI_EXPORT char* dravi_ping_ex_poll(int64_t task);
DRAVI_EXPORT int32_t dravi_ping_ex_cancel(int64_t task);
DRAVI_EXPORT void dravi_ping_ex_forget(int64_t task);
DRAVI_EXPORT char* dravi_ver(void);
DRAVI_EXPORT char* dravi_last_error(void);
DRAVI_EXPORT char* dravi_qlog(void);
DRAVI_EXPORT void dravi_frs(char* text);

DRAVI_EXPORT char* dravi_capabilities(void);
DRAVI_EXPORT char* dravi_runtime_status(void);
DRAVI_EXPORT int32_t dravi_set_file_log_enabled(int32_t enabled);
// Closed flows (flow_ring.h): the newest `limit` as {"flows"}; the oldest `limit` not yet
// acknowledged as {"flows", "dropped", "pending"}; the acknowledgement of uploaded ones takes
// [{"flow_id", "record_revision"}, ...] (1 to 500) and gives the number newly acknowledged or -1.
DRAVI_EXPORT char* dravi_query_recent_flows(uint32_t limit);
DRAVI_EXPORT char* dravi_query_pending_flows(uint32_t limit);
DRAVI_EXPORT int32_t dravi_acknowledge_uploaded_flows(const char* flows_json);
// One outbound's traffic, for {"outbound_tag"}: see Engine::egressTraffic; null when there is none.
DRAVI_EXPORT char* dravi_egress_traffic(const char* request_json);
DRAVI_EXPORT int32_t dravi_set_crash_dir(const char* dir);
// Strict UDP: UDP for an outbound that cannot carry it is refused where it is dispatched. Taken by
// each start; set gives -1 while a running session keeps the other policy.
DRAVI_EXPORT int32_t dravi_set_udp_fail_loud(int32_t enabled);
DRAVI_EXPORT int32_t dravi_get_udp_fail_loud(void);
// The local traffic daemon on 127.0.0.1: start gives the bound port (-5 while one runs); the
// listening port is -1 while none runs.
DRAVI_EXPORT int32_t dravi_hubrin_start(uint16_t port);
DRAVI_EXPORT int32_t dravi_hubrin_stop(void);
DRAVI_EXPORT int32_t dravi_hubrin_listening_port(void);

DRAVI_EXPORT char* dravi_provider_v3_select_v2(const char* contract_json, int32_t mode, uint64_t now_unix_s);
DRAVI_EXPORT char* dravi_provider_v3_select_mutation_v1(const char* action, const char* mutations_json);
DRAVI_EXPORT char* dravi_provider_v3_validate_response_v1(const char* action, int32_t status, const char* body,
                                                          int32_t fallback_allowed);
DRAVI_EXPORT int32_t dravi_api_transport_verify(const uint8_t* json_utf8, size_t length);

// Desktop TUN (Linux): the engine's "tun" inbound on a device of the core's, the split routes and
// their bypass set. Start gives 0 when the device carries all traffic; the bypass update 0 when
// applied, -1 refused before anything changed, -3 failed with the previous set in force; recovery
// the number of objects an unclean exit left (0 none, negative failed).
DRAVI_EXPORT int32_t dravi_tun_native_start(const char* bypass_json);
DRAVI_EXPORT void dravi_tun_native_stop(void);
DRAVI_EXPORT int32_t dravi_update_bypass_ips(const char* bypass_json);
DRAVI_EXPORT int32_t dravi_tun_native_recover_orphans(void);
DRAVI_EXPORT char* dravi_tun_probe(void);
DRAVI_EXPORT int64_t dravi_tun_native_start_async(const char* bypass_json);
DRAVI_EXPORT int32_t dravi_tun_native_start_status(int64_t task);
DRAVI_EXPORT void dravi_tun_native_start_forget(int64_t task);
// IPv6 with the guard on and no IPv6 path through the node is dropped; taken by each start.
DRAVI_EXPORT int32_t dravi_set_tun_ipv6_leak_guard(int32_t enabled);
DRAVI_EXPORT int32_t dravi_get_tun_ipv6_leak_guard(void);
// Lane rule sets ("lane-dl", "lane-ip"): a reload queues its work and gives 0, -2 while no
// session runs, -1 refused; the status is the set's JSON text (see lane_rule_sets.h).
DRAVI_EXPORT int32_t dravi_reload_rule_set_file(const char* name, const char* path, const char* raw_sha256,
                                                const char* options_json);
DRAVI_EXPORT int32_t dravi_reload_rule_set_inline(const char* name, const char* text);
DRAVI_EXPORT char* dravi_rule_set_status(const char* name);
DRAVI_EXPORT int32_t dravi_rule_set_trim(void);
// The TUN fault generation as soon as it differs from `last`, or after `timeout_ms`.
DRAVI_EXPORT uint64_t dravi_tun_health_wait(uint64_t last, uint32_t timeout_ms);

// Policy bundles: envelopes checked against the deployment's trusted key ("bundle_trust.json" in
// the data folder), staged and activated; the status document; the kill switches matched to the
// client identity; the ownership-checked clear (0 cleared, 2 none held, 1 another switch owns the
// state, its record in the last error); the device key that seals the last-known-good set.
DRAVI_EXPORT int32_t dravi_bundle_load_many(const char* envelopes_json);
DRAVI_EXPORT int32_t dravi_bundle_activate(const char* bundle_id);
DRAVI_EXPORT char* dravi_bundle_status(void);
DRAVI_EXPORT int32_t dravi_bundle_set_kill_switch(void);
DRAVI_EXPORT int32_t dravi_bundle_clear_kill_switch(void);
DRAVI_EXPORT char* dravi_bundle_get_capability(void);
DRAVI_EXPORT int32_t dravi_bundle_set_client_identity(const char* identity_json);
DRAVI_EXPORT int32_t dravi_bundle_set_session_key(const char* key_hex);
DRAVI_EXPORT int32_t dravi_bundle_clear_remote_kill_switch(const char* switch_id, uint64_t sequence);
