// Diagnostic packs against the local test panel: a pack built from trails and a core log holding
// personal details, offered and sent in the chunks the panel asks for through the app-owned route,
// checked there chunk by chunk and as a whole, and what each scripted answer or failure does to the
// queued pack.
#include <gtest/gtest.h>

#include "client/core/testing/core_variant.h"
#include "client/foundation/classify/present_error.h"
#include "client/foundation/platform/atomic_file.h"
#include "client/panel/testing/panel_actions_client.h"
#include "client/telemetry/diag_pack_builder.h"
#include "client/telemetry/diag_ring_log.h"
#include "client/telemetry/diag_upload.h"
#include "client/telemetry/panel/diag_upload_routes.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/log_capture.h"
#include "tools/test_support/suite_panel.h"
#include "tools/test_support/test_panel.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Outcome = DiagUploadOutcome;

// Personal details that are fed into both the error trail and the core log, and must not be found
// in what the panel receives.
const char* const kCanaries[] = {"canary.user@example.org", "10.77.66.55", "/home/canaryuser", "token=canarysecret",
                                 "123e4567-e89b-12d3-a456-426614174000", "13912345678"};

// The names of the session's nodes and rule subscriptions, as the application's providers give them.
const char* const kNames[] = {"Canary Tokyo 3", "CanaryAdsList"};

