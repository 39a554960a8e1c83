/*
 * Drives DiagUpload with real stores in a temporary folder, a fake clock and a scripted server in
 * place of the panel. A typical test queues a pack, scripts replies or failures, runs one exchange
 * or moves the clock, and then checks the outcome, the pack's remaining wait, the requests sent
 * and the files left. The fixture's reset() rebuilds the uploader and both stores but keeps the
 * folder, key, clock and server, which makes it act as a restart of the client. The policy limits
 * and the quota's normalization are tested without the fixture.
 */
#include "client/telemetry/diag_upload.h"

#include <deque>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/platform/atomic_file.h"
#include "client/foundation/text/byte_text.h"
#include "client/foundation/text/sha256_text.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Outcome = DiagUploadOutcome;

// The panel's side of the exchange: asks for every chunk in order and completes; a scripted reply
// (an answer or a failure) is used first when one is queued.
struct ScriptedServer {
  // When error is set it is thrown and the answer is ignored.
  struct Reply {
    json answer;
    std::exception_ptr error = nullptr;
  };
  std::deque<Reply> script;
  std::vector<std::pair<std::string, json>> requests;
  std::size_t chunkBytes = DiagUpload::kChunkBytes;

  // Taken from the latest offer answered without a script. A scripted offer leaves it untouched,
  // so tests that script an upload decision script the chunk answers as well.
  std::size_t packBytes = 0;

  json answer(const std::string& action, const json& params) {
    // Recorded before a reply is chosen, so requests that fail also show up in steps().
    requests.emplace_back(action, params);
    if (!script.empty()) {
      // Copied and popped before the throw, so a scripted failure is used up like an answer.
      Reply reply = script.front();
      script.pop_front();
      if (reply.error) std::rethrow_exception(reply.error);
      return reply.answer;
    }
    if (params["step"] == "offer") {
      packBytes = params["pack_bytes"].get<std::size_t>();
      return {{"decision", "upload"}, {"next_seq", 0}, {"chunk_bytes", chunkBytes}};
    }
    // The pack is complete once the chunks up to this one cover it. With 600000 bytes in chunks of
    // 100000, seq 4 gives 500000 and asks for chunk 5; seq 5 gives 600000 and completes.
    const std::size_t next = params["seq"].get<std::size_t>() + 1;
    if (next * chunkBytes >= packBytes) return {{"decision", "upload"}, {"complete", true}};
    return {{"decision", "upload"}, {"next_seq", next}, {"chunk_bytes", chunkBytes}};
  }
  std::vector<std::string> steps() const {
    std::vector<std::string> out;
    for (const auto& [action, params] : requests)
      out.push_back(params["step"] == "offer" ? "offer" : "chunk " + params["seq"].dump());
    return out;
  }
};

// Kept as a pointer so that the failure can wait in the script and be thrown later, inside the
// transport call.
std::exception_ptr httpFailure(EncryptedHttpException::Fields fields) {
  return std::make_exception_ptr(EncryptedHttpException(std::move(fields)));
}

class DiagUploadTest : public ::testing::Test {
 protected:
  DiagUploadTest() { reset(); }
  // The uploader's callbacks use this fixture through "this", so running work has to end before
  // the members go.
  ~DiagUploadTest() override { settle(); }

  // Moves the clock; a planning pass its timer started runs to its end.
  void advance(std::chrono::milliseconds by) {
    clock.advance(by);
    settle();
  }
  void settle() {
    // There is no uploader yet when the constructor calls reset().
    if (upload) test::waitUntil([&] { return !upload->busy(); });
    test::drainEvents();
  }

