// The exported "dravi_bundle_" entry points of the policy bundle runtime: argument checks, the
// thread's last error and the ownership of returned texts. The work lives in BundleRuntime.
// ZUV_WITHOUT_CLIENT_IDENTITY and ZUV_WITHOUT_REMOTE_CLEAR build older cores for the client's tests.
#include <string>

#include "native/zuvavoroz/bundle_runtime.h"
#include "native/zuvavoroz/c_texts.h"
#include "native/zuvavoroz/dravi.h"

namespace {

using zuv::BundleRuntime;
using zuv::threadLastError;

// Every exported call that returns a code ends here, so a success also replaces the thread's last
// error, with whatever text the runtime left. That text can be non-empty beside a good code: a
// batch with one valid and one refused envelope returns 1 together with the refusal.
int32_t answer(int32_t code, const std::string& error) {
  threadLastError() = error;
  return code;
}

// A null pointer has to stop here, since building a std::string from it is undefined. The runtime
// is not entered.
int32_t missing(const char* what) { return answer(-1, std::string(what) + ": argument missing"); }

}  // namespace

DRAVI_EXPORT int32_t dravi_bundle_load_many(const char* envelopes_json) {
  if (!envelopes_json) return missing("bundle_load_many");
  std::string error;
  int32_t code = BundleRuntime::instance().loadMany(envelopes_json, error);
  return answer(code, error);
}

DRAVI_EXPORT int32_t dravi_bundle_activate(const char* bundle_id) {
  if (!bundle_id) return missing("bundle_activate");
  std::string error;
  int32_t code = BundleRuntime::instance().activate(bundle_id, error);
  return answer(code, error);
}

// status() returns a temporary string, so the caller gets a malloc'd copy that outlives this call.
DRAVI_EXPORT char* dravi_bundle_status(void) { return zuv::mallocCopy(BundleRuntime::instance().status()); }

DRAVI_EXPORT int32_t dravi_bundle_set_kill_switch(void) {
  std::string error;
  int32_t code = BundleRuntime::instance().setLocalKillSwitch(error);
  return answer(code, error);
}

// Code 2, no local switch engaged, passes through with an empty error text.
DRAVI_EXPORT int32_t dravi_bundle_clear_kill_switch(void) { return answer(BundleRuntime::instance().clearLocalKillSwitch(), {}); }

DRAVI_EXPORT char* dravi_bundle_get_capability(void) {
  return zuv::mallocCopy(BundleRuntime::instance().capability().dump());
}

#ifndef ZUV_WITHOUT_CLIENT_IDENTITY
DRAVI_EXPORT int32_t dravi_bundle_set_client_identity(const char* identity_json) {
  if (!identity_json) return missing("bundle_set_client_identity");
  std::string error;
  int32_t code = BundleRuntime::instance().setClientIdentity(identity_json, error);
  return answer(code, error);
}
#endif

DRAVI_EXPORT int32_t dravi_bundle_set_session_key(const char* key_hex) {
  if (!key_hex) return missing("bundle_set_session_key");
  std::string error;
  int32_t code = BundleRuntime::instance().setSessionKey(key_hex, error);
  return answer(code, error);
}

#ifndef ZUV_WITHOUT_REMOTE_CLEAR
// Code 1 comes with the owner's record in the last error, so read that text before the next call
// on the same thread.
DRAVI_EXPORT int32_t dravi_bundle_clear_remote_kill_switch(const char* switch_id, uint64_t sequence) {
  if (!switch_id) return missing("bundle_clear_remote_kill_switch");
  // The runtime counts in signed 64 bits. Without this check the cast would turn UINT64_MAX into
  // -1.
  if (sequence > static_cast<uint64_t>(INT64_MAX)) return answer(-1, "remote clear: sequence out of range");
  std::string error;
  int32_t code = BundleRuntime::instance().clearRemoteKillSwitch(switch_id, static_cast<int64_t>(sequence), error);
  return answer(code, error);
}
#endif