// Queues packs built from the sources below and exchanges them with a panel shared by the suite
// and reset for each test. Declaration order matters: the trail and the clock must exist before
// the builder, because sources() already writes to the trail while the builder is being
// initialized. The upload is created in the constructor body, once the client has signed in, and
// being declared last it is destroyed first.
class DiagExchangeTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { test::SuitePanel::start(); }
  static void TearDownTestSuite() { test::SuitePanel::stop(); }

  DiagExchangeTest() {
    PresentationHooks names;
    names.nodeNames = [] { return std::vector<std::string>{kNames[0]}; };
    names.subscriptionNames = [] { return std::vector<std::string>{kNames[1]}; };
    PresentationHooks::install(names);
    clock.setNow(std::chrono::system_clock::now());
    test::waitFor(standIn.core().initialize());
    EXPECT_TRUE(test::waitFor(client.airport.initGuarded()).ok);
    client.signIn("diag@example.com", "secret-pass");
    // The session generation is read through a callback when it is needed, so the route sees the
    // current value and not the one at construction.
    auto env = diagUploadEnvironment(client.mutations, client.keys, [this] { return client.session.generation.load(); });
    // The fixture's sign-in keeps its session beside the key manager; the route carries it.
    env.signedIn = [this]() -> QCoro::Task<bool> { co_return signedIn; };
    upload = std::make_unique<DiagUpload>(std::move(env), queueStore, quotaStore, clock, 3);
  }

  ~DiagExchangeTest() override {
    // Work still running uses the client, stores and clock of this fixture, so it has to end
    // before they are destroyed.
    if (upload) test::waitUntil([&] { return !upload->busy(); });
    // The presentation hooks are process-wide and would otherwise carry the names into later
    // tests.
    PresentationHooks::install({});
  }

  DiagPackSources sources() {
    DiagPackSources s;
    // The trail as the application records it, personal details offered in every field.
    recordErrorBreadcrumb(trail, {.context = "connect-start", .code = "KQ-C201", .kind = "connect_failed",
                                  .stage = "canary.user@example.org", .rid = "10.77.66.55",
                                  .detail = json{{"user_email", "canary.user@example.org"}, {"attempt", 2},
                                                 {"path", "/home/canaryuser"}, {"note", "token=canarysecret"},
                                                 {"node", "CanaryTokyo3"}, {"sub_name", kNames[1]}}});
    // Reads the trail when a pack is built, so the breadcrumb recorded above is included.
    s.errors = [this]() -> QCoro::Task<DiagRecords> {
      const auto records = trail.recentErrors();
      co_return DiagRecords(records.begin(), records.end());
    };
    s.versions = [] { return json{{"app_version", "1.2.52"}, {"platform", "linux"}, {"os_version", "Debian 12"}}; };
    s.network = []() -> QCoro::Task<std::string> { co_return "ethernet"; };
    s.coreLog = []() -> QCoro::Task<std::vector<std::string>> {
      std::vector<std::string> lines;
      // 300 lines make the pack large enough to need several chunks, and the count is checked
      // again on arrival, so scrubbing may change a line but not drop it.
      for (int i = 0; i < 300; ++i) {
        std::string line = "[Info] line " + std::to_string(i) + " dial ";
        for (const char* canary : kCanaries) line += std::string(canary) + " ";
        line += std::string("via ") + kNames[0] + " rule '" + kNames[1] + "'";
        lines.push_back(line);
      }
      co_return lines;
    };
    return s;
  }

  // Queues a pack for a failed connection and returns its id, or an empty string with a failed
  // expectation if the queue refuses it.
  std::string queueBuilt(bool visible = true) {
    DiagOccurrence o;
    o.trigger = DiagTrigger::connectFailed;
    o.visible = visible;
    o.code = "KQ-C201";
    o.first = clock.now();
    o.rids = {{"0011223344556677", clock.now()}};
    DiagUpload::Build build = [this, o]() -> QCoro::Task<DiagPack> {
      // The captured occurrence is const inside the lambda, so it is copied into the coroutine
      // before it can be moved on.
      DiagOccurrence occurrence = o;
      auto pack = co_await builder.build(std::move(occurrence));
      co_return pack;
    };
    auto id = test::waitFor(upload->queuePack(o, std::move(build)));
    EXPECT_TRUE(id);
    return id.value_or("");
  }
  // Points into the upload's own queue and is null once the pack is gone, so it should be looked
  // up again after an exchange.
  const QueuedDiagPack* pack(const std::string& id) const {
    for (const auto& q : upload->queue())
      if (q.pack.packId == id) return &q;
    return nullptr;
  }
  // The pack must still be queued. The fake clock stands still between calls, which lets fixed
  // waits be compared exactly.
  std::chrono::seconds waitOf(const std::string& id) const {
    return std::chrono::duration_cast<std::chrono::seconds>(pack(id)->notBefore - clock.now());
  }
  // Moving the clock may start work that was waiting for it, so this returns when the upload is
  // idle again.
  void advance(std::chrono::milliseconds by) {
    clock.advance(by);
    test::waitUntil([&] { return !upload->busy(); });
  }
  // Sends one pack chosen by its id, where runQueue leaves the choice to the upload.
  Outcome exchange(const std::string& id) {
    return test::waitFor(upload->uploadPack(id, upload->todayQuota(), std::nullopt));
  }
  // The last log line of the upload, shown when an outcome is not the expected one.
  static std::string lastFailure(const test::LogCapture& log) {
    std::string out;
    for (const auto& line : log.lines())
      if (line.find("[DiagUpload]") != std::string::npos) out = line;
    return out;
  }
  // Gives null when the panel does not know the pack, so callers check for an object before
  // reading fields.
  json held(const std::string& id) const { return panel.controlGet("/diag/packs")["packs"].value(id, json()); }

  test::TestPanel& panel = test::SuitePanel::reset();
  test::TempDir dir;
  test::FakeClock clock;
  test::CoreVariant standIn{""};
  test::PanelActionsClient client{panel, dir, clock, standIn.core(), "0123456789abcdef0123456789abcdef"};
  // The queue and the quota share one folder, and a fixed key of 32 bytes takes the place of a
  // secure store.
  DiagQueueStore queueStore{{[this] { return std::optional(dir.path() / "diag"); },
                             []() -> QCoro::Task<JournalKeyBytes> {
                               co_return std::make_shared<const std::vector<std::uint8_t>>(32, 9);
                             }}};
  DiagQuotaStore quotaStore{[this] { return std::optional(dir.path() / "diag"); }};
  DiagRingLog trail{[] { return std::map<std::string, std::string>{{"app_version", "1.2.52"}}; }};
  DiagPackBuilder builder{sources(), clock};
  // Read at the time of an exchange, so a test can change it after the upload was created.
  bool signedIn = true;
  std::unique_ptr<DiagUpload> upload;
};

