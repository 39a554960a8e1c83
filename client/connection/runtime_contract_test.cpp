/*
 * Feeds the check small documents and compares the captured log lines and the remembered signature
 * word for word. The fixture hands the check a log function that appends to its own vector, so a
 * test counts lines to see whether a call was logged or dropped. The version lookup needs no
 * fixture and is tested on its own.
 */
#include "client/connection/runtime_contract.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kq {
namespace {

using json = nlohmann::ordered_json;

class RuntimeContractCheckTest : public ::testing::Test {
 protected:
  std::vector<std::string> lines;
  // The log function writes to `lines`, which is declared first so that it is built before the
  // check and destroyed after it.
  RuntimeContractCheck check{[this](std::string_view line) { lines.emplace_back(line); }};
};

TEST_F(RuntimeContractCheckTest, LogsTheLineThatFitsTheContract) {
  struct Case {
    json document;
    std::string line;
  };
  // Numbers may arrive as text: "4" is read as 4 and " 1 " as 1. The third case has no contract,
  // so its minimum alone picks the line.
  const Case cases[] = {
      {{{"contract_version", 2}, {"minimum_client_contract_version", 1}, {"core_version", "1.4.0"}},
       "[MirdCore] Runtime contract is older than expected: source=desktop-capabilities contract=2 expected=3 "
       "minClient=1 core=1.4.0"},
      {{{"contract_version", 3}, {"minimum_client_contract_version", 4}, {"core_version", "2.0.0"}},
       "[MirdCore] Kernel requires client contract v4, this build only implements v3 \u2014 features may be degraded: "
       "source=desktop-capabilities contract=3 core=2.0.0"},
      {{{"minimum_client_contract_version", "4"}},
       "[MirdCore] Kernel requires client contract v4, this build only implements v3 \u2014 features may be degraded: "
       "source=desktop-capabilities contract=- core=unknown"},
      {{{"contract_version", 3}, {"minimum_client_contract_version", 3}, {"core_version", "1.9.1"}},
       "[MirdCore] Runtime contract: source=desktop-capabilities contract=3 minClient=3 core=1.9.1"},
      // A contract below 3 wins over a minimum above 3.
      {{{"contract_version", " 1 "}, {"minimum_client_contract_version", 9}, {"core_version", "null"}},
       "[MirdCore] Runtime contract is older than expected: source=desktop-capabilities contract=1 expected=3 "
       "minClient=9 core=unknown"},
      // Malformed numbers are unknown; a blank core version is "unknown".
      {{{"contract_version", "three"}, {"minimum_client_contract_version", json::array()}, {"core_version", "  "}},
       "[MirdCore] Runtime contract: source=desktop-capabilities contract=- minClient=- core=unknown"},
      {json("not a map"), "[MirdCore] Runtime contract: source=desktop-capabilities contract=- minClient=- core=unknown"},
  };
  for (const auto& c : cases) {
    lines.clear();
    // Forced because the check lives through the whole loop: the last two cases both end in
    // "-|-|unknown" under the same label, so without force the final one would log nothing.
    check.check("desktop-capabilities", c.document, true);
    // An assertion that ends the test, since lines[0] below needs an element.
    ASSERT_EQ(lines.size(), 1u) << c.document;
    EXPECT_EQ(lines[0], c.line);
  }
}

TEST_F(RuntimeContractCheckTest, LogsEachCombinationOnceUnlessForced) {
  const json status = {{"contract_version", 3}, {"minimum_client_contract_version", 3}, {"core_version", "1.0"}};
  check.check("desktop-runtime-status", status);
  check.check("desktop-runtime-status", status);
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_EQ(check.lastContractSignature(), "desktop-runtime-status|3|3|1.0");

  check.check("desktop-runtime-status", status, true);
  // The signature has not changed; force alone adds the second line.
  EXPECT_EQ(lines.size(), 2u);
  // Another source or another triple is a new combination.
  check.check("desktop-capabilities", status);
  // Differs from the call above in the minimum and the core version, while that call differed from
  // the status by its label alone: 2 + 2 = 4 lines.
  check.check("desktop-capabilities", json{{"contract_version", 3}});
  EXPECT_EQ(lines.size(), 4u);
  EXPECT_EQ(check.lastContractSignature(), "desktop-capabilities|3|-|unknown");
  // Going back to an earlier combination logs again: only the last one is remembered.
  check.check("desktop-runtime-status", status);
  EXPECT_EQ(lines.size(), 5u);
}

TEST(CoreVersionTest, PrefersTheRuntimeStatus) {
  const json status = {{"core_version", " 2.1.0 "}};
  const json caps = {{"core_version", "2.0.0"}};
  EXPECT_EQ(coreVersion(status, caps), "2.1.0");
  // The text "null" counts as no version, so the capabilities answer.
  EXPECT_EQ(coreVersion(json{{"core_version", "null"}}, caps), "2.0.0");
  EXPECT_EQ(coreVersion(std::nullopt, caps), "2.0.0");
  EXPECT_EQ(coreVersion(json::object(), json{{"core_version", ""}}), std::nullopt);
  // The lookup gives none here; the word "unknown" is put in by check() for its own line.
  EXPECT_EQ(coreVersion(std::nullopt, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace kq