  void reset() {
    settle();
    // The uploader goes first because it was built on the two stores replaced below.
    upload.reset();
    queueStore = std::make_unique<DiagQueueStore>(DiagQueueStore::Environment{
        [this] { return std::optional(diag()); },
        [this]() -> QCoro::Task<JournalKeyBytes> { co_return std::make_shared<const std::vector<std::uint8_t>>(key); }});
    quotaStore = std::make_unique<DiagQuotaStore>([this] { return std::optional(diag()); });
    DiagUpload::Environment env;
    // The callbacks read server and signedIn through the fixture, so a test can change either
    // after the uploader is built.
    env.transport = [this](std::string action, json params) -> QCoro::Task<json> {
      co_return server.answer(action, params);
    };
    env.signedIn = [this]() -> QCoro::Task<bool> { co_return signedIn; };
    // Accepts exactly one header value and limits it to 1..300 seconds. "5" comes out as 5, so the
    // 60 s wait expected for it in ExchangeAnswers is the uploader's own minimum.
    env.retryAfter = [](const std::vector<std::string>& values) -> std::optional<int> {
      if (values.size() != 1) return std::nullopt;
      return std::clamp(std::stoi(values[0]), 1, 300);
    };
    upload = std::make_unique<DiagUpload>(std::move(env), *queueStore, *quotaStore, clock, 7);
  }
  fs::path diag() const { return dir.path() / "diag"; }

  // The stage is part of the merge key, so tests pass different stages to keep packs apart and the
  // same one to make them merge.
  DiagOccurrence occurrence(bool visible = false, std::string stage = "tls") {
    DiagOccurrence o;
    o.trigger = DiagTrigger::connectFailed;
    o.visible = visible;
    o.code = "KQ-C201";
    o.stage = std::move(stage);
    o.first = clock.now();
    // Each occurrence gets the next request id, which lets a test see that a merge kept both
    // marks.
    o.rids = {{"00112233445566" + hex2(++rids), clock.now()}};
    return o;
  }
  // The mask keeps the number to two digits, which fill the buffer together with the terminator.
  static std::string hex2(int n) {
    char text[3];
    std::snprintf(text, sizeof text, "%02x", n & 0xff);
    return text;
  }
  DiagUpload::Build build(std::size_t bytes = 1000) {
    // The number is taken when the builder is made, not when it runs, so ids follow the order of
    // the build() calls. The first is 31 zeros and a 1.
    const int n = ++packs;
    return [n, bytes]() -> QCoro::Task<DiagPack> {
      DiagPack pack;
      char id[33];
      std::snprintf(id, sizeof id, "%032x", n);
      pack.packId = id;
      // The bytes depend on the pack number, so packs of equal size still differ in content. They
      // are not real gzip data, only a payload to split and hash.
      for (std::size_t i = 0; i < bytes; ++i) pack.gz.push_back(static_cast<char>((i * 131 + n) & 0xff));
      pack.sha256 = sha256Hex(pack.gz);
      pack.jsonBytes = bytes * 3;
      pack.network = "wifi";
      pack.versions = json{{"platform", "linux"}, {"app_version", "1.2.52"}, {"build", "52"}};
      co_return pack;
    };
  }
  std::string queue(DiagOccurrence o, std::size_t bytes = 1000) {
    auto id = test::waitFor(upload->queuePack(std::move(o), build(bytes)));
    // A pack that was not queued fails the test here, and the empty id returned matches no pack.
    EXPECT_TRUE(id);
    return id.value_or("");
  }
  // The pointer leads into the uploader's own queue, so it is looked up afresh instead of being
  // kept across changes.
  const QueuedDiagPack* pack(const std::string& id) const {
    for (const auto& q : upload->queue())
      if (q.pack.packId == id) return &q;
    return nullptr;
  }
  // The pack must still be queued, as the lookup is not checked for null. Fractions of a second
  // are cut off.
  std::chrono::seconds waitOf(const std::string& id) const {
    return std::chrono::duration_cast<std::chrono::seconds>(pack(id)->notBefore - clock.now());
  }
  // Runs one exchange directly, without waiting for the pack to be due; the back-off test relies
  // on this to retry the same pack without moving the clock.
  Outcome exchange(const std::string& id, std::optional<std::chrono::system_clock::time_point> deadline = {}) {
    return test::waitFor(upload->uploadPack(id, upload->todayQuota(), deadline));
  }
  void script(json answer) { server.script.push_back({std::move(answer), nullptr}); }
  void fail(std::exception_ptr error) { server.script.push_back({json(), std::move(error)}); }

