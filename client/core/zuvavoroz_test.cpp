// The binding against scripted core libraries built from one source with different export sets.
#include "client/core/zuvavoroz.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QtCore/QTimer>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>

#include "client/core/core_caps.h"
#include "client/core/core_load_failure.h"
#include "client/foundation/async/shared_task.h"
#include "client/foundation/async/worker.h"
#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// The variants differ by folder and share the file name the binding searches for, so a copy can be
// dropped unchanged into any candidate folder.
fs::path fakeCore(const std::string& variant) { return fs::path(KQ_FAKE_CORES_DIR) / variant / kCoreLibraryFileName; }

// An executable folder with the chosen fake core in one of the candidate folders.
class Binding {
 public:
  // An empty variant leaves the folder without a library, which is how the tests get the "not
  // found" outcome. Copying the file also leaves the shared original untouched when a test changes
  // permissions.
  explicit Binding(const std::string& variant, const fs::path& under = "data/dravi-rt") {
    if (!variant.empty()) {
      fs::create_directories(dir_.path() / under);
      fs::copy_file(fakeCore(variant), dir_.path() / under / kCoreLibraryFileName);
    }
    setup.executableDir = dir_.path();
    // The callback captures this, so a Binding must stay where it was built. Each view is turned
    // into an owned string, because the text behind it need not outlive the call.
    setup.log = [this](std::string_view line) { lines.emplace_back(line); };
  }

