// The bundle runtime and the fetcher over older builds of the stand-in core: one without the client
// identity call (so without the bundle group, though its capabilities still name the runtime) and
// one without the ownership-checked remote clear; and over the current core reverted to its legacy
// configuration. Each keeps to its fallback: the calls answer -2 without a word in the log, the
// fetcher stays stopped, a switch the core cannot clear stays engaged whatever the panel says, and
// a reverted core says so in its status while its switches work as ever.
#include <gtest/gtest.h>

#include <fstream>

#include "client/bundles/bundle_fetcher.h"
#include "client/bundles/bundle_runtime.h"
#include "client/bundles/zuvavoroz_bundle_calls.h"
#include "client/core/zuvavoroz.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/net/bundle_trust_file.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/log_capture.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/test_panel.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr const char* kVariantDeviceKey = "8c1f2e3d4c5b6a79880f1e2d3c4b5a6978695a4b3c2d1e0f8c1f2e3d4c5b6a79";

struct Variant {
  const char* name;
  fs::path executableDir;
  bool group;        // all seven bundle functions bound
  bool remoteClear;  // the ownership-checked clear bound
  const char* bindingLine;
  const char* knobs = nullptr;  // the core's knobs file, when it has one
  bool legacyFallback = false;
};

// One core of a variant with its own data folder, the runtime and a fetcher (journal and cursors
// in the given home) whose panel says the global switch is off.
struct CoreUnderTest {
  CoreUnderTest(const Variant& variant, const std::string& transportBundle, const fs::path& home)
      : preferences(home / "prefs.json"), journal(home) {
    ZuvavOrozSetup setup;
    setup.executableDir = variant.executableDir;
    setup.log = [this](std::string_view line) { bindingLines.emplace_back(line); };
    core = std::make_unique<ZuvavOroz>(setup);
    EXPECT_TRUE(test::waitFor(core->initialize()));
    writeBundleTrustFile(data.path(), transportBundle);
    if (variant.knobs) std::ofstream(data.file("bundle_runtime_knobs.json")) << variant.knobs;
    EXPECT_EQ(core->setup(data.path().string()), 0);
    calls = std::make_unique<ZuvavOrozBundleCalls>(*core);
    runtime = std::make_unique<BundleRuntime>(*calls, transitions, clock);
    runtime->setSessionKeyProvider([]() -> QCoro::Task<std::optional<std::string>> { co_return std::string(kVariantDeviceKey); });
    BundleFetchApi api{[this](std::string, json) -> QCoro::Task<json> {
      ++fetches;
      co_return json{{"envelopes", json::array()},
                     {"kill_switch_state", {{"authoritative", true}, {"engaged", false}, {"evaluated_scopes", {"global"}}}}};
    }};
    fetcher = std::make_unique<BundleFetcher>(BundleFetcherParts{*runtime, *calls, api, preferences, journal, clock,
                                                                 makeRandomSource(3), "",
                                                                 [](std::string_view id) { return std::string(id); }});
  }
  bool bindingLogged(const std::string& line) const {
    return std::find(bindingLines.begin(), bindingLines.end(), line) != bindingLines.end();
  }

  std::vector<std::string> bindingLines;
  test::TempDir data;
  std::unique_ptr<ZuvavOroz> core;
  std::unique_ptr<ZuvavOrozBundleCalls> calls;
  KillSwitchTransitions transitions;
  test::FakeClock clock;
  std::unique_ptr<BundleRuntime> runtime;
  PreferencesStore preferences;
  ConfirmedEnvelopeJournal journal;
  std::unique_ptr<BundleFetcher> fetcher;
  int fetches = 0;
};

