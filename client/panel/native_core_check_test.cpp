/*
 * Runs one table of three core variants through both functions and compares the load state, the
 * refusal detail and the boolean answer.
 */
#include "client/panel/native_core_check.h"

#include <gtest/gtest.h>

#include "client/foundation/errors/panel_exceptions.h"
#include "client/core/testing/core_variant.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

// The detail of the refusal, none when the core passes.
std::optional<std::string> refusalDetail(ZuvavOroz& core) {
  try {
    test::waitFor(ensureNativeCoreLoaded(core));
  } catch (const ProviderV3ContractIncompatibility& e) {
    EXPECT_EQ(e.reason(), "provider_v3_response_validator_unavailable");
    return e.detail().value_or("(no detail)");
  }
  return std::nullopt;
}

TEST(NativeCoreCheckTest, LoadsTheCoreOnDemandAndRefusesOneWithoutTheValidator) {
  struct Case {
    const char* variant;
    bool loaded;
    std::optional<std::string> detail;  // "load failure": the recorded one
  };
  const Case cases[] = {
      {"", true, std::nullopt},
      {"required", true, "core_validator_export_missing"},
      {"none", false, "load failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    test::CoreVariant variant(c.variant);
    // The core has to start unloaded, or the case would not show that the check itself loads it.
    ASSERT_FALSE(variant.core().loaded());
    const auto detail = refusalDetail(variant.core());
    EXPECT_EQ(variant.core().loaded(), c.loaded);
    // The recorded failure is known only at run time, so the table holds a marker that is replaced
    // here.
    if (c.detail == "load failure") {
      ASSERT_TRUE(variant.core().loadFailure());
      EXPECT_EQ(detail, loadFailureReasonText(*variant.core().loadFailure()));
    } else {
      EXPECT_EQ(detail, c.detail);
    }
    // This is a second call on the same core: "required" is loaded by now, while "none" goes
    // through initialize again.
    EXPECT_EQ(test::waitFor(canUseV3ClientScope(variant.core())), !c.detail);
  }
}

}  // namespace
}  // namespace kq