  // Members are destroyed in reverse order: the uploader, then the stores, and the folder last.
  test::TempDir dir;
  test::FakeClock clock;
  // Survives reset(), so records sealed before it can be opened afterwards.
  std::vector<std::uint8_t> key = std::vector<std::uint8_t>(32, 7);
  ScriptedServer server;
  bool signedIn = true;
  int rids = 0;
  int packs = 0;
  std::unique_ptr<DiagQueueStore> queueStore;
  std::unique_ptr<DiagQuotaStore> quotaStore;
  std::unique_ptr<DiagUpload> upload;
};

TEST_F(DiagUploadTest, RepeatsInsideTheMergeWindowJoinOnePack) {
  const std::string first = queue(occurrence());
  // Moves the clock without settling; 10 s is inside the 30 s window, so the next occurrence joins
  // the first pack.
  clock.advance(10s);
  EXPECT_EQ(queue(occurrence()), first);
  ASSERT_EQ(upload->queue().size(), 1u);
  EXPECT_EQ(pack(first)->occurrence.merged, 2);
  EXPECT_EQ(pack(first)->occurrence.rids.size(), 2u);
  // The planning timer offers the pack at 30 s; that offer fails, so the pack stays unregistered.
  fail(std::make_exception_ptr(std::runtime_error("reset")));
  // With the 10 s above the clock stands at 31 s, past the pack's due time and past the merge
  // window.
  advance(21s);
  EXPECT_EQ(server.steps(), std::vector<std::string>{"offer"});
  EXPECT_NE(queue(occurrence()), first);  // 31 s after the first
  EXPECT_NE(queue(occurrence(false, "dns")), first);  // another merge key
  EXPECT_EQ(upload->queue().size(), 3u);
  // A background pack waits a window; a visible one is due at once.
  EXPECT_EQ(waitOf(upload->queue().back().pack.packId), 30s);
  // The new stage keeps this one from merging, so its wait shows what visibility alone does.
  const std::string visible = queue(occurrence(true, "visible_one"));
  EXPECT_EQ(waitOf(visible), 0s);
}

TEST_F(DiagUploadTest, AVisibleRepeatWaitsForTheWindowAfterAnExchangeOfItsKey) {
  const std::string first = queue(occurrence(true));
  EXPECT_EQ(exchange(first), Outcome::uploaded);
  // The exchange opened a 30 s window for this key; 12 s of it have passed, which leaves 18 s.
  clock.advance(12s);
  const std::string again = queue(occurrence(true));
  EXPECT_EQ(waitOf(again), 18s);
}

TEST_F(DiagUploadTest, PruneEvictsTheOldestBackgroundPackAndExpiredOnes) {
  const std::string visible = queue(occurrence(true, "v"));
  std::vector<std::string> ids;
  // Distinct stages prevent merging, so the visible pack and these make 31. The queue holds 30:
  // the oldest background pack is evicted although the visible one is older still.
  for (int i = 0; i < 30; ++i) ids.push_back(queue(occurrence(false, "s" + std::to_string(i))));
  ASSERT_EQ(upload->queue().size(), 30u);
  EXPECT_TRUE(pack(visible));
  EXPECT_FALSE(pack(ids[0]));
  EXPECT_FALSE(fs::exists(diag() / "queue" / (ids[0] + ".kqdq")));
  EXPECT_TRUE(fs::exists(diag() / "queue" / (ids[1] + ".kqdq")));
  // Packs older than a week are gone with their files when the queue is read back.
  QueuedDiagPack old = *pack(ids[5]);
  old.pack.packId = std::string(31, '0') + "e";
  // One second past the week.
  old.created = clock.now() - std::chrono::hours(24 * 7) - 1s;
  test::waitFor(queueStore->write(old.pack.packId, diagQueueRecord(old)));
  // A new uploader has an empty queue in memory, so what the kick finds comes from the files.
  reset();
  test::waitFor(upload->kick());
  settle();
  EXPECT_FALSE(pack(old.pack.packId));
  EXPECT_FALSE(fs::exists(diag() / "queue" / (old.pack.packId + ".kqdq")));
}

