/*
 * Checks how the core's JSON answer to an egress switch becomes a typed result or a refusal. The
 * table rows go through parseOutcome, which flattens both endings into one string, so accepted
 * answers and exact refusal texts are compared in the same way. The expected operation id is a
 * second input, because an answer counts only when it echoes the id of the request. A separate
 * test ties the status values to their wire names in both directions.
 */
#include "client/system_route/egress/egress_switch_result.h"

#include <gtest/gtest.h>

#include "client/foundation/errors/platform_exceptions.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// Empty text stands for an answer that is absent altogether: it becomes nullopt and does not reach
// Json::parse. Only FormatException is turned into text, so a row with broken JSON syntax would
// fail the test through an uncaught exception.
std::string parseOutcome(const char* text, const std::string& expected = "op-1") {
  try {
    const NativeEgressSwitchResult result =
        parseEgressSwitchResponse(*text ? std::optional<Json>(Json::parse(text)) : std::nullopt, expected);
    return std::string(wireName(result.status)) + " " + result.operationId + " " + std::to_string(result.generationId);
  } catch (const FormatException& error) {
    return error.message();
  }
}

TEST(EgressSwitchResult, ParsingTheSwitchAnswer) {
  const std::string schema = "transactional egress result fields do not match schema";
  const std::string generation = "transactional egress result generation_id must be a positive JSON-safe int";
  const std::string envelope = "transactional egress response envelope does not match status schema";
  // Around the result, the other fields must fit the status: "committed" and "superseded" are
  // refused with ok false, "failed" needs an error that is a non-blank string, and
  // "committed_but_not_persisted" takes an error but not together with ok false. The generation
  // rows sit on the edges: 0 is refused, 9007199254740991 (2^53 - 1) passes and one more is
  // refused. 3.0 is refused as well, since JSON parsing stores it as a float.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {R"({"result":{"status":"committed","operation_id":"op-1","generation_id":3}})", "committed op-1 3"},
      {R"({"ok":true,"result":{"status":"superseded","operation_id":"op-1","generation_id":9007199254740991}})",
       "superseded op-1 9007199254740991"},
      {R"({"ok":false,"error":"refused","result":{"status":"failed","operation_id":"op-1","generation_id":1}})",
       "failed op-1 1"},
      {R"({"error":"disk full","result":{"status":"committed_but_not_persisted","operation_id":"op-1","generation_id":2}})",
       "committed_but_not_persisted op-1 2"},
      {R"({"ok":false,"error":"tun gone","result":{"status":"data_plane_unavailable","operation_id":"op-1","generation_id":2}})",
       "data_plane_unavailable op-1 2"},
      {"", "transactional egress result must be an object"},
      {"[]", "transactional egress result must be an object"},
      {R"({"ok":true})", "transactional egress response is missing result object"},
      {R"({"result":"committed"})", "transactional egress response is missing result object"},
      {R"({"result":{"status":"committed","operation_id":"op-1","generation_id":3,"config_fingerprint":"x"}})", schema},
      {R"({"result":{"status":"committed","operation_id":"op-1"}})", schema},
      {R"({"result":{"status":"committed","operation_id":"op-2","generation_id":3}})",
       "transactional egress result operation_id mismatch"},
      {R"({"result":{"status":"committed","operation_id":7,"generation_id":3}})",
       "transactional egress result operation_id mismatch"},
      {R"({"result":{"status":"committed","operation_id":"op-1","generation_id":0}})", generation},
      {R"({"result":{"status":"committed","operation_id":"op-1","generation_id":-1}})", generation},
      {R"({"result":{"status":"committed","operation_id":"op-1","generation_id":"5"}})", generation},
      {R"({"result":{"status":"committed","operation_id":"op-1","generation_id":9007199254740992}})", generation},
      {R"({"result":{"status":"committed","operation_id":"op-1","generation_id":3.0}})", generation},
      {R"({"result":{"status":"done","operation_id":"op-1","generation_id":3}})",
       "transactional egress result has unknown status"},
      {R"({"result":{"status":"Committed","operation_id":"op-1","generation_id":3}})",
       "transactional egress result has unknown status"},
      {R"({"result":{"status":"failed","operation_id":"op-1","generation_id":3}})", envelope},
      {R"({"error":"  ","result":{"status":"failed","operation_id":"op-1","generation_id":3}})", envelope},
      {R"({"error":5,"result":{"status":"data_plane_unavailable","operation_id":"op-1","generation_id":3}})", envelope},
      {R"({"ok":false,"result":{"status":"committed","operation_id":"op-1","generation_id":3}})", envelope},
      {R"({"ok":false,"result":{"status":"superseded","operation_id":"op-1","generation_id":3}})", envelope},
      {R"({"ok":false,"error":"e","result":{"status":"committed_but_not_persisted","operation_id":"op-1","generation_id":3}})",
       envelope},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    // The expected id is left at its default "op-1", which is why the row carrying "op-2" ends in
    // the mismatch text.
    EXPECT_EQ(parseOutcome(text), expected);
  }
  // An empty operation id never matches, not even an empty expectation.
  EXPECT_EQ(parseOutcome(R"({"result":{"status":"committed","operation_id":"","generation_id":3}})", ""),
            "transactional egress result operation_id mismatch");
}

// The list is written out by hand, so a status added to the enum is covered only once it is added
// here too.
TEST(EgressSwitchResult, StatusWireNamesRoundTrip) {
  for (EgressSwitchStatus status : {EgressSwitchStatus::committed, EgressSwitchStatus::failed, EgressSwitchStatus::superseded,
                                    EgressSwitchStatus::committedButNotPersisted, EgressSwitchStatus::dataPlaneUnavailable}) {
    EXPECT_EQ(egressSwitchStatusFromWire(wireName(status)), status);
  }
  // The enumerator's own spelling is not a wire name; the wire form is
  // "committed_but_not_persisted". An unknown name gives nullopt here, and the parser turns that
  // case into its own refusal text.
  EXPECT_EQ(egressSwitchStatusFromWire("committedButNotPersisted"), std::nullopt);
}

}  // namespace
}  // namespace kq
