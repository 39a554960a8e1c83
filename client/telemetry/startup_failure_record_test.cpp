// The start-up failure record on the diagnostic error trail: its context by issue class or UI
// deadline, the failure's code and category, and the request id only when one is attached.
#include "client/telemetry/startup_failure_record.h"

#include <gtest/gtest.h>

#include "client/foundation/classify/error_trail.h"
#include "client/foundation/classify/request_ids.h"
#include "client/foundation/errors/platform_exceptions.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

struct Trail : DiagTrail {
  void persist(const json&) override {}
};

TEST(StartupFailureRecord, AVisibleErrorUnderTheStartupContext) {
  const std::exception_ptr network = std::make_exception_ptr(SocketException("Connection refused"));
  attachRequestIdToError(network, {"0123456789abcdef", RidOrigin::sent});
  const std::exception_ptr locked = std::make_exception_ptr(StateError("device identity unavailable"));
  const struct {
    std::exception_ptr error;
    const char* issueClass;
    bool uiTimedOut;
    json expected;
  } cases[] = {
      {network, "network", false,
       {{"code", "KQ-C904"}, {"kind", "socket"}, {"context", "startup-network"}, {"op_id", "0123456789"},
        {"rid", "0123456789abcdef"}, {"rid_origin", "sent"}, {"visible", true}}},
      {locked, "locked", true,
       {{"code", "KQ-C000"}, {"kind", "state_error"}, {"context", "startup-timeout"}, {"visible", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.issueClass);
    Trail trail;
    recordStartupFailure(trail, c.error, c.issueClass, c.uiTimedOut);
    ASSERT_EQ(trail.errorRecords().size(), 1u);
    json record = trail.errorRecords()[0];
    record.erase("k");
    record.erase("t");
    EXPECT_EQ(record, c.expected);
  }
}

}  // namespace
}  // namespace kq