TEST_F(DiagExchangeTest, APackTravelsInTheAskedChunksAndArrivesWholeAndScrubbed) {
  panel.control("/diag/chunk-bytes", {{"chunk_bytes", 200}});
  const std::string id = queueBuilt();
  // The size is copied because the pack leaves the queue once it has been uploaded.
  const std::size_t bytes = pack(id)->pack.gz.size();
  ASSERT_GT(bytes, 600u);
  EXPECT_EQ(test::waitFor(upload->runQueue()), Outcome::uploaded);
  const json arrived = held(id);
  ASSERT_TRUE(arrived.is_object());
  EXPECT_TRUE(arrived["complete"].get<bool>());
  EXPECT_EQ(arrived["operation"], "client.diag.upload");
  // Rounds up: 601 bytes would give 800 / 200 = 4 chunks, the last holding a single byte.
  EXPECT_EQ(arrived["chunks"].size(), (bytes + 199) / 200);
  EXPECT_EQ(arrived["meta"]["trigger"], "connect_failed");
  EXPECT_EQ(arrived["meta"]["rids"][0]["rid"], "0011223344556677");
  const json& document = arrived["document"];
  EXPECT_EQ(document["kind"], "kq_diag_pack");
  EXPECT_EQ(document["core_log"].size(), 300u);
  const std::string text = arrived.dump();
  for (const char* canary : kCanaries) EXPECT_EQ(text.find(canary), std::string::npos) << canary;
  // The node name is also looked for without its spaces, the form in which the trail's detail
  // field offered it.
  for (const char* name : {kNames[0], kNames[1], "CanaryTokyo3"}) EXPECT_EQ(text.find(name), std::string::npos) << name;
  // Both names are replaced by their positions in the provider's list, counted from 1, and the
  // text around them is kept.
  EXPECT_NE(text.find("via node#1 rule 'sub#1'"), std::string::npos);
  // The day's quota is charged with one pack and its compressed size.
  const json quota = json::parse(*readFileBytes(dir.path() / "diag" / "quota.json"));
  EXPECT_EQ(quota["packs"], 1);
  EXPECT_EQ(quota["bytes"], bytes);
  EXPECT_TRUE(upload->queue().empty());
}