TEST(BundleCoreVariants, EachCoreKeepsToItsFallbackAndNoneLetsGoOfASwitchItCannotClear) {
  test::TestPanel panel;
  const json user = panel.control("/users", {{"email", "variants@example.test"}, {"password", "pw"}});
  // Each core gets a switch of its own: a library loaded twice in one process keeps the switches
  // it cleared before.
  auto signedGlobalSwitch = [&](const std::string& id) {
    return panel.control("/bundles/publish",
                         {{"user_id", user["id"]},
                          {"envelope", {{"bundle_id", id},
                                        {"payload_kind", "kill_switch"},
                                        {"payload", {{"switch_id", id}, {"scope", "global"}, {"engaged", true}}}}}});
  };

  const fs::path variants = KQ_CORE_VARIANTS_DIR;
  const Variant table[] = {
      {"current", KQ_BUILD_BIN_DIR, true, true,
       "[ZuvavOroz] Ownership-checked remote kill-switch clear available"},
      {"without the client identity call", variants / "without_client_identity", false, true,
       "[ZuvavOroz] Older core without complete Bundle Runtime FFI (dravi_bundle_* absent or partial — pre-v2.18 / "
       "pre-kill_switch@1)"},
      {"without the remote clear", variants / "without_remote_clear", true, false,
       "[ZuvavOroz] Core without ownership-checked remote kill-switch clear; authoritative server clear remains "
       "fail-closed"},
      {"reverted to the legacy configuration", KQ_BUILD_BIN_DIR, true, true,
       "[ZuvavOroz] Ownership-checked remote kill-switch clear available", R"({"legacy_fallback": true})", true},
  };
  test::TempDir keptHome;  // the journal the core without the clear leaves behind
  std::string keptSwitch;
  for (const Variant& variant : table) {
    SCOPED_TRACE(variant.name);
    const std::string switchId = "ks-global-" + std::to_string(&variant - table);
    const std::string batch = json::array({signedGlobalSwitch(switchId)}).dump();
    test::TempDir home;
    CoreUnderTest c(variant, panel.transportBundle(), variant.remoteClear ? home.path() : keptHome.path());
    EXPECT_TRUE(c.bindingLogged(variant.bindingLine));
    ASSERT_TRUE(c.core->queryCapabilities().value().contains("bundle_runtime")) << "every variant names the runtime";
    EXPECT_EQ(c.runtime->hasBundleRuntime(), variant.group);

    test::LogCapture log;
    ASSERT_TRUE(c.fetcher->setAuthScope("AIRPORT_1", "digest"));  // signed in before anything is staged
    test::waitFor(c.fetcher->restoreCursor());
    const std::int64_t missing = kBundleFunctionsMissing;
    EXPECT_EQ(test::waitFor(c.runtime->loadMany(batch)), variant.group ? 1 : missing);
    EXPECT_EQ(test::waitFor(c.runtime->activate(switchId)), variant.group ? 0 : missing);
    EXPECT_EQ(c.runtime->updateClientIdentity("AIRPORT_1", "digest", std::string(), std::string("203.0.113.7:443")),
              variant.group ? 0 : missing);
    EXPECT_EQ(c.runtime->nodeId(), "203.0.113.7:443") << "the identity is kept for a later core";
    BundleStatus status = c.runtime->refreshStatus();
    EXPECT_EQ(status.killSwitchEngaged, variant.group);
    EXPECT_EQ(status.legacyFallback, variant.legacyFallback);

    c.fetcher->start(false);
    EXPECT_EQ(c.fetcher->running(), variant.group);
    if (!variant.group) {
      EXPECT_EQ(log.count("[BundleRuntime]"), 0u) << "a core without the group is not an error";
      EXPECT_EQ(log.count("[BundleFetcher] start skipped: kernel does not advertise bundle_runtime capability (pre-v1.5 core)"),
                1u);
      EXPECT_TRUE(test::waitFor(c.fetcher->recoverForConnect())) << "nothing is held, so nothing refuses";
      continue;
    }

    test::waitFor(c.fetcher->runCycle());
    EXPECT_EQ(c.fetches, 1);
    EXPECT_EQ(c.runtime->killSwitchHeld(), !variant.remoteClear);
    EXPECT_EQ(c.runtime->refreshStatus().killSwitchEngaged, !variant.remoteClear);
    if (variant.remoteClear) {
      EXPECT_EQ(log.count("[BundleFetcher] remote kill switch cleared by signed server state"), 1u);
      EXPECT_TRUE(test::waitFor(c.fetcher->recoverForConnect()));
      EXPECT_EQ(c.runtime->currentStatus().legacyFallback, variant.legacyFallback) << "the clear keeps the reverted mode";
    } else {
      EXPECT_EQ(log.count("[BundleFetcher] authoritative remote kill-switch clear rejected: rc=-2"), 1u);
      EXPECT_FALSE(test::waitFor(c.fetcher->recoverForConnect())) << "a connect is refused";
      ASSERT_EQ(c.fetcher->confirmedEnvelopes().size(), 1u) << "the switch is journaled for the next start";
      EXPECT_EQ(c.fetcher->confirmedEnvelopes()[0]["bundle_id"], switchId);
      keptSwitch = switchId;
    }
  }

  // Downgraded to a core without the group, the journal alone holds the switch from the start.
  CoreUnderTest older(table[1], panel.transportBundle(), keptHome.path());
  ASSERT_TRUE(older.fetcher->setAuthScope("AIRPORT_1", "digest"));
  test::waitFor(older.fetcher->restoreCursor());
  EXPECT_TRUE(older.runtime->killSwitchHeld());
  EXPECT_EQ(older.runtime->currentStatus().killSwitchPolicy.value_or(KillSwitchPolicy{}).switchId, keptSwitch);
  EXPECT_TRUE(older.runtime->refreshStatus().killSwitchEngaged);
  EXPECT_FALSE(test::waitFor(older.fetcher->recoverForConnect()));
}

}  // namespace
}  // namespace kq
