// The readers of the device actions' answers: defaults for missing keys, a failure for a value of
// the wrong type, numbers truncated where the panel may send them as floating point.
#include "client/device/device_answers.h"

#include <gtest/gtest.h>

#include "client/foundation/errors/platform_exceptions.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

// An empty map must pass as a successful answer, since every key is optional.
TEST(DeviceAnswers, TheDeviceListTakesItsDefaults) {
  const DeviceListResult empty = readDeviceList(json::object());
  EXPECT_TRUE(empty.success);
  EXPECT_EQ(empty.maxDevices, 3);
  EXPECT_TRUE(empty.devices.empty());
  EXPECT_EQ(empty.unlimited, std::nullopt);

  // 5.0 and 1700000000.9 parse as floating point, so they take the truncating branch and not the
  // integer one.
  const DeviceListResult list = readDeviceList(json::parse(R"({"max_devices": 5.0, "current_devices": 1,
      "unlimited": true, "devices": [{"device_id": "d1", "last_active": 1700000000.9, "is_online": true},
      {"device_id": "d2", "device_name": "PC", "device_type": "windows", "client_version": "1.2.52"}]})"));
  EXPECT_EQ(list.maxDevices, 5);
  EXPECT_EQ(list.unlimited, true);
  ASSERT_EQ(list.devices.size(), 2u);
  EXPECT_EQ(list.devices[0].deviceName, "Unknown Device");
  EXPECT_EQ(list.devices[0].deviceType, "unknown");
  EXPECT_EQ(list.devices[0].lastActive, 1700000000);
  EXPECT_EQ(list.devices[0].clientVersion, std::nullopt);
  // An absent version must leave no key behind, not a null one.
  EXPECT_FALSE(list.devices[0].toMap().contains("client_version"));
  EXPECT_EQ(list.devices[1].toMap()["client_version"], "1.2.52");
  // Writing, reading and writing again must change nothing; the maps are compared because the
  // record declares no equality.
  EXPECT_EQ(DeviceRecord::fromMap(list.devices[1].toMap()).toMap(), list.devices[1].toMap());
}

// Every text is valid JSON, so the exception comes from the readers' checks and not from the
// parser.
TEST(DeviceAnswers, WrongTypesFailEachReader) {
  // The cases go from the outer map down to single entry fields; 1e300 is a number, but fails on
  // its range.
  const std::vector<std::string> lists = {
      R"([])",
      R"({"max_devices": "3"})",
      R"({"current_devices": true})",
      R"({"unlimited": 1})",
      R"({"devices": {}})",
      R"({"devices": [1]})",
      R"({"devices": [{"device_name": 7}]})",
      R"({"devices": [{"last_active": "now"}]})",
      R"({"devices": [{"is_current": "yes"}]})",
      R"({"max_devices": 1e300})",
  };
  for (const auto& text : lists) EXPECT_THROW(readDeviceList(json::parse(text)), FormatException) << text;

  // The inner empty array in "devices" fails because each entry must itself be a map.
  const std::vector<std::string> registrations = {R"({"device_id": 5})", R"({"registered_at": "x"})",
                                                  R"({"unlimited": "no"})", R"({"devices": [[]]})", R"("ok")"};
  for (const auto& text : registrations) EXPECT_THROW(checkRegistrationAnswer(json::parse(text)), FormatException) << text;
  // A fractional time passes, as whole numbers are truncated and not refused.
  EXPECT_NO_THROW(checkRegistrationAnswer(json::parse(R"({"device_id": "d", "registered_at": 1.5, "devices": []})")));

  // Unlike the fractional time above, 30.5 must fail here: the interval is accepted only as a JSON
  // integer.
  const std::vector<std::string> heartbeats = {R"({"is_valid": 1})", R"({"next_heartbeat": "300"})",
                                               R"({"next_heartbeat": 30.5})", R"(null)"};
  for (const auto& text : heartbeats) EXPECT_THROW(readHeartbeatAnswer(json::parse(text)), FormatException) << text;
}

// A panel that leaves out "is_valid" must not invalidate the device, hence true as the default.
TEST(DeviceAnswers, TheHeartbeatTakesItsDefaults) {
  const HeartbeatResult plain = readHeartbeatAnswer(json::object());
  EXPECT_TRUE(plain.valid);
  EXPECT_EQ(plain.nextInterval, 300);
  EXPECT_EQ(plain.subscriptionVersion, std::nullopt);
  const HeartbeatResult set =
      readHeartbeatAnswer(json::parse(R"({"is_valid": false, "next_heartbeat": 45, "subscription_version": 12})"));
  EXPECT_FALSE(set.valid);
  EXPECT_EQ(set.nextInterval, 45);
  EXPECT_EQ(set.subscriptionVersion, std::nullopt) << "a version that is no text is none";
}

}  // namespace
}  // namespace kq
