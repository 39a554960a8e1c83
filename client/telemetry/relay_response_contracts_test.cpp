/*
 * Runs the predicates from the contract table against answers built in memory, with no panel
 * involved. The telemetry test starts from one accepted answer and alters it case by case; the
 * upload test puts the same answers to both upload operations.
 */
#include "client/telemetry/relay_response_contracts.h"

#include <gtest/gtest.h>

namespace kq {
namespace {

using json = nlohmann::ordered_json;

// An accepted baseline: rejected is 1, so permanently_rejected has to be true. Changing either one
// alone can make the answer invalid.
json preauth() {
  return json{{"accepted", 3},     {"rejected", 1},   {"acknowledged", true},     {"retryable", false},
              {"permanently_rejected", true}, {"deduped", false}, {"disposition", "permanently_rejected"}};
}

TEST(RelayResponseContracts, PreauthTelemetryTable) {
  const auto& accepts = relayResponseContracts().at("client.telemetry.preauth");
  EXPECT_TRUE(accepts(preauth()));
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    bool ok;
  };
  // Each row breaks or moves one rule, so a failure points at that rule. The first row sets two
  // members because rejected 0 is accepted only with the flag false.
  const Case cases[] = {
      {"no rejections, not permanent", [](json& d) { d["rejected"] = 0; d["permanently_rejected"] = false; }, true},
      {"permanent flag disagrees", [](json& d) { d["permanently_rejected"] = false; }, false},
      {"accepted at the bound", [](json& d) { d["accepted"] = 200000; }, true},
      {"accepted over the bound", [](json& d) { d["accepted"] = 200001; }, false},
      {"accepted negative", [](json& d) { d["accepted"] = -1; }, false},
      {"accepted a float", [](json& d) { d["accepted"] = 1.5; }, false},
      {"not acknowledged", [](json& d) { d["acknowledged"] = false; }, false},
      {"retryable", [](json& d) { d["retryable"] = true; }, false},
      {"deduped not boolean", [](json& d) { d["deduped"] = 0; }, false},
      {"unknown disposition", [](json& d) { d["disposition"] = "later"; }, false},
      {"member missing", [](json& d) { d.erase("deduped"); }, false},
      {"ch_inserted in range", [](json& d) { d["ch_inserted"] = 7; }, true},
      {"ch_inserted a text", [](json& d) { d["ch_inserted"] = "7"; }, false},
  };
  for (const auto& c : cases) {
    // A fresh baseline per row keeps one row's change from leaking into the next.
    json d = preauth();
    c.change(d);
    EXPECT_EQ(accepts(d), c.ok) << c.name;
  }
  // A value that is not an object is refused before any member is looked up.
  EXPECT_FALSE(accepts(json::array()));
}

TEST(RelayResponseContracts, DiagUploadDecisions) {
  for (const char* op : {"client.diag.upload", "client.diag.upload_preauth"}) {
    const auto& accepts = relayResponseContracts().at(op);
    EXPECT_TRUE(accepts(json{{"decision", "resend"}})) << op;
    EXPECT_FALSE(accepts(json{{"decision", "maybe"}})) << op;
    // A number must give false, not throw, which holds because the type is tested before the text
    // is read.
    EXPECT_FALSE(accepts(json{{"decision", 1}})) << op;
    EXPECT_FALSE(accepts(json::object())) << op;
  }
}

}  // namespace
}  // namespace kq
