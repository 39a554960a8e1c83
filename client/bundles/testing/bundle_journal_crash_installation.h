#pragma once
// One installation of the bundle journal crash test, over a folder that outlives it: the
// preferences file and the confirmed journal there, a scripted core that offers clearing offline,
// and the panel's feed. The child runs the scenario in one; the restart reads what it left in a
// fresh one.
#include <filesystem>
#include <string>

#include "client/bundles/bundle_fetcher.h"
#include "client/bundles/testing/bundle_feed.h"
#include "client/bundles/testing/scripted_bundle_core.h"
#include "client/foundation/platform/preferences_store.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

namespace kq::test {

inline constexpr const char* kCrashAirport = "ap";
inline constexpr const char* kCrashAccountDigest = "digest";

struct BundleJournalCrashInstallation {
  explicit BundleJournalCrashInstallation(const std::filesystem::path& folder)
      : preferencesFile(folder / "prefs.json"),
        journalFile(ConfirmedEnvelopeJournal(folder).file(bundleScopeKey(kCrashAirport, kCrashAccountDigest))),
        preferences(preferencesFile),
        journal(folder) {
    core.advertise({"flow_persona", "scenario_policy", "kill_switch"});
    core.capabilityDocument->at("bundle_runtime")["offline_remote_clear"] = true;
    core.statusDocument = nlohmann::ordered_json{{"running", false}};
    runtime.setSessionKeyProvider([]() -> QCoro::Task<std::optional<std::string>> { co_return std::string("00"); });
  }

  // Binds the account's scope, restores what the last run left and starts without a cycle.
  void signIn() {
    fetcher.setAuthScope(kCrashAirport, kCrashAccountDigest);
    test::waitFor(fetcher.restoreCursor());
    fetcher.start(false);
  }

  std::filesystem::path preferencesFile;
  std::filesystem::path journalFile;
  ScriptedBundleCore core;
  KillSwitchTransitions transitions;
  FakeClock clock;
  BundleRuntime runtime{core, transitions, clock};
  BundleFeed feed;
  PreferencesStore preferences;
  ConfirmedEnvelopeJournal journal;
  BundleFetcher fetcher{BundleFetcherParts{runtime, core, feed.api(), preferences, journal, clock, makeRandomSource(5),
                                           "", [](std::string_view id) { return std::string(id); }}};
};

}  // namespace kq::test
