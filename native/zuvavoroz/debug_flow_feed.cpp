// The debug core's flow feed: close summaries given by a test join the core's flow record as if the
// engine had reported them, so that uploads of chosen shapes and sizes can be driven through the
// real query and acknowledgement calls. Linked into the debug core only.
#include "native/zuvavoroz/c_texts.h"
#include "native/zuvavoroz/dravi.h"
#include "native/zuvavoroz/flow_ring.h"

#include <string>

DRAVI_EXPORT int32_t dravi_debug_push_flows(const char* flows_json);

// A JSON array of close summaries (see FlowRing::push): the number added, or -1 with the reason in
// dravi_last_error.
DRAVI_EXPORT int32_t dravi_debug_push_flows(const char* flows_json) {
  std::string error = "push: no summaries given";
  const int added = flows_json ? zuv::FlowRing::instance().push(flows_json, error) : -1;
  zuv::threadLastError() = added < 0 ? error : std::string();
  return added;
}