TEST_F(DiagUploadTest, PoliciesPauseStopAndCapUploads) {
  struct Case {
    const char* name;
    json policy;
    std::chrono::seconds paused;
  };
  const Case cases[] = {
      {"off for its lifetime", json{{"mode", "off"}, {"ttl_s", 3600}}, 3600s},
      {"paused", json{{"mode", "paused"}, {"pause_s", 120}}, 120s},
      {"on", json{{"mode", "on"}}, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh uploader carries no policy over from the previous row.
    reset();
    const std::string id = queue(occurrence(true, "first"));
    // The policy rides on an ordinary answer: this pack is done, and the policy applies from the
    // next one on.
    script(json{{"decision", "have"}, {"policy", c.policy}});
    EXPECT_EQ(exchange(id), Outcome::uploaded);
    const std::string next = queue(occurrence(true, "second"));
    // Requests pile up over the rows, so only the difference from this count matters.
    const auto before = server.requests.size();
    const Outcome outcome = test::waitFor(upload->runQueue());
    if (c.paused > 0s) {
      EXPECT_EQ(outcome, Outcome::deferred);
      // One second before the pause ends nothing may be sent; the last second then lets the timer
      // send the pack without another call.
      advance(c.paused - 1s);
      EXPECT_EQ(server.requests.size(), before);
      EXPECT_TRUE(pack(next));
      advance(1s);
      EXPECT_FALSE(pack(next));
      EXPECT_GT(server.requests.size(), before);
    } else {
      EXPECT_EQ(outcome, Outcome::uploaded);
    }
  }
}

TEST(DiagUploadPolicy, LimitsAndWindows) {
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  // Without unlocked_s, 500 packs are cut to 100. A byte limit below the ceiling is taken as it
  // is, and a merge window of 10 s is raised to 30 s.
  DiagUploadPolicy locked{json{{"max_packs_day", 500}, {"max_bytes_day", 5}, {"merge_window_s", 10}}, at};
  EXPECT_EQ(locked.maxPacksDay(at), 100);
  EXPECT_EQ(locked.maxBytesDay(at), 5);
  EXPECT_EQ(locked.mergeWindowS(), 30);
  // The higher limit holds for 60 s from the time the policy arrived: second 59 still has it,
  // second 60 does not. Expiry likewise begins exactly at second 100.
  DiagUploadPolicy unlocked{json{{"max_packs_day", 500}, {"unlocked_s", 60}, {"ttl_s", 100}}, at};
  EXPECT_EQ(unlocked.maxPacksDay(at + 59s), 500);
  EXPECT_EQ(unlocked.maxPacksDay(at + 60s), 100);
  EXPECT_FALSE(unlocked.expired(at + 99s));
  EXPECT_TRUE(unlocked.expired(at + 100s));
  // Values of the wrong type or sign fall back to defaults. In the list the 7 is skipped without
  // spoiling the valid name beside it.
  DiagUploadPolicy odd{json{{"mode", 3}, {"ttl_s", -1}, {"triggers_off", json::array({7, "rule_load_failed"})}}, at};
  EXPECT_EQ(odd.mode(), "on");
  EXPECT_EQ(odd.ttlS(), 21600);
  EXPECT_TRUE(odd.triggerOff(DiagTrigger::ruleLoadFailed));
  EXPECT_FALSE(odd.triggerOff(DiagTrigger::connectFailed));
}

TEST_F(DiagUploadTest, ADaysQuotaHoldsBackgroundPacksUntilMidnightButRegistersAVisibleOne) {
  clock.advance(10h);
  fs::create_directories(diag());
  // 100 packs is the daily ceiling without an unlock. The file is written before the test queues
  // anything, because the quota store keeps the first map it reads.
  writeFileAtomic(diag() / "quota.json", json{{"day", utcDayKey(clock.now())}, {"packs", 100}, {"bytes", 5}}.dump());
  const std::string background = queue(occurrence(false, "bg"));
  const std::string visible = queue(occurrence(true, "vis"));
  // Passes the 30 s a background pack waits, so both packs are due.
  advance(31s);
  // Rounds down to the start of the UTC day and adds one day, giving the next midnight.
  const auto midnight = std::chrono::floor<std::chrono::days>(clock.now()) + std::chrono::days(1);
  EXPECT_EQ(pack(background)->notBefore, midnight);
  EXPECT_EQ(pack(visible)->notBefore, midnight);
  EXPECT_TRUE(pack(visible)->registered);
  EXPECT_FALSE(pack(background)->registered);
  // The visible pack is offered, which registers it, but no chunk follows; the background pack
  // sends nothing.
  EXPECT_EQ(server.steps(), std::vector<std::string>{"offer"});
  // A quota of another day counts from zero.
  writeFileAtomic(diag() / "quota.json", json{{"day", "2025-01-01"}, {"packs", 100}}.dump());
  // The old store would answer from its cache, so only a new one sees the rewritten file.
  reset();
  EXPECT_EQ(upload->todayQuota(), (json{{"day", utcDayKey(clock.now())}, {"packs", 0}, {"bytes", 0}, {"cellular_bytes", 0}}));
}

TEST_F(DiagUploadTest, ChunksFollowTheServersSizeAndTheQuotaCountsThem) {
  server.chunkBytes = 100000;
  const std::string id = queue(occurrence(true), 600000);
  const json offer = DiagUpload::offerParams(*pack(id), clock.now());
  // The offer counts chunks by the client's own size, as the server's is not known yet. The
  // exchange then sends 6 chunks of 100000 instead of these 3.
  EXPECT_EQ(offer["chunks"], 3);
  EXPECT_EQ(offer["pack_bytes"], 600000);
  EXPECT_EQ(exchange(id), Outcome::uploaded);
  EXPECT_EQ(server.steps(),
            (std::vector<std::string>{"offer", "chunk 0", "chunk 1", "chunk 2", "chunk 3", "chunk 4", "chunk 5"}));
  // Request 0 is the offer, so this is chunk 0.
  const json& chunk = server.requests[1].second;
  const auto data = base64Decode(chunk["data"].get<std::string>());
  ASSERT_TRUE(data);
  EXPECT_EQ(data->size(), 100000u);
  // The hash covers the decoded bytes, not the base64 text.
  EXPECT_EQ(chunk["chunk_sha256"], sha256Hex(std::string(data->begin(), data->end())));
  const json quota = json::parse(*readFileBytes(diag() / "quota.json"));
  EXPECT_EQ(quota["packs"], 1);
  EXPECT_EQ(quota["bytes"], 600000);
  EXPECT_FALSE(pack(id));
  EXPECT_FALSE(fs::exists(diag() / "queue" / (id + ".kqdq")));
}

TEST_F(DiagUploadTest, ExchangeAnswers) {
  using Reply = ScriptedServer::Reply;
  // Replies are used in order, one per request. The wait bounds are compared only for kept and
  // deferred packs.
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    Outcome outcome;
    std::chrono::seconds low, high;  // the wait of a kept or deferred pack
    // An uploaded pack counts only if a chunk was sent: "have" on the offer itself leaves the
    // quota at 0.
    int packsCounted = 0;
  };
  const json upload0{{"decision", "upload"}, {"next_seq", 0}};
  const json resend0{{"decision", "resend"}, {"next_seq", 0}};
  // Deferrals are brought into 600..21600 s and then lengthened by up to a fifth, so 999999 gives
  // 21600 to 25920 and 0 gives 600 to 720. The packs have 1000 bytes and so only chunk 0, which
  // puts next_seq 1 out of range. A retry header of 5 s is raised to 60, while 250 is kept.
  const Case cases[] = {
      {"have on the offer", {{json{{"decision", "have"}}}}, Outcome::uploaded, 0s, 0s, 0},
      {"complete on the first chunk", {{upload0}, {json{{"decision", "upload"}, {"complete", true}}}}, Outcome::uploaded, 0s, 0s, 1},
      {"drop", {{json{{"decision", "drop"}}}}, Outcome::dropped, 0s, 0s},
      {"three resends then done", {{resend0}, {resend0}, {resend0}, {json{{"decision", "have"}}}}, Outcome::uploaded, 0s, 0s, 1},
      {"the fourth resend drops", {{resend0}, {resend0}, {resend0}, {resend0}}, Outcome::dropped, 0s, 0s},
      {"next_seq out of range", {{json{{"decision", "upload"}, {"next_seq", 1}}}}, Outcome::deferred, 600s, 720s},
      {"next_seq missing", {{json{{"decision", "upload"}}}}, Outcome::deferred, 600s, 720s},
      {"defer long", {{json{{"decision", "defer"}, {"retry_after_s", 999999}}}}, Outcome::deferred, 21600s, 25920s},
      {"defer zero", {{json{{"decision", "defer"}, {"retry_after_s", 0}}}}, Outcome::deferred, 600s, 720s},
      {"defer text", {{json{{"decision", "defer"}, {"retry_after_s", "5"}}}}, Outcome::deferred, 600s, 720s},
      {"unknown decision", {{json{{"decision", "later"}}}}, Outcome::kept, 86400s, 86400s},
      {"404", {{json(), httpFailure({.message = "nf", .code = 404, .httpStatus = 404})}}, Outcome::unsupported, 0s, 0s},
      {"429 of 5 s", {{json(), httpFailure({.code = 429, .httpStatus = 429, .retryAfterHeader = std::vector<std::string>{"5"}})}},
       Outcome::kept, 60s, 60s},
      {"503 of 250 s", {{json(), httpFailure({.code = 503, .httpStatus = 503, .retryAfterHeader = std::vector<std::string>{"250"}})}},
       Outcome::kept, 250s, 250s},
      {"429 without a header", {{json(), httpFailure({.code = 429, .httpStatus = 429})}}, Outcome::kept, 60s, 60s},
      {"4001 business", {{json(), httpFailure({.code = 4001, .isBusinessError = true})}}, Outcome::kept, 86400s, 86400s},
      {"1001", {{json(), httpFailure({.code = 1001})}}, Outcome::kept, 3600s, 3600s},
      {"unsupported contract", {{json(), std::make_exception_ptr(ProviderV3ContractIncompatibility("x"))}}, Outcome::unsupported, 0s, 0s},
      {"transport", {{json(), std::make_exception_ptr(std::runtime_error("reset"))}}, Outcome::kept, 60s, 60s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed before the new store is made, so the row starts from a count of zero.
    fs::remove(diag() / "quota.json");
    reset();
    // Assigned in place, which the transport callback sees, as it reaches the server through the
    // fixture.
    server = ScriptedServer{};
    const std::string id = queue(occurrence(true));
    for (const auto& reply : c.replies) server.script.push_back(reply);
    EXPECT_EQ(exchange(id), c.outcome);
    // An empty script shows that the client made as many requests as the row foresees.
    EXPECT_TRUE(server.script.empty());
    if (c.outcome == Outcome::kept || c.outcome == Outcome::deferred) {
      ASSERT_TRUE(pack(id));
      EXPECT_GE(waitOf(id), c.low);
      EXPECT_LE(waitOf(id), c.high);
      EXPECT_FALSE(pack(id)->inFlight);
    } else if (c.outcome == Outcome::unsupported) {
      EXPECT_TRUE(pack(id));
    } else {
      EXPECT_FALSE(pack(id));
    }
    // No quota file means nothing was counted, which reads as 0 here.
    const auto quota = quotaStore->read();
    EXPECT_EQ(quota ? (*quota)["packs"].get<int>() : 0, c.packsCounted);
  }
}

TEST_F(DiagUploadTest, BadRequestsDropOnTheThirdAndTransportFailuresBackOff) {
  const std::string id = queue(occurrence(true));
  for (int i = 0; i < 2; ++i) {
    fail(httpFailure({.code = 4001, .isBusinessError = true}));
    EXPECT_EQ(exchange(id), Outcome::kept);
  }
  // The third bad request is of another kind, a decision that is not a text, yet it adds to the
  // same count as the two business errors and drops the pack.
  script(json{{"decision", 5}});
  EXPECT_EQ(exchange(id), Outcome::dropped);
  EXPECT_FALSE(pack(id));

  const std::string other = queue(occurrence(true, "other"));
  // The wait doubles from 60 s; after 1920 s the next step would be 3840 s and is held at 3600 s.
  const std::chrono::seconds waits[] = {60s, 120s, 240s, 480s, 960s, 1920s, 3600s, 3600s};
  for (const auto wait : waits) {
    fail(std::make_exception_ptr(std::runtime_error("reset")));
    EXPECT_EQ(exchange(other), Outcome::kept);
    EXPECT_EQ(waitOf(other), wait);
  }
  // An answered chunk ends the streak.
  script(json{{"decision", "upload"}, {"next_seq", 0}});
  // The first reply answers the offer and this one the chunk. After it the next failure waits 60 s
  // again instead of 3600 s.
  script(json{{"decision", "defer"}});
  EXPECT_EQ(exchange(other), Outcome::deferred);
  fail(std::make_exception_ptr(std::runtime_error("reset")));
  EXPECT_EQ(exchange(other), Outcome::kept);
  EXPECT_EQ(waitOf(other), 60s);
}

TEST_F(DiagUploadTest, SignedOutUsesThePreAuthOperationAndASignedOutAnswerSwitchesOnce) {
  signedIn = false;
  const std::string id = queue(occurrence(true));
  script(json{{"decision", "have"}});
  EXPECT_EQ(exchange(id), Outcome::uploaded);
  EXPECT_EQ(server.requests.at(0).first, "client.diag.upload_preauth");

  signedIn = true;
  // Cleared so that the indexes below count from this exchange.
  server.requests.clear();
  const std::string again = queue(occurrence(true, "again"));
  // Code 2001 refuses the signed-in operation. The same parameters are sent again under the
  // pre-auth one, and the chunk that follows stays with it.
  fail(httpFailure({.code = 2001}));
  script(json{{"decision", "upload"}, {"next_seq", 0}});
  script(json{{"decision", "upload"}, {"complete", true}});
  EXPECT_EQ(exchange(again), Outcome::uploaded);
  ASSERT_EQ(server.requests.size(), 3u);
  EXPECT_EQ(server.requests[0].first, "client.diag.upload");
  EXPECT_EQ(server.requests[1].first, "client.diag.upload_preauth");
  EXPECT_EQ(server.requests[1].second, server.requests[0].second);
  EXPECT_EQ(server.requests[2].first, "client.diag.upload_preauth");

  // Any other code ends the exchange.
  const std::string third = queue(occurrence(true, "third"));
  // The script holds just this failure. The pack stays queued instead of being sent again under
  // the other operation.
  fail(httpFailure({.code = 2002}));  // not a business error
  EXPECT_EQ(exchange(third), Outcome::kept);
}

TEST_F(DiagUploadTest, KickBringsForwardOnlyShortDeferralsWithoutBadRequests) {
  const std::string near = queue(occurrence(true, "near"));
  const std::string far = queue(occurrence(true, "far"));
  const std::string bad = queue(occurrence(true, "bad"));
  script(json{{"decision", "defer"}, {"retry_after_s", 2250}});  // 45 minutes, jitter at most 9
  EXPECT_EQ(exchange(near), Outcome::deferred);
  script(json{{"decision", "defer"}, {"retry_after_s", 7200}});
  EXPECT_EQ(exchange(far), Outcome::deferred);
  // A FormatException counts as a bad request and holds the pack for a day, which the kick must
  // not shorten.
  fail(std::make_exception_ptr(FormatException("bad")));
  EXPECT_EQ(exchange(bad), Outcome::kept);
  ASSERT_LE(waitOf(near), 3600s);
  // The near pack waits at most 2700 s and becomes due at once. The far one, at 7200 s or more,
  // keeps its wait.
  test::waitFor(upload->kick());
  EXPECT_EQ(waitOf(near), 0s);
  EXPECT_GE(waitOf(far), 7200s);
  EXPECT_EQ(waitOf(bad), 86400s);
}

TEST_F(DiagUploadTest, TheQueueIsReadBackAndUnusableFilesAreCleared) {
  const std::string id = queue(occurrence(true));
  script(json{{"decision", "defer"}, {"retry_after_s", 100}});
  EXPECT_EQ(exchange(id), Outcome::deferred);
  // Copied now, because the pack it belongs to goes away with the uploader in reset().
  const auto notBefore = pack(id)->notBefore;
  const fs::path folder = diag() / "queue";
  // A record whose time is a text; an unreadable file; an old unreadable file; a stale temporary.
  QueuedDiagPack broken = *pack(id);
  broken.pack.packId = std::string(31, '0') + "f";
  json record = diagQueueRecord(broken);
  // This record is sealed properly and opens as a map, so readAll returns it;
  // queuedDiagPackFromRecord then refuses the text where a time belongs.
  record["created_ms"] = "yesterday";
  test::waitFor(queueStore->write(broken.pack.packId, record));
  std::ofstream(folder / "garbage.kqdq") << "not sealed";
  std::ofstream(folder / "old.kqdq") << "not sealed";
  std::ofstream(folder / ".x.tmp") << "half";
  std::ofstream(folder / ".fresh.tmp") << "half";
  // Eight days exceed both the week for unreadable records and the 10 minutes for temporaries. The
  // real file clock is used because readAll measures ages by it, not by the fake clock.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 8);
  fs::last_write_time(folder / "old.kqdq", old);
  fs::last_write_time(folder / ".x.tmp", old);

  reset();
  (void)test::waitFor(upload->kick());
  ASSERT_EQ(upload->queue().size(), 1u);
  const QueuedDiagPack& back = upload->queue()[0];
  EXPECT_EQ(back.pack.packId, id);
  // The deferred answer had registered the pack, and the flag survives in its record.
  EXPECT_TRUE(back.registered);
  EXPECT_TRUE(back.occurrence.visible);
  EXPECT_EQ(back.occurrence.rids.size(), 1u);
  EXPECT_EQ(back.pack.sha256, sha256Hex(back.pack.gz));
  EXPECT_LE(back.notBefore, notBefore);  // the kick brought it forward
  // The broken record stays because it opened, the garbage because it is younger than a week. The
  // fresh temporary could still belong to a write in progress.
  EXPECT_TRUE(fs::exists(folder / (broken.pack.packId + ".kqdq")));
  EXPECT_TRUE(fs::exists(folder / "garbage.kqdq"));
  EXPECT_FALSE(fs::exists(folder / "old.kqdq"));
  EXPECT_FALSE(fs::exists(folder / ".x.tmp"));
  EXPECT_TRUE(fs::exists(folder / ".fresh.tmp"));
}

TEST(DiagQuotaStore, ReadsOnlyWellFormedCounts) {
  // Integers compare by value, so a signed 3 here equals the unsigned 3 in the result. Keys have
  // to come in the same order too, since this JSON type keeps insertion order.
  const std::pair<json, json> cases[] = {
      {json{{"day", "2026-01-01"}, {"packs", 3}, {"bytes", 10}, {"cellular_bytes", 2}},
       json{{"day", "2026-01-01"}, {"packs", 3}, {"bytes", 10}, {"cellular_bytes", 2}}},
      {json{{"day", 5}, {"packs", -1}, {"bytes", "9"}}, json{{"day", ""}, {"packs", 0}, {"bytes", 0}, {"cellular_bytes", 0}}},
  };
  for (const auto& [stored, read] : cases) EXPECT_EQ(DiagQuotaStore::normalized(stored), read) << stored.dump();
  EXPECT_FALSE(DiagQuotaStore::normalized(json::array()));
  test::TempDir dir;
  // The parse error is swallowed, so a damaged file reads like a missing one.
  std::ofstream(dir.path() / "quota.json") << "{broken";
  DiagQuotaStore store([&] { return std::optional(dir.path()); });
  EXPECT_FALSE(store.read());
}

}  // namespace
}  // namespace kq
