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
  int fetches = 0;
  BundleFetcher fetcher{BundleFetcherParts{
      runtime, core,
      BundleFetchApi{[this](std::string, json) -> QCoro::Task<json> {
        ++fetches;
        co_return json{{"envelopes", json::array()}};
      }},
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

// The account's journal is read in the sign-in's own turn, so a connect right after it finds the
// engaged switch although the runtime was released at the previous sign-out and nothing was fetched:
// with the device key not yet in the core (no replay) and with it (replay, then the panel's word).
TEST_F(BundleScopeTest, AConnectRightAfterSignInStaysStoppedByTheJournaledSwitch) {
  const std::string key = bundleScopeKey("ap", "digest");
  journal.write(key, {json{{"bundle_id", "ks"},
                           {"payload_kind", kKillSwitchKind},
                           {"sequence", 4},
                           {"payload", {{"switch_id", "ks"}, {"scope", "global"}, {"engaged", true}}}}});
  struct Case {
    const char* name;
    std::optional<std::string> deviceKey;
    int fetchesBeforeAnswer;
  } cases[] = {{"device key not installed", std::nullopt, 0}, {"device key installed", std::string("00"), 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    endBundleRuntimeScope(runtime, fetcher);
    ASSERT_FALSE(runtime.killSwitchHeld());
    runtime.setSessionKeyProvider([k = c.deviceKey]() -> QCoro::Task<std::optional<std::string>> { co_return k; });
    fetches = 0;

    QCoro::Task<void> signIn = startBundleRuntimeScope(runtime, fetcher, "ap", std::string("digest"), [] { return false; });
    EXPECT_TRUE(signIn.isReady());
    EXPECT_FALSE(test::waitFor(fetcher.recoverForConnect()));
    EXPECT_EQ(fetches, c.fetchesBeforeAnswer);
    EXPECT_TRUE(runtime.killSwitchHeld());
    test::waitFor(std::move(signIn));
  }
  EXPECT_TRUE(core.loads.empty());  // the held switch is not staged again
  ASSERT_EQ(journal.read(key)->size(), 1u);
}

}  // namespace
}  // namespace kq
