#pragma once
// The native core's transactional egress entry points, as the binding knows them.
//
// ZuvavOroz binds them as one optional group ("transactional_egress" in core_symbol_groups.cpp):
// the build-capability function and the six JSON entry points are bound together or not at all,
// so a core that lacks any of them is a legacy core. On top of that group:
//   ZuvavOroz::hasTransactionalEgressAbi()      loaded, the group bound, and the ABI level is 1
//   ZuvavOroz::callTransactionalJson(name, req)  one JSON entry point on a worker of its own; the
//                                                answer object; none without the ABI, for a
//                                                null answer or JSON that is not an object; a
//                                                text that is not JSON raises the parse error
//   ZuvavOroz::supportsEgressConnectionSession() the separate optional session-id function says 1
#include <cstdint>

namespace kq::egress_abi {

// int32_t (void): the transactional ABI level; only kAbiLevel is understood.
inline constexpr const char* kBuildCapability = "dravi_transactional_egress_build_capability_v1";
inline constexpr int32_t kAbiLevel = 1;

// char* (const char* request_json): one JSON text in, one JSON text out (released with dravi_frs).
inline constexpr const char* kIdentity = "dravi_transactional_egress_identity";
inline constexpr const char* kConfigure = "dravi_transactional_egress_configure";
inline constexpr const char* kArm = "dravi_transactional_egress_arm";
inline constexpr const char* kSwitch = "dravi_transactional_egress_switch";
inline constexpr const char* kAck = "dravi_transactional_egress_ack";

// char* (void): the core's current transactional state; takes no request.
inline constexpr const char* kRecovery = "dravi_transactional_egress_recovery";

// int32_t (void), optional on its own: 1 when a switch request may carry "connection_session_id".
inline constexpr const char* kConnectionSession = "dravi_transactional_egress_connection_session_v1";

using BuildCapabilityFn = int32_t (*)();
using JsonRequestFn = char* (*)(const char*);
using JsonStateFn = char* (*)();
using ConnectionSessionFn = int32_t (*)();

}  // namespace kq::egress_abi
