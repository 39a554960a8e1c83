/*
 * Runs hand-written documents through the three functions and checks what is kept, masked, cut or
 * dropped. The report details come first, then a table of data-plane verdicts, then the merge of a
 * failure into a report map. Each block builds its own input, so one can change without the
 * others.
 */
#include "client/connection/runtime_status_document.h"

#include <gtest/gtest.h>

namespace kq {
namespace {

using json = nlohmann::ordered_json;

TEST(RuntimeStatusDocumentTest, RuntimeStatusDetailsAndTheDataPlaneVerdict) {
  std::string longText;
  // 100 times three characters is 300, which is 60 over the limit. The text is ASCII, so the byte
  // size checked below equals the UTF-16 units.
  for (int i = 0; i < 100; ++i) longText += "ab ";
  const json doc{{"shutdown_phase", "drain"},
                 {"lifecycle_pending",
                  {{"step", "close user@example.com"}, {"n", 3}, {"inner", {{"t", longText}}}, {"hosts", {"user@example.com"}}}},
                 {"tun_data_plane", {{"schema_version", 2}, {"state", "failed"}, {"error", 5}}}};
  const json details = runtimeStatusDetails(doc);
  EXPECT_EQ(details["shutdown_phase"], "drain");
  EXPECT_EQ(details["lifecycle_pending"]["n"], 3);
  // Checks that the address is gone, not what stands in its place, so the redactor's wording may
  // change.
  EXPECT_EQ(details["lifecycle_pending"]["step"].get<std::string>().find("user@example.com"), std::string::npos);
  EXPECT_EQ(details["lifecycle_pending"]["inner"]["t"].get<std::string>().size(), 240u);
  // Texts inside lists are the core's texts too: redacted as well.
  EXPECT_EQ(details["lifecycle_pending"]["hosts"][0].get<std::string>().find("user@example.com"), std::string::npos);
  EXPECT_EQ(details["tun_data_plane_state"], "failed");
  EXPECT_FALSE(details.contains("tun_data_plane_error"));  // not a text
  EXPECT_EQ(runtimeStatusDetails(std::nullopt), json::object());

  struct Case {
    json plane;
    std::optional<std::string> problem;
  };
  // The last three rows give none for different reasons: another schema, a version that is not a
  // number, and a state that is neither inactive nor failed.
  for (const Case& c : {Case{{{"schema_version", 2}, {"state", "inactive"}}, "Core has no active TUN data plane"},
                        Case{{{"schema_version", 2}, {"state", "failed"}, {"error", "  "}},
                             "Core TUN data-plane task exited unexpectedly"},
                        Case{{{"schema_version", 2}, {"state", "failed"}, {"error", " tun gone "}}, "tun gone"},
                        Case{{{"schema_version", 1}, {"state", "inactive"}}, std::nullopt},
                        Case{{{"schema_version", "2"}, {"state", "failed"}}, std::nullopt},
                        Case{{{"schema_version", 2}, {"state", "running"}}, std::nullopt}}) {
    EXPECT_EQ(tunDataPlaneProblem(json{{"tun_data_plane", c.plane}}), c.problem) << c.plane.dump();
  }

  CoreFailureDetail failure{.code = "KQ-C101", .step = "core_stop", .exitCode = 2};
  // The failure's code wins over the one classified from the message. Order counts when
  // ordered_json objects are compared: "code" keeps its place after "a" because it is overwritten
  // there, not added again.
  EXPECT_EQ(errorDetailMap(json{{"a", 1}}, failure, "anything"),
            (json{{"a", 1}, {"code", "KQ-C101"}, {"step", "core_stop"}, {"exit_code", 2}}));
}

}  // namespace
}  // namespace kq