  // The setup is handed over at this moment, so a gate, pin or clock has to be put into it before
  // make() or loaded() is called. A second call would destroy the binding returned earlier.
  ZuvavOroz& make() {
    binding_ = std::make_unique<ZuvavOroz>(setup);
    return *binding_;
  }
  ZuvavOroz& loaded(const std::string& = {}) {
    ZuvavOroz& core = make();
    // A failed load is recorded but does not stop the test, since this helper has to return a
    // reference. Later expectations then fail as well, and this first message is the one to read.
    EXPECT_TRUE(test::waitFor(core.initialize()));
    return core;
  }
  bool logged(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
  bool loggedPrefix(const std::string& prefix) const {
    // rfind with start 0 can match only at position 0, which makes it a prefix test that does not
    // search the rest of the line.
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }
  int count(const std::string& prefix) const {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
  }
  // A test hook of the fake, from the very module the binding loaded.
  template <typename F>
  F hook(const char* name) {
    // RTLD_NOLOAD gives a handle only for a module that is already in the process. The hook
    // therefore reads the counters of the core under test and not those of a fresh copy.
    // libraryPath() must be set, so a load has to have succeeded first.
    void* handle = dlopen(binding_->libraryPath()->c_str(), RTLD_NOW | RTLD_NOLOAD);
    return reinterpret_cast<F>(dlsym(handle, name));
  }
  fs::path dir() const { return dir_.path(); }

  ZuvavOrozSetup setup;
  std::vector<std::string> lines;

 private:
  test::TempDir dir_;
  // Declared last and so destroyed first: the recorded lines and the temporary folder outlive the
  // binding that logs into one and loaded its library from the other.
  std::unique_ptr<ZuvavOroz> binding_;
};

// Runs one load per export set and compares result, stored failure and log. The listed lines must
// appear, but others may appear beside them, so a new log line does not break the table.
TEST(ZuvavOrozLoad, OutcomesOfTheLoadSequence) {
  struct Case {
    std::string variant;
    bool loaded;
    // Empty for a load that succeeds, which also asserts that no failure is stored in that case.
    std::optional<std::string> reason;
    std::vector<std::string> lines;
  };
  std::vector<Case> cases = {
      {"all", true, std::nullopt,
       {"[ZuvavOroz] Searching for libzuvavoroz.so in 4 paths", "[ZuvavOroz] Found library at: data/dravi-rt/libzuvavoroz.so",
        "[ZuvavOroz] Loading library: data/dravi-rt/libzuvavoroz.so",
        "[ZuvavOroz] All required functions bound successfully (library=data/dravi-rt/libzuvavoroz.so "
        "provider_v3_response_validator=true)"}},
      {"required", true, std::nullopt,
       {"[ZuvavOroz] Optional runtime contract FFI functions not exported",
        "[ZuvavOroz] Provider V3 capability (library=data/dravi-rt/libzuvavoroz.so response_validator_exported=false "
        "selector_exported=false mutation_selector_exported=false)"}},
      {"noqlog", false, "core_required_symbol_missing:dravi_qlog",
       {"[ZuvavOroz] Library load failed (reason=core_required_symbol_missing:dravi_qlog)"}},
      {"", false, "core_library_missing",
       {"[ZuvavOroz] Library not found in any search path", "[ZuvavOroz] Library load failed (reason=core_library_missing)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    Binding b(c.variant);
    ZuvavOroz& core = b.make();
    EXPECT_EQ(test::waitFor(core.initialize()), c.loaded);
    EXPECT_EQ(core.loaded(), c.loaded);
    EXPECT_EQ(core.loadFailure() ? std::optional(loadFailureReasonText(*core.loadFailure())) : std::nullopt, c.reason);
    for (const std::string& line : c.lines) EXPECT_TRUE(b.logged(line)) << line;
    EXPECT_TRUE(b.loggedPrefix("[ZuvavOroz] Library initialization completed (loaded=" + std::string(c.loaded ? "true" : "false")));
    // After a failed load nothing of the library may remain visible. hasSlot() still answers, with
    // false, while an operation such as coreVersion() throws.
    if (!c.loaded) {
      EXPECT_FALSE(core.libraryPath());
      EXPECT_FALSE(core.hasSlot("dravi_frs"));
      EXPECT_THROW(core.coreVersion(), StateError);
    }
  }
}

TEST(ZuvavOrozLoad, FirstCandidateWinsAndAFailedLoadIsRetried) {
  Binding b("all");
  // A second library is placed next to the executable, in a later candidate folder. Different
  // export sets are used, but the check is on the path that was chosen.
  fs::copy_file(fakeCore("required"), b.dir() / kCoreLibraryFileName);
  ZuvavOroz& core = b.loaded();
  EXPECT_EQ(*core.libraryPath(), b.dir() / "data/dravi-rt" / kCoreLibraryFileName);

  // A failure must not be remembered: the same object is asked again after a library has appeared,
  // this time in another candidate folder.
  Binding missing("");
  ZuvavOroz& retry = missing.make();
  EXPECT_FALSE(test::waitFor(retry.initialize()));
  fs::create_directories(missing.dir() / "data/plomtar_assets/assets/bin/linux");
  fs::copy_file(fakeCore("all"), missing.dir() / "data/plomtar_assets/assets/bin/linux" / kCoreLibraryFileName);
  EXPECT_TRUE(test::waitFor(retry.initialize()));
  EXPECT_FALSE(retry.loadFailure());
  // Two searches show that the second initialize() really looked again, and did not return a
  // stored result.
  EXPECT_EQ(missing.count("[ZuvavOroz] Searching for"), 2);
}

TEST(ZuvavOrozLoad, RefusesAFileOthersCanWrite) {
  Binding b("all");
  // Adds the group-write bit and leaves the others alone. That alone has to make the binding
  // refuse the file, although it is the same library that loads in the other tests.
  fs::permissions(b.dir() / "data/dravi-rt" / kCoreLibraryFileName, fs::perms::group_write, fs::perm_options::add);
  ZuvavOroz& core = b.make();
  EXPECT_FALSE(test::waitFor(core.initialize()));
  // The reason has no os_error part, because the refusal comes from the binding's own check and
  // its text carries no system error number.
  EXPECT_EQ(loadFailureReasonText(*core.loadFailure()), "core_library_open_failed");
  EXPECT_TRUE(b.loggedPrefix("[ZuvavOroz] Failed to load library: StateError: refusing to open libzuvavoroz.so: writable"));
}

// A gate whose verdict the test hands over, so two loads overlap. It blocks on its worker until then.
class HeldGate : public CoreSignatureGate {
 public:
  // Runs on the worker. The pin is stored before the atomic counter is raised, so a test that has
  // seen calls reach 1 can read seenPin without a race. Swapping the two lines would break that.
  DraviSignatureCheckResult check(const std::filesystem::path&, const std::string& pin) override {
    seenPin = pin;
    ++calls;
    // Blocks until the test sets the verdict. A promise hands out its future only once, so a
    // second check on the same gate would throw; the test counts on one check for both callers.
    return DraviSignatureCheckResult::of(verdict.get_future().get());
  }
  std::promise<DraviSignatureVerdict> verdict;
  std::atomic<int> calls = 0;
  std::string seenPin;
};

TEST(ZuvavOrozLoad, ConcurrentCallersJoinOneLoadBehindTheEnforcingGate) {
  for (bool verified : {true, false}) {
    SCOPED_TRACE(verified);
    Binding b("all");
    auto gate = std::make_shared<HeldGate>();
    b.setup.signatureGate = gate;
    // Blanks and lower case are given on purpose, so that the comparison with "ABCD" below proves
    // the normalisation.
    b.setup.pinnedSignerThumbprint = " abcd ";
    ZuvavOroz& core = b.make();
    // Both loads are begun before a verdict exists. The second call therefore meets a load in
    // progress and has to join it.
    SharedTask<bool> first(core.initialize());
    SharedTask<bool> second(core.initialize());
    // An assertion, not an expectation: seenPin may be read only after the gate has been entered.
    ASSERT_TRUE(test::waitUntil([&] { return gate->calls.load() == 1; }));
    // Gives pending events a chance to run, so that a load that did not wait for the gate would
    // show up as done in the next line.
    test::drainEvents();
    EXPECT_FALSE(first.isDone());
    EXPECT_EQ(gate->seenPin, "ABCD");  // trimmed and upper-cased before the check
    gate->verdict.set_value(verified ? DraviSignatureVerdict::ok() : DraviSignatureVerdict::rejected("thumbprint_mismatch"));
    EXPECT_EQ(test::waitFor(first.get()), verified);
    EXPECT_EQ(test::waitFor(second.get()), verified);
    // Both callers got the verdict, yet there was one gate call, one search and one "joined" line.
    // A second independent load would raise the first two counts.
    EXPECT_EQ(gate->calls.load(), 1);
    EXPECT_EQ(b.count("[ZuvavOroz] initialize() joined in-flight library load"), 1);
    EXPECT_EQ(b.count("[ZuvavOroz] Searching for"), 1);
    EXPECT_TRUE(b.logged("[ZuvavOroz] DLL signature pin " + std::string(verified ? "OK" : "FAILED") +
                         " (wvt=none signer=none signers=none secondary=none expected=ABCD reason=" +
                         (verified ? "ok" : "core_signature_rejected:thumbprint_mismatch") +
                         " path=data/dravi-rt/libzuvavoroz.so)"));
    EXPECT_TRUE(b.loggedPrefix("[ZuvavOroz] DLL signature gate completed (verified=" + std::string(verified ? "true reason=ok" : "false reason=core_signature_rejected:thumbprint_mismatch")));
    // A rejected signature must leave the library unloaded, with the verdict's own reason kept as
    // the load failure.
    if (!verified) {
      EXPECT_TRUE(b.logged("[ZuvavOroz] refusing to load unsigned or unverifiable DLL (path=data/dravi-rt/libzuvavoroz.so)"));
      EXPECT_EQ(loadFailureReasonText(*core.loadFailure()), "core_signature_rejected:thumbprint_mismatch");
    }
  }
}

// Optional symbols are bound in groups. The full core shows which slots appear, and the partial
// one shows that a group is dropped while unrelated groups stay bound.
TEST(ZuvavOrozGroups, SlotsAndLinesFollowSymbolPresence) {
  Binding all("all");
  ZuvavOroz& full = all.loaded();
  for (const char* symbol : {"dravi_lifecycle_state", "dravi_capabilities", "dravi_query_recent_flows",
                             "dravi_bundle_set_client_identity", "dravi_reload_routing", "dravi_set_active_outbound",
                             "dravi_swap_outbound", "dravi_terminate_outbound_sessions", "dravi_hubrin_start"}) {
    EXPECT_TRUE(full.hasSlot(symbol)) << symbol;
  }
  EXPECT_FALSE(full.hasSlot("dravi_reload_routing_file"));  // probe only
  EXPECT_FALSE(full.hasSlot("dravi_kelvora_subscribe"));
  for (const char* line :
       {"[ZuvavOroz] Optional Kelvora FFI functions not exported", "[ZuvavOroz] Routing-only hot reload APIs available",
        "[ZuvavOroz] In-place outbound swap self-test passed: set_active_outbound on unloaded tag returned -1 with expected "
        "error text",
        "[ZuvavOroz] Session termination self-test passed: terminate_outbound_sessions on sentinel tag returned -1",
        "[ZuvavOroz] Embedded hubrin self-test passed: listening_port=-1 pre-start (not running)",
        "[ZuvavOroz] Embedded hubrin: capabilities-JSON: embedded_supported=true running=false listening_port=null"}) {
    EXPECT_TRUE(all.logged(line)) << line;
  }

  // Groups fail in different ways here: the bundle group is logged as absent or partial, and the
  // outbound swap group is unbound after its self-test fails.
  Binding partial("partial");
  ZuvavOroz& core = partial.loaded();
  for (const char* symbol : {"dravi_bundle_load_many", "dravi_bundle_status", "dravi_reload_routing",
                             "dravi_terminate_outbound_sessions", "dravi_set_active_outbound", "dravi_swap_outbound",
                             "dravi_query_recent_flows"}) {
    EXPECT_FALSE(core.hasSlot(symbol)) << symbol;
  }
  // These slots survive the failures above. dravi_hubrin_start is among them although its
  // self-test reports an unexpected value 0, so that result is only logged.
  for (const char* symbol : {"dravi_capabilities", "dravi_runtime_status", "dravi_query_pending_flows", "dravi_hubrin_start"}) {
    EXPECT_TRUE(core.hasSlot(symbol)) << symbol;
  }
  EXPECT_TRUE(partial.logged("[ZuvavOroz] Older core without complete Bundle Runtime FFI (dravi_bundle_* absent or partial — "
                             "pre-v2.18 / pre-kill_switch@1)"));
  EXPECT_TRUE(partial.logged("[ZuvavOroz] Older core without routing-only hot reload APIs"));
  EXPECT_TRUE(partial.loggedPrefix("[ZuvavOroz] In-place outbound swap SELF-TEST FAILED: set_active_outbound(\""));
  EXPECT_TRUE(partial.loggedPrefix("[ZuvavOroz] Embedded hubrin self-test: listening_port returned unexpected value 0"));
  EXPECT_TRUE(partial.loggedPrefix("[ZuvavOroz] Embedded hubrin: WARN") == false);
}

TEST(ZuvavOrozFrame, OddCoreTextsAreHandledAndEveryStringIsFreedOnce) {
  Binding b("odd");
  ZuvavOroz& core = b.loaded();
  // Loading leaves the self-test's error text in the core. Without this reset the last line of the
  // test would find that text and not an empty one.
  b.hook<void (*)(const char*)>("fake_set_last_error")(nullptr);  // the self-test's sentinel error
  auto frsCalls = b.hook<int (*)()>("fake_frs_calls");
  // Taken after loading, because the load may already have freed strings. The checks below count
  // from here.
  int before = frsCalls();
  // The throwing path is the easy one to leak on: the counter in the next line proves that the
  // string was given back before the exception left.
  EXPECT_THROW(core.coreVersion(), FormatException);  // not UTF-8: released, then raised
  EXPECT_EQ(frsCalls(), before + 1);
  EXPECT_EQ(core.queryCapabilities(), std::nullopt);  // an array
  EXPECT_EQ(frsCalls(), before + 2);
  EXPECT_EQ(core.queryRuntimeStatus(), std::nullopt);  // not JSON
  EXPECT_EQ(frsCalls(), before + 3);
  EXPECT_TRUE(b.loggedPrefix("[ZuvavOroz] queryRuntimeStatus parse error: "));
  // A null pointer is not passed to the free function, so the count stays at three.
  EXPECT_EQ(core.queryPendingFlows(10), std::nullopt);  // null: nothing to free
  EXPECT_EQ(frsCalls(), before + 3);
  EXPECT_EQ(core.lastError(), std::nullopt);
}

TEST(ZuvavOrozFrame, WorkerCallsBringTheirLastErrorBackAndKeepTheUiThreadFree) {
  Binding b("all");
  ZuvavOroz& core = b.loaded();
  b.hook<void (*)(const char*)>("fake_set_last_error")(nullptr);  // the self-test's sentinel error
  EXPECT_EQ(test::waitFor(core.start("rejected")), -1);
  EXPECT_TRUE(b.logged("[ZuvavOroz] start() -> -1 [worker]"));
  // The error was read on the worker; the UI thread's own last error is empty.
  EXPECT_EQ(core.lastError(), "fake: rejected rejected");
  EXPECT_EQ(core.lastError(), std::nullopt);

  // Leaves a fresh error text behind without reading it, so that the following success has
  // something to clear.
  EXPECT_EQ(test::waitFor(core.start("rejected again")), -1);
  EXPECT_EQ(test::waitFor(core.start("ok slow")), 0);  // a success clears the stashed text
  EXPECT_EQ(core.lastError(), std::nullopt);

  int ticks = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  // The timer can fire only while the event loop turns. If start() blocked the UI thread during
  // the slow call, ticks would stay 0.
  timer.start(10);
  EXPECT_EQ(test::waitFor(core.start("ok slow")), 0);
  EXPECT_GT(ticks, 0);  // the event loop ran while the worker waited in the core
  EXPECT_TRUE(core.isNativeRunning());
  EXPECT_EQ(test::waitFor(core.stop()), 0);
  EXPECT_FALSE(core.isNativeRunning());
}

TEST(ZuvavOrozOperations, SyntheticAnswersWithoutOptionalEntryPoints) {
  // This core has the required symbols and none of the optional ones, so the answers up to the
  // version check are made by the wrappers. They are part of the contract with callers: -1, -2,
  // nullopt, false or a StateError, depending on the operation.
  Binding b("required");
  ZuvavOroz& core = b.loaded();
  EXPECT_EQ(core.setCoreFileLogEnabled(true), -2);
  EXPECT_TRUE(b.logged("[ZuvavOroz] Optional core file log FFI not available"));
  EXPECT_EQ(core.setUdpFailLoud(true), -1);
  EXPECT_TRUE(b.logged("[ZuvavOroz] setUdpFailLoud skipped — pre-v2.14.0 core"));
  EXPECT_EQ(core.setCrashDir("/tmp"), -1);
  EXPECT_EQ(core.hubrinStart(), -2);
  EXPECT_EQ(core.hubrinListeningPort(), -2);
  EXPECT_EQ(core.setTunIpv6LeakGuard(true), -2);
  EXPECT_EQ(core.getTunIpv6LeakGuard(), std::nullopt);
  EXPECT_EQ(core.recoverOrphanedNativeTun(), -2);
  EXPECT_EQ(core.kelvoraSubscribe("{}"), -2);
  EXPECT_EQ(core.swapOutbound("{}"), -2);
  EXPECT_EQ(core.bundleSetClientIdentity("{}"), -2);
  EXPECT_EQ(core.lifecycleState(), std::nullopt);
  EXPECT_EQ(core.queryCapabilities(), std::nullopt);
  EXPECT_FALSE(core.acknowledgeUploadedFlows({{std::string(32, 'a'), 1}}));
  EXPECT_FALSE(core.supportsEgressConnectionSession());
  // The exception belongs to the coroutine, so it appears when the task is waited for.
  // debugTriggerPanic() is a plain function and throws at the call.
  EXPECT_THROW(test::waitFor(core.reloadRouting(R"({"R":{}})")), StateError);
  EXPECT_THROW(core.debugTriggerPanic(), StateError);
  // The required entry points still reach the fake core, which shows that missing optional ones do
  // not spoil the rest.
  EXPECT_EQ(core.coreVersion(), "fake-core 1.0");
  EXPECT_EQ(core.totalUploadedBytes(), 111);
  EXPECT_EQ(core.totalDownloadedBytes(), 222);

  // Without any library the operations split in two: the tun recovery and leak guard calls answer
  // synthetically, the others throw StateError.
  Binding unloaded("");
  ZuvavOroz& none = unloaded.make();
  EXPECT_EQ(none.recoverOrphanedNativeTun(), -2);
  EXPECT_TRUE(unloaded.logged("[ZuvavOroz] recoverOrphanedNativeTun: dravi_tun_native_recover_orphans not bound "
                              "(loaded=false) — returning -2 synthetic"));
  EXPECT_EQ(none.getTunIpv6LeakGuard(), std::nullopt);
  EXPECT_THROW(none.isNativeRunning(), StateError);
  EXPECT_THROW(test::waitFor(none.start("ok")), StateError);
}

TEST(ZuvavOrozOperations, CoreAnswersPassThroughWithTheWrappersRules) {
  Binding b("all");
  ZuvavOroz& core = b.loaded();
  auto lastLimit = b.hook<uint32_t (*)()>("fake_last_flow_limit");
  // Pairs of the limit asked for and the one the core received: 0 is raised to 1, 1000 is cut to
  // 500, and 37 passes unchanged.
  for (auto [asked, sent] : std::vector<std::pair<int64_t, uint32_t>>{{0, 1}, {1000, 500}, {37, 37}}) {
    EXPECT_EQ(core.queryPendingFlows(asked), R"({"flows":[]})");
    EXPECT_EQ(lastLimit(), sent);
  }
  EXPECT_EQ(core.bundleClearRemoteKillSwitch("", 1), -1);
  EXPECT_EQ(core.bundleClearRemoteKillSwitch("state", 0), -1);
  EXPECT_EQ(core.bundleClearRemoteKillSwitch("state", 1), 0);
  // The fake answers -1 here. The wrapper must report the guard as unknown and not as off.
  EXPECT_EQ(core.getTunIpv6LeakGuard(), std::nullopt);
  EXPECT_TRUE(b.logged("[ZuvavOroz] getTunIpv6LeakGuard returned -1 (FFI panic); treating as unknown"));
  EXPECT_EQ(core.setTunIpv6LeakGuard(true), -1);
  EXPECT_TRUE(b.logged("[ZuvavOroz] setTunIpv6LeakGuard(true) -> -1 (core_err=fake: no tun)"));
  EXPECT_EQ(core.recoverOrphanedNativeTun(), 3);
  EXPECT_EQ(core.hubrinStart(), 41234);
  EXPECT_TRUE(b.logged("[ZuvavOroz] hubrinStart(port=0) -> bound on 127.0.0.1:41234"));
  EXPECT_EQ(core.lifecycleState(), 2);
  EXPECT_EQ(test::waitFor(core.reloadRouting(R"({"R":{"ds":"in","rl":[]}})")), 0);
  // The JSON is well formed but lacks the key the fake wants, so the failure and its text come
  // from the core and travel back with the worker's result.
  EXPECT_EQ(test::waitFor(core.reloadRouting("{}")), -1);
  EXPECT_EQ(core.lastError(), "fake: no R");
}

TEST(ZuvavOrozOperations, FlowAcknowledgementSendsTheListItIsGivenWithinItsBounds) {
  Binding b("all");
  ZuvavOroz& core = b.loaded();
  // Copies the fake's text at once into a string, so that a value kept for comparison cannot
  // change with a later call.
  auto sent = [&] { return std::string(b.hook<const char* (*)()>("fake_last_acknowledged")()); };
  auto records = [](std::size_t n) {
    std::vector<FlowRecordKey> list;
    for (std::size_t i = 0; i < n; ++i) {
      // The ids are 32 characters and repeat after 16 records, while the revision runs on: record
      // 0 ends in "0" with revision 1, and record 16 ends in "0" with revision 17.
      list.push_back({std::string(31, 'a') + "0123456789abcdef"[i % 16], static_cast<uint32_t>(i + 1)});
    }
    return list;
  };
  // The smallest and the largest list that are sent. For 500 the last record has i = 499, so its
  // id ends in "3" and its revision is 500.
  for (std::size_t n : {std::size_t(1), std::size_t(500)}) {
    SCOPED_TRACE(n);
    const std::vector<FlowRecordKey> list = records(n);
    ASSERT_TRUE(core.acknowledgeUploadedFlows(list));
    const json payload = json::parse(sent());
    ASSERT_EQ(payload.size(), n);
    EXPECT_EQ(payload.back(), (json{{"flow_id", list.back().flowId}, {"record_revision", n}}));
  }
  // The sizes just outside the bounds. The fake's last payload must be unchanged, which separates
  // a refusal by the wrapper from one by the core.
  for (std::size_t n : {std::size_t(0), std::size_t(501)}) {
    SCOPED_TRACE(n);
    const std::string before = sent();
    EXPECT_FALSE(core.acknowledgeUploadedFlows(records(n)));
    EXPECT_EQ(sent(), before) << "no call";
  }
}

TEST(ZuvavOrozOperations, LaneBatchSwapConvertsCodesAndGivesUpAfterFifteenSeconds) {
  Binding b("all");
  test::FakeClock clock;
  // Set before the load so that the timeout below is measured on this clock and the test need not
  // wait fifteen real seconds.
  b.setup.clock = &clock;
  ZuvavOroz& core = b.loaded();
  using Kind = SwapOutboundsResult::Kind;
  struct Case {
    const char* batch;
    Kind kind;
    // Holds the count for an applied batch and the code for the other kinds, as the comparison
    // below selects.
    int64_t number;
    const char* reason;
  };
  // One batch for each way the core's answer is converted. A rejection that names no reason has to
  // come out as "unknown", not as an empty text.
  for (const Case& c : std::vector<Case>{{"count:3", Kind::applied, 3, ""},
                                         {"reject:lane_busy", Kind::rejected, 0, "lane_busy"},
                                         {"reject", Kind::rejected, 0, "unknown"},
                                         {"boom", Kind::failed, -5, ""}}) {
    SCOPED_TRACE(c.batch);
    SwapOutboundsResult result = test::waitFor(core.swapOutbounds(c.batch));
    EXPECT_EQ(result.kind, c.kind);
    EXPECT_EQ(c.kind == Kind::applied ? result.count : result.code, c.number);
    EXPECT_EQ(result.reason, c.reason);
  }
  // 7B is the length of the batch text "count:3", and 3 the number of outbounds the core reported.
  EXPECT_TRUE(b.logged("[ZuvavOroz] swapOutbounds(7B) -> 3 (applied) [worker]"));

  // A worker that does not answer in time: failed (-2), the stashed error cleared.
  EXPECT_EQ(test::waitFor(core.start("rejected")), -1);
  // The call has to be under way before the clock moves, or its fifteen seconds would start after
  // the jump.
  SharedTask<SwapOutboundsResult> slow(core.swapOutbounds("slow count:1"));
  clock.advance(std::chrono::seconds(15));
  SwapOutboundsResult late = test::waitFor(slow.get());
  EXPECT_EQ(late.kind, Kind::failed);
  EXPECT_EQ(late.code, -2);
  EXPECT_TRUE(b.logged("[ZuvavOroz] swapOutbounds worker did not return (error=TimeoutException)"));
  // Empties the core's own last error, so the next check sees only what the binding has stored.
  b.hook<void (*)(const char*)>("fake_set_last_error")(nullptr);
  EXPECT_EQ(core.lastError(), std::nullopt);
  // The abandoned worker still ends on its own; its late result is dropped.
  auto swapsReturned = b.hook<int (*)()>("fake_swaps_returned");
  // Five returns are the four table batches and the abandoned one. Events are drained inside the
  // loop so that the late result is delivered and its worker counted as finished before the last
  // check.
  EXPECT_TRUE(test::waitUntil([&] {
    test::drainEvents();
    return swapsReturned() == 5 && workersInFlight() == 0;
  }));
  // Repeated after the late worker has ended: its result must not bring back an error text.
  EXPECT_EQ(core.lastError(), std::nullopt);

  Binding plain("required");
  EXPECT_EQ(test::waitFor(plain.loaded().swapOutbounds("count:1")).kind, Kind::unsupported);
}

TEST(ZuvavOrozOperations, TunRuleSetAndTransactionalEntryPoints) {
  Binding b("all");
  ZuvavOroz& core = b.loaded();
  EXPECT_EQ(test::waitFor(core.startNativeTun({"192.0.2.1"})), 0);
  // An empty bypass list is passed on, and the refusal with its text comes from the core.
  EXPECT_EQ(test::waitFor(core.startNativeTun({})), -1);
  EXPECT_EQ(core.lastError(), "fake: no bypass");
  EXPECT_EQ(test::waitFor(core.updateNativeTunBypass({"192.0.2.1", "192.0.2.2"})), -1);
  EXPECT_TRUE(b.logged("[ZuvavOroz] updateNativeTunBypass(2 IPs) -> -1 [worker] (core_err=fake: bypass refused)"));
  EXPECT_EQ(core.probeTun().value()["can_start"], false);
  EXPECT_EQ(core.startNativeTunAsync({"192.0.2.1"}), 7);
  // 7 is the id returned by the line before, and 8 was never handed out. The wrapper gives -2 for
  // it.
  EXPECT_EQ(core.nativeTunStartStatus(7), 0);
  EXPECT_EQ(core.nativeTunStartStatus(8), -2);

  // The fake is quick for "fast" and slow for "slow", so the duration line must be missing after
  // the first call and present after the second.
  EXPECT_EQ(core.reloadRuleSetInline("fast", "[]"), 0);
  EXPECT_FALSE(b.loggedPrefix("[ZuvavOroz] dravi_reload_rule_set_inline took"));
  EXPECT_EQ(core.reloadRuleSetInline("slow", "[]"), 0);
  EXPECT_TRUE(b.loggedPrefix("[ZuvavOroz] dravi_reload_rule_set_inline took "));
  EXPECT_EQ(core.reloadRuleSetFile("lane-dl", "/x", "k", "{}"), 1);
  EXPECT_EQ(core.ruleSetStatus("lane-dl"), R"({"state":"ready"})");

  EXPECT_TRUE(core.hasTransactionalEgressAbi());
  EXPECT_EQ(test::waitFor(core.callTransactionalJson("dravi_transactional_egress_identity", "{}")).value()["ok"], true);
  // Two entry points whose answers end as nullopt, in contrast to the next one, where broken JSON
  // is thrown as a parse error and not swallowed as in the query wrappers.
  EXPECT_EQ(test::waitFor(core.callTransactionalJson("dravi_transactional_egress_configure", "{}")), std::nullopt);
  EXPECT_EQ(test::waitFor(core.callTransactionalJson("dravi_transactional_egress_switch", "{}")), std::nullopt);
  EXPECT_THROW(test::waitFor(core.callTransactionalJson("dravi_transactional_egress_arm", "{}")), nlohmann::json::parse_error);
  EXPECT_EQ(test::waitFor(core.callTransactionalJson("dravi_transactional_egress_recovery", std::nullopt)).value()["pending"], false);
  // The recovery entry point takes no text, so passing one is a caller's mistake. The next line
  // uses a symbol outside the transactional set, which is refused in the same way even though the
  // core exports it.
  EXPECT_THROW(test::waitFor(core.callTransactionalJson("dravi_transactional_egress_recovery", "{}")), ArgumentError);
  EXPECT_THROW(test::waitFor(core.callTransactionalJson("dravi_begin", "{}")), ArgumentError);

  Binding plain("required");
  ZuvavOroz& older = plain.loaded();
  EXPECT_EQ(test::waitFor(older.startNativeTun({"192.0.2.1"})), -2);
  EXPECT_EQ(test::waitFor(older.updateNativeTunBypass({"192.0.2.1"})), -2);
  EXPECT_EQ(older.startNativeTunAsync({}), -2);
  // The rule set call answers nullopt on an older core, where the tun calls above answer -2.
  EXPECT_EQ(older.reloadRuleSetInline("x", "[]"), std::nullopt);
  EXPECT_EQ(test::waitFor(older.callTransactionalJson("dravi_transactional_egress_recovery", std::nullopt)), std::nullopt);
  EXPECT_THROW(older.debugTriggerSegfault(), StateError);
}

// The fake validator returns the body it is given as its answer, so each row feeds the wanted
// verdict in as the response body and varies status and permission around it.
TEST(ZuvavOrozProviderV3, ResponseValidationFollowsTheCoresDecisionAndTheStatus) {
  Binding b("all");
  ZuvavOroz& core = b.loaded();
  struct Case {
    const char* answer;
    int32_t status;
    bool fallback;
    // Empty means that an exception is expected, with its reason in the next field.
    std::optional<ProviderV3ResponseDecision> result;
    const char* reason;
  };
  std::vector<Case> cases = {
      {R"({"decision":"accept","reason_code":"ok"})", 200, false, ProviderV3ResponseDecision::accept, ""},
      {R"({"decision":"accept","reason_code":"ok"})", 503, false, std::nullopt, "ok"},
      {R"({"decision":"fallback_v2","reason_code":"fb"})", 503, true, ProviderV3ResponseDecision::fallbackV2, ""},
      {R"({"decision":"fallback_v2","reason_code":"fb"})", 200, true, std::nullopt, "fb"},
      {R"({"decision":"fallback_v2","reason_code":"fb"})", 503, false, std::nullopt, "fb"},
      {R"({"decision":"reject","reason_code":"bad"})", 200, false, std::nullopt, "bad"},
      {R"({"decision":"reject","reason_code":""})", 200, false, std::nullopt, "provider_v3_validator_response_invalid"},
      {R"({"decision":"accept","reason_code":5})", 200, false, std::nullopt, "provider_v3_validator_response_invalid"},
      {R"({"decision":"maybe","reason_code":"x"})", 200, false, std::nullopt, "provider_v3_validator_response_invalid"},
      {R"([1])", 200, false, std::nullopt, "provider_v3_validator_response_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.answer) + " " + std::to_string(c.status));
    try {
      ProviderV3ResponseDecision decision = core.validateProviderV3Response("user.info", c.fallback, c.status, c.answer);
      // Also covers a call that returns where it should have thrown: the value then differs from
      // the empty optional and the row fails.
      EXPECT_EQ(std::optional(decision), c.result);
    } catch (const ProviderV3ContractIncompatibility& e) {
      EXPECT_FALSE(c.result);
      EXPECT_EQ(e.reason(), c.reason);
    }
  }
  // 4,194,304 spaces are exactly the limit for "user.sub". The body passes the size test and fails
  // later because the answer is not JSON; one more byte gives the size reason, which is why only
  // the second call checks the reason.
  std::string atCap(4'194'304, ' ');
  EXPECT_THROW(core.validateProviderV3Response("user.sub", false, 200, atCap), ProviderV3ContractIncompatibility);  // reaches the core: not JSON
  try {
    core.validateProviderV3Response("user.sub", false, 200, atCap + " ");
    ADD_FAILURE();
  } catch (const ProviderV3ContractIncompatibility& e) {
    EXPECT_EQ(e.reason(), "provider_v3_response_too_large");
  }

  // The core reads a NUL-terminated UTF-8 text; a body it would read otherwise never reaches it.
  auto validatorCalls = b.hook<int (*)()>("fake_validator_calls");
  // The closing brace is left off so that each body below can add its own ending or a further key.
  const std::string accepted = R"({"decision":"accept","reason_code":"ok")";
  // The first body is a complete acceptance up to its NUL, the next has a lead byte without its
  // continuation, then comes an encoded surrogate, and last a byte that UTF-8 never uses.
  for (const std::string& body : {accepted + "}" + std::string(1, '\0') + "<html>", accepted + ",\"x\":\"\xC3\"}",
                                  accepted + ",\"x\":\"\xED\xA0\x80\"}", accepted + "}\xFF"}) {
    SCOPED_TRACE(testing::PrintToString(body));
    const int calls = validatorCalls();
    try {
      core.validateProviderV3Response("user.info", false, 200, body);
      ADD_FAILURE();
    } catch (const ProviderV3ContractIncompatibility& e) {
      EXPECT_EQ(e.reason(), "provider_v3_response_input_invalid");
    }
    // An unchanged count proves that the body was refused before the core saw it; the reason alone
    // would not show that.
    EXPECT_EQ(validatorCalls(), calls);
  }
  // The counterpart: escaped and genuine multi-byte characters are valid and must still be
  // accepted, so the filter is not simply a ban on bytes above 0x7F.
  EXPECT_EQ(core.validateProviderV3Response("user.info", false, 200, accepted + R"(,"x":"\u00e9 é 節"})"),
            ProviderV3ResponseDecision::accept);

  Binding required("required");
  ZuvavOroz& plain = required.loaded();
  Binding missing("noqlog");
  ZuvavOroz& broken = missing.make();
  EXPECT_FALSE(test::waitFor(broken.initialize()));
  Binding fresh("all");
  ZuvavOroz& notYet = fresh.make();
  // Three states give the same reason and are told apart only by the detail: loaded without the
  // export, load failed, and never initialised.
  for (auto [binding, detail] : std::vector<std::pair<ZuvavOroz*, std::string>>{
           {&plain, "core_validator_export_missing"},
           {&broken, "core_required_symbol_missing:dravi_qlog"},
           {&notYet, "core_not_loaded"}}) {
    try {
      binding->validateProviderV3Response("user.info", false, 200, "{}");
      ADD_FAILURE();
    } catch (const ProviderV3ContractIncompatibility& e) {
      EXPECT_EQ(e.reason(), "provider_v3_response_validator_unavailable");
      EXPECT_EQ(e.detail(), detail);
    }
  }
}

// A text of exactly `bytes` bytes that the fake selectors echo as the answer `answer` plus padding.
std::string paddedAnswer(json answer, std::size_t bytes) {
  // The empty pad is added first so that dump() already counts the key, quotes and comma. With
  // decision "use_v3" and reason "ok" that makes 49 bytes, so 65536 needs 65487 times 'p', each
  // adding one byte. The target must not be smaller than this base, because the subtraction is
  // unsigned.
  answer["pad"] = "";
  answer["pad"] = std::string(bytes - answer.dump().size(), 'p');
  return answer.dump();
}

TEST(ZuvavOrozProviderV3, ContractSelectionBoundsTheContractAndChecksTheAnswer) {
  Binding b("all");
  ZuvavOroz& core = b.loaded();
  auto selectorCalls = b.hook<int (*)()>("fake_selector_calls");
  const json refusedVersions = {{"contract_version", nullptr}, {"contract_revision", nullptr}, {"core_abi_version", nullptr},
                                {"schema_version", nullptr}, {"authenticated_read_actions", json::array()}};
  // Rebuilds the full refusal independently of the code under test. The keys are added in the
  // wrapper's order, since ordered_json compares objects in insertion order.
  auto refused = [&](const char* decision, const char* reason) {
    json out = {{"decision", decision}, {"reason_code", reason}};
    out.update(refusedVersions);
    return out;
  };
  const json invalid = refused("blocked", "provider_v3_selector_response_invalid");
  struct Case {
    json contract;  // also the fake core's answer
    json expected;
  };
  // The accepted rows must come back unchanged, extra keys such as "x" included. Each remaining
  // row breaks one condition: an unknown decision, an empty, missing or non-string reason, a
  // non-string decision, and an answer that is no object.
  std::vector<Case> cases = {
      {{{"decision", "use_v3"}, {"reason_code", "ok"}, {"x", 1}}, {{"decision", "use_v3"}, {"reason_code", "ok"}, {"x", 1}}},
      {{{"decision", "blocked"}, {"reason_code", "core_says_no"}}, {{"decision", "blocked"}, {"reason_code", "core_says_no"}}},
      {{{"decision", "maybe"}, {"reason_code", "ok"}}, invalid},
      {{{"decision", "use_v2"}, {"reason_code", ""}}, invalid},
      {{{"decision", "use_v2"}}, invalid},
      {{{"decision", "use_v3"}, {"reason_code", 5}}, invalid},
      {{{"decision", 1}, {"reason_code", "ok"}}, invalid},
      {json::array({1}), invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contract.dump());
    EXPECT_EQ(core.selectProviderV3Contract(c.contract, 1'700'000'000), c.expected);
  }
  const json accepted = {{"decision", "use_v3"}, {"reason_code", "ok"}};
  // Parsed back into a value because the method dumps it again. The compact form is the same, so
  // the wrapper measures exactly 65536 bytes.
  const json atLimit = json::parse(paddedAnswer(accepted, 65536));
  int calls = selectorCalls();
  EXPECT_EQ(core.selectProviderV3Contract(atLimit, 0)["decision"], "use_v3");
  EXPECT_EQ(selectorCalls(), calls + 1);
  EXPECT_EQ(core.selectProviderV3Contract(json::parse(paddedAnswer(accepted, 65537)), 0),
            refused("blocked", "provider_v3_contract_input_too_large"));
  // Still one call: the contract with one byte more was blocked before the core was asked.
  EXPECT_EQ(selectorCalls(), calls + 1);

  Binding plain("required");
  // The one refusal that says "use_v2": the core is loaded but has no selector. A core that was
  // never loaded throws instead, as the last line shows.
  EXPECT_EQ(plain.loaded().selectProviderV3Contract(accepted, 0), refused("use_v2", "provider_v3_core_contract_unavailable"));
  Binding fresh("all");
  EXPECT_THROW(fresh.make().selectProviderV3Contract(accepted, 0), StateError);
}

TEST(ZuvavOrozProviderV3, MutationSelectionBoundsItsInputsAndChecksTheAnswer) {
  Binding b("all");
  ZuvavOroz& core = b.loaded();
  auto selectorCalls = b.hook<int (*)()>("fake_selector_calls");
  const json invalid = {{"decision", "blocked"}, {"reason_code", "provider_v3_mutation_selector_response_invalid"}};
  const json manifestInvalid = {{"decision", "blocked"}, {"reason_code", "provider_v3_mutation_manifest_invalid"}};
  const std::string accepted = R"({"decision":"use_v3","reason_code":"ok","action":"plan.order"})";
  struct Case {
    std::string action;
    std::string mutations;  // also the fake core's answer
    json expected;
    // Separates the two kinds of refusal: inputs over a limit leave the call counter alone, while
    // bad answers raise it by one.
    bool reachesCore;
  };
  // The limits are tried on both sides, 64 and 65 characters for the action and 65536 and 65537
  // bytes for the mutations. The other rows give the core an answer with a missing key, a wrong
  // type or no object at all.
  std::vector<Case> cases = {
      {"plan.order", accepted, json::parse(accepted), true},
      {std::string(64, 'a'), accepted, json::parse(accepted), true},
      {std::string(65, 'a'), accepted, manifestInvalid, false},
      {"plan.order", paddedAnswer(json::parse(accepted), 65536), json::parse(paddedAnswer(json::parse(accepted), 65536)), true},
      {"plan.order", paddedAnswer(json::parse(accepted), 65537), manifestInvalid, false},
      {"plan.order", R"({"decision":"use_v3"})", invalid, true},
      {"plan.order", R"({"decision":"use_v3","reason_code":null})", invalid, true},
      {"plan.order", R"({"decision":2,"reason_code":"x"})", invalid, true},
      {"plan.order", R"([{"decision":"use_v3","reason_code":"x"}])", invalid, true},
      {"plan.order", "not json", invalid, true},
  };
  for (const Case& c : cases) {
    // Cut short because some inputs are 64 KiB long and would flood the failure message.
    SCOPED_TRACE(c.action.substr(0, 12) + " " + c.mutations.substr(0, 60));
    const int calls = selectorCalls();
    EXPECT_EQ(core.selectProviderV3Mutation(c.action, c.mutations), c.expected);
    EXPECT_EQ(selectorCalls(), calls + (c.reachesCore ? 1 : 0));
  }
  Binding plain("required");
  EXPECT_EQ(plain.loaded().selectProviderV3Mutation("plan.order", "[]"),
            json({{"decision", "blocked"}, {"reason_code", "provider_v3_mutation_selector_unavailable"}}));
}

TEST(ZuvavOrozProviderV3, ValidatorCallRefusesInputsOutsideItsLimitsWithoutAskingTheCore) {
  Binding b("all");
  ZuvavOroz& core = b.loaded();
  auto validatorCalls = b.hook<int (*)()>("fake_validator_calls");
  const std::string accepted = R"({"decision":"accept","reason_code":"ok"})";
  const json inputInvalid = {{"decision", "reject"}, {"reason_code", "provider_v3_response_input_invalid"}};
  struct Case {
    std::string action;
    std::string body;
    json expected;
  };
  // The last row brings the body to 65537 bytes, one over the limit for "user.info". It is padded
  // with spaces, so it would still parse as an acceptance if it got through.
  std::vector<Case> cases = {
      {std::string(64, 'a'), accepted, json::parse(accepted)},
      {"", accepted, inputInvalid},
      {std::string(65, 'a'), accepted, inputInvalid},
      {"user.info", accepted + std::string(65536 - accepted.size() + 1, ' '), inputInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    const int calls = validatorCalls();
    EXPECT_EQ(core.callProviderV3Validator(c.action, false, 200, c.body), c.expected);
    // The expected count follows from the expected answer: a refused input adds no call, any other
    // row adds one.
    EXPECT_EQ(validatorCalls(), calls + (c.expected == inputInvalid ? 0 : 1));
  }
  // What callers rely on: an unusable action never gets an acceptance.
  for (const std::string& action : {std::string(), std::string(65, 'a')}) {
    try {
      core.validateProviderV3Response(action, false, 200, accepted);
      ADD_FAILURE() << action;
    } catch (const ProviderV3ContractIncompatibility& e) {
      EXPECT_EQ(e.reason(), "provider_v3_response_input_invalid");
    }
  }
  EXPECT_EQ(core.callProviderV3Validator("user.info", false, 200, "[1]"),
            json({{"decision", "reject"}, {"reason_code", "provider_v3_validator_response_invalid"}}));
  Binding plain("required");
  EXPECT_EQ(plain.loaded().callProviderV3Validator("user.info", false, 200, accepted),
            json({{"decision", "reject"}, {"reason_code", "provider_v3_response_validator_unavailable"}}));
}

TEST(ZuvavOrozCaps, GeoCapsAndResponseCaps) {
  // Two digests of valid length with different letters, so a result shows whether it came from the
  // core's report, in lower case, or from the shipped value.
  std::string upper(64, 'A');
  std::string shipped(64, 'b');
  struct Case {
    const char* name;
    std::optional<json> capabilities;
    std::optional<std::string> shipped;
    json expected;
  };
  auto entry = [](const std::string& digest, bool regex) {
    return json{{"geosite_sha256", digest}, {"geosite_regex_v1", regex}, {"regexp_v1", regex}};
  };
  // A loaded set counts only with a full 64-character digest; one of 63 gives an empty object and
  // does not fall back to the shipped value. That value is used when loading is deferred with a
  // size above 0, or when there are no capabilities at all.
  std::vector<Case> cases = {
      {"loaded upper case", json{{"geo", {{"site", {{"loaded", true}, {"sha256", upper}, {"regex_v1", true}}}}}}, shipped,
       entry(std::string(64, 'a'), true)},
      {"loaded short digest", json{{"geo", {{"site", {{"loaded", true}, {"sha256", upper.substr(1)}}}}}}, shipped, json::object()},
      {"deferred empty", json{{"geo", {{"site", {{"loaded", false}, {"deferred", true}, {"size_bytes", 0}}}}}}, shipped,
       json::object()},
      {"deferred sized", json{{"geo", {{"site", {{"loaded", false}, {"deferred", true}, {"size_bytes", 10}}}}}}, shipped,
       entry(shipped, true)},
      {"no capabilities", std::nullopt, shipped, entry(shipped, true)},
      {"nothing recorded", std::nullopt, std::nullopt, json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(geoCapsFromCapabilities(c.capabilities, c.shipped), c.expected);
  }
  // The expected caps are 5 MiB, 256 KiB, 4 MiB and, for names without an entry, 64 KiB.
  // "User.sub" lands in the last group because the lookup respects case.
  for (auto [action, cap] : std::vector<std::pair<std::string, int64_t>>{{"user.bundle_runtime_fetch", 5'242'880},
                                                                        {"entry.pool.page", 262'144},
                                                                        {"user.sub", 4'194'304},
                                                                        {"user.fork_default_rule_group", 4'194'304},
                                                                        {"User.sub", 65'536},
                                                                        {"user.info", 65'536}}) {
    EXPECT_EQ(ZuvavOroz::responseSizeLimit(action), cap) << action;
  }
}

TEST(ZuvavOrozLoadFailure, ReasonsAndLogPaths) {
  struct Case {
    NativeCoreLoadStage stage;
    std::string text;
    std::string reason;
  };
  // The stage decides what is read from the text. An open failure yields the error number,
  // whatever the letter case and sign; a missing symbol yields its name. A 70-character name is
  // not taken over and becomes bind_error, and the last stage ignores the text even when it holds
  // a number.
  std::vector<Case> cases = {
      {NativeCoreLoadStage::libraryOpenFailed, "LoadLibrary failed, error code: 126", "core_library_open_failed:os_error_126"},
      {NativeCoreLoadStage::libraryOpenFailed, "Error Code -5", "core_library_open_failed:os_error_-5"},
      {NativeCoreLoadStage::libraryOpenFailed, "no such file", "core_library_open_failed"},
      {NativeCoreLoadStage::requiredSymbolMissing, "Failed to lookup symbol 'dravi_qlog'", "core_required_symbol_missing:dravi_qlog"},
      {NativeCoreLoadStage::requiredSymbolMissing, "lookup failed", "core_initialization_failed:bind_error"},
      {NativeCoreLoadStage::requiredSymbolMissing, "symbol '" + std::string(70, 'a') + "'", "core_initialization_failed:bind_error"},
      {NativeCoreLoadStage::initializationFailed, "error code: 5", "core_initialization_failed"},
  };
  for (const Case& c : cases) EXPECT_EQ(loadFailureReasonText(loadFailureReason(c.stage, c.text)), c.reason) << c.text;
  // Letters become lower case and other characters, here the space and the exclamation mark,
  // become underscores. An empty text gives no detail, and a long one is cut to 64 characters.
  EXPECT_EQ(sanitizeLoadFailureDetail("Bad Name!"), "bad_name_");
  EXPECT_EQ(sanitizeLoadFailureDetail(""), std::nullopt);
  EXPECT_EQ(sanitizeLoadFailureDetail(std::string(80, 'x'))->size(), 64u);
  fs::path exe = "/opt/app";
  EXPECT_EQ(libraryPathForLog("/opt/app/data/dravi-rt/libzuvavoroz.so", exe), "data/dravi-rt/libzuvavoroz.so");
  EXPECT_EQ(libraryPathForLog("/home/user/.local/share/bin/libzuvavoroz.so", exe), "libzuvavoroz.so");
  // The path begins with the executable folder as text but leaves it through "..", so only the
  // file name may be logged, as for a library in a home folder.
  EXPECT_EQ(libraryPathForLog("/opt/app/../x/libzuvavoroz.so", exe), "libzuvavoroz.so");
  EXPECT_EQ(libraryCandidateDirs(exe)[1], fs::path("/opt/app/data/plomtar_assets/assets/bin/linux"));
}

}  // namespace
}  // namespace kq
