/*
 * Holds the streaming status parser to the plain one: each text is read once by
 * parseBundleStatusText and once by decoding it whole and calling parseBundleStatus. Both results
 * are folded into one comparable value, and the log lines each reading added are compared too, so
 * a row dropped on one path must be dropped on the other.
 */
#include "client/bundles/bundle_status.h"

#include <gtest/gtest.h>

#include <variant>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/values/value_readers.h"
#include "tools/test_support/log_capture.h"

namespace kq {
namespace {

// What a reading gave: a status, none (no map), or a refusal.
using Reading = std::variant<BundleStatus, std::monostate, std::string>;

// Refusals collapse into one fixed text, so the two paths need not word their errors alike. An
// exception of another type is not caught here and fails the test.
template <typename Read>
Reading reading(Read read) {
  try {
    std::optional<BundleStatus> status = read();
    if (!status) return std::monostate{};
    return *status;
  } catch (const FormatException&) {
    return std::string("refused");
  }
}

TEST(BundleStatusText, TheTextReadsAsItsDecodedDocumentDoes) {
  // The rows are read as the text streams by; every shape the document's reading meets must come
  // out the same: broken rows, lists that are no lists, repeated keys, and refusals.
  const std::string texts[] = {
      R"({"running":true,"active_bundle_id":"b","lkg_loaded":true,"lkg_age_seconds":9.5,"kill_switch_engaged":true,)"
      R"("kill_switch_policy":{"switch_id":"ks","sequence":3,"scope":"global"},"last_activation_timestamp":7,)"
      R"("protocol_templates":[{"template_id":"t1","schema_version":1,"required_capabilities":["a",2,"b"]},)"
      R"({"template_id":"t2","sequence":4}],)"
      R"("packet_templates":[{"template_id":"p1","applies_to":["x"],"record_size_mode":"m","padding_mode":"n"}],)"
      R"("flow_personas":[7,{"persona_id":"f1","priority":2},{"persona_id":9},{"persona_id":"f2"},[],null],)"
      R"("scenario_policies":[{"policy_id":"s1","candidate_count":3,"fallback_kind":"direct"},{"policy_id":"s2"}]})",
      R"({"packet_templates":{"template_id":"t"},"flow_personas":"none","scenario_policies":[]})",
      R"({"flow_personas":[{"persona_id":"first"}],"flow_personas":[{"persona_id":"second"}]})",
      R"({"flow_personas":[{"persona_id":"list"}],"flow_personas":3})",
      R"({"flow_personas":3,"flow_personas":[{"persona_id":"list"}]})",
      R"({"flow_personas":[{"persona_id":"p"}],"running":"yes"})",
      R"({"flow_personas":[{"persona_id":"p","applies_to_outbound_tags":["t\u00e9",1]},{"persona_id":"q"}]})",
      R"({"nested":{"flow_personas":[{"persona_id":"deep"}]}})",
      R"([{"flow_personas":[]}])",
      R"("text")",
      R"({"flow_personas":[{"persona_id":"p"},]})",
      R"({"flow_personas":[{"persona_id":"p"}])",
      "",
  };
  const char* logged[] = {"phase-C row parse failed", "phase-C sub-array has non-list type"};
  test::LogCapture log;
  for (const std::string& text : texts) {
    auto counts = [&] {
      return std::pair(log.count(logged[0]), log.count(logged[1]));
    };
    // The capture counts over the whole loop, so each reading is judged by the difference between
    // two snapshots: before to between for the streamed one, between to after for the document.
    const auto before = counts();
    const Reading streamed = reading([&] { return parseBundleStatusText(text); });
    const auto between = counts();
    const Reading document = reading([&]() -> std::optional<BundleStatus> {
      const nlohmann::ordered_json decoded = decodeJson(text);
      // parseBundleStatus throws on a document that is no object, while the text reader returns
      // none. Without this check a bare string or a top-level array would compare as refused
      // against none.
      if (!decoded.is_object()) return std::nullopt;
      return parseBundleStatus(decoded);
    });
    const auto after = counts();
    EXPECT_EQ(streamed, document) << text;
    // Log counts are compared only for texts that give a status. The streamed path handles rows
    // before a later syntax error or wrong scalar shows, while the document path refuses before it
    // reaches its rows, so the two may log differently on a refusal.
    if (std::holds_alternative<BundleStatus>(document)) {
      EXPECT_EQ(between.first - before.first, after.first - between.first) << text;
      EXPECT_EQ(between.second - before.second, after.second - between.second) << text;
    }
  }
}

}  // namespace
}  // namespace kq