TEST_F(DiagExchangeTest, ScriptedAnswersAndFailuresOfThePanel) {
  struct Case {
    const char* name;
    json script;  // answers for "/diag/script"
    json fault;   // a fault switch for the operation
    Outcome outcome;
    // Bounds for the wait until the next try. A deferral may be lengthened by up to a fifth, so
    // 120 s may become 144 s and 600 s may become 720 s; for the other rows both bounds are equal.
    std::chrono::seconds low, high;
    // The operation the panel recorded for the pack, compared only when the pack was uploaded.
    const char* lastOperation;
  };
  // In the first row the empty answer leaves the offer to the panel's normal reply, and the next
  // one asks for the chunks again from 0. A next_seq of 99 lies beyond the pack and is treated as
  // a deferral. Codes 2001 and 2002 move the pack to the pre-auth operation. A retry time of 250 s
  // is taken as given, while 5 s is raised to 60 s.
  const Case cases[] = {
      {"a resend is sent again", json::array({json::object(), json{{"decision", "resend"}, {"next_seq", 0}}}), nullptr,
       Outcome::uploaded, 0s, 0s, "client.diag.upload"},
      {"defer", json::array({json{{"decision", "defer"}, {"retry_after_s", 120}}}), nullptr, Outcome::deferred, 120s,
       144s, "client.diag.upload"},
      {"drop", json::array({json{{"decision", "drop"}}}), nullptr, Outcome::dropped, 0s, 0s, "client.diag.upload"},
      {"bad next_seq", json::array({json{{"decision", "upload"}, {"next_seq", 99}}}), nullptr, Outcome::deferred, 600s,
       720s, "client.diag.upload"},
      {"4001", json::array({json{{"code", 4001}}}), nullptr, Outcome::kept, 86400s, 86400s, "client.diag.upload"},
      {"2002 business", json::array({json{{"code", 2002}}}), nullptr, Outcome::uploaded, 0s, 0s,
       "client.diag.upload_preauth"},
      {"2001", nullptr, json{{"kind", "code"}, {"code", 2001}}, Outcome::uploaded, 0s, 0s, "client.diag.upload_preauth"},
      {"1001", nullptr, json{{"kind", "code"}, {"code", 1001}}, Outcome::kept, 3600s, 3600s, "client.diag.upload"},
      {"HTTP 404", nullptr, json{{"kind", "status"}, {"status", 404}}, Outcome::unsupported, 0s, 0s, "client.diag.upload"},
      {"HTTP 429 of 250 s", nullptr, json{{"kind", "status"}, {"status", 429}, {"retry_after", 250}}, Outcome::kept, 250s,
       250s, "client.diag.upload"},
      {"HTTP 429 of 5 s", nullptr, json{{"kind", "status"}, {"status", 429}, {"retry_after", 5}}, Outcome::kept, 60s, 60s,
       "client.diag.upload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = queueBuilt();
    if (!c.script.is_null()) panel.control("/diag/script", {{"answers", c.script}});
    if (!c.fault.is_null()) {
      json fault = c.fault;
      // The fault applies to the signed-in operation alone, so the pre-auth one still answers and
      // the 2001 row can end as uploaded.
      fault["action"] = "client.diag.upload";
      panel.control("/faults", fault);
    }
    test::LogCapture log;
    EXPECT_EQ(exchange(id), c.outcome) << lastFailure(log);
    // Script and fault are cleared before the results are checked, so nothing of them is left for
    // the closing upload or the next row.
    panel.control("/faults/clear", json::object());
    panel.control("/diag/script/clear", json::object());
    const json arrived = held(id);
    if (c.outcome == Outcome::uploaded) {
      ASSERT_TRUE(arrived.is_object());
      EXPECT_TRUE(arrived["complete"].get<bool>());
      EXPECT_EQ(arrived["operation"], c.lastOperation);
      EXPECT_FALSE(pack(id));
    } else if (c.outcome == Outcome::dropped) {
      EXPECT_FALSE(pack(id));
    } else if (c.outcome != Outcome::unsupported) {
      // A pack that was kept or deferred must still be queued, as waitOf reads its entry.
      ASSERT_TRUE(pack(id));
      EXPECT_GE(waitOf(id), c.low);
      EXPECT_LE(waitOf(id), c.high);
      test::waitFor(upload->uploadPack(id, upload->todayQuota(), std::nullopt));  // ends it for the next row
    }
  }
}

TEST_F(DiagExchangeTest, APolicyFromThePanelPausesTheQueue) {
  const std::string first = queueBuilt();
  // The answer carries a policy and no decision, so the offer itself goes ahead and the pause
  // takes effect from the next pack on.
  panel.control("/diag/script", {{"answers", json::array({json{{"policy", json{{"mode", "paused"}, {"pause_s", 120}}}}})}});
  EXPECT_EQ(test::waitFor(upload->runQueue()), Outcome::uploaded);
  EXPECT_FALSE(pack(first));  // the offer's answer carried the policy; the pack still went
  const std::string second = queueBuilt();
  EXPECT_EQ(test::waitFor(upload->runQueue()), Outcome::deferred);
  // After 60 s the pause of 120 s still holds. The further 61 s make 121 s, and the pack then
  // leaves without another call to runQueue.
  advance(60s);
  EXPECT_TRUE(pack(second));
  advance(61s);
  EXPECT_TRUE(test::waitUntil([&] { return !pack(second) && !upload->busy(); }));
  EXPECT_TRUE(held(second)["complete"].get<bool>());
}

TEST_F(DiagExchangeTest, SignedOutPacksGoThroughThePreAuthOperation) {
  // The flag is set before the exchange, which asks for it when choosing the operation.
  signedIn = false;
  const std::string id = queueBuilt();
  EXPECT_EQ(exchange(id), Outcome::uploaded);
  EXPECT_EQ(held(id)["operation"], "client.diag.upload_preauth");
}

}  // namespace
}  // namespace kq
