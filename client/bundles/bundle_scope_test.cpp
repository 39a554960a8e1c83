#include "client/bundles/bundle_scope.h"

#include <gtest/gtest.h>

#include "client/bundles/bundle_fetcher.h"
#include "client/bundles/testing/scripted_bundle_core.h"
#include "client/foundation/platform/preferences_store.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/log_capture.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

class BundleScopeTest : public ::testing::Test {
 protected:
  BundleScopeTest() { core.advertise({"flow_persona", "kill_switch"}); }
  test::TempDir dir;
  test::ScriptedBundleCore core;
  KillSwitchTransitions transitions;
  test::FakeClock clock;
  BundleRuntime runtime{core, transitions, clock};
  PreferencesStore preferences{dir.file("prefs.json")};
  ConfirmedEnvelopeJournal journal{dir.path()};
  BundleFetcher fetcher{BundleFetcherParts{
      runtime, core,
      BundleFetchApi{[](std::string, json) -> QCoro::Task<json> { co_return json{{"envelopes", json::array()}}; }},
      preferences, journal, clock, makeRandomSource(5), "", [](std::string_view id) { return std::string(id); }}};
  test::LogCapture log;
};

// A sign-out that leaves an engaged switch behind finds it again when the same account returns.
TEST_F(BundleScopeTest, AnEngagedSwitchOutlivesASignOutOfTheSameAccount) {
  test::waitFor(startBundleRuntimeScope(runtime, fetcher, "ap", std::string("digest"), [] { return false; }));
  EXPECT_TRUE(fetcher.running());
  EXPECT_EQ(core.identities.back(), R"({"auth_account_hash":"digest","airport_id":"ap"})");
  const std::string key = *fetcher.scopeKey();
  journal.write(key, {json{{"bundle_id", "f"}, {"payload_kind", "flow_persona"}, {"sequence", 1}},
                      journalOnlyKillSwitchEnvelope("ks", 3, "global", std::nullopt)});

  endBundleRuntimeScope(runtime, fetcher);
  EXPECT_FALSE(fetcher.running());
  EXPECT_FALSE(fetcher.scopeKey());
  EXPECT_EQ(core.identities.back(), "{}");
  ASSERT_EQ(journal.read(key)->size(), 1u);

  test::waitFor(startBundleRuntimeScope(runtime, fetcher, "ap", std::string("digest"), [] { return true; }));
  EXPECT_TRUE(runtime.killSwitchHeld());
  EXPECT_FALSE(fetcher.running());  // a sign-out under way: no loop

  test::waitFor(startBundleRuntimeScope(runtime, fetcher, "", std::string("digest"), {}));
  EXPECT_EQ(log.count("[AuthGate] Bundle runtime scope unavailable: authenticated account or airport is missing"), 1u);
}

}  // namespace
}  // namespace kq
