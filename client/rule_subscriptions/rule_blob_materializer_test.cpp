// The production materializer through the store's refresh: the blob cache, the verified download,
// the replay of queued edits, and what stands in when a load fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "client/foundation/async/shared_task.h"
#include "client/foundation/async/worker.h"
#include "client/foundation/errors/app_exception.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/errors/routing_exceptions.h"
#include "client/foundation/errors/rule_subscription_exceptions.h"
#include "client/foundation/platform/atomic_file.h"
#include "client/foundation/platform/file_identity.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/foundation/text/sha256_text.h"
#include "client/routing/rule_blob.h"
#include "client/rule_subscriptions/rule_blob_materializer.h"
#include "client/rule_subscriptions/rule_subscriptions.h"
#include "client/rule_subscriptions/rule_work_runner.h"
#include "client/rule_subscriptions/testing/held_rule_work_runner.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

Bytes blobOf(std::vector<std::string> blocked, std::vector<std::string> direct = {}) {
  RoutingRuleLists lists;
  lists.version = "v";
  lists.airportId = "ap";
  lists.blockDomains = std::move(blocked);
  lists.directDomains = std::move(direct);
  return encodeRoutingRulesBinary(lists);
}

std::string digestOf(const Bytes& bytes) {
  return sha256Hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

class MaterializerFixture : public testing::Test {
 protected:
  MaterializerFixture() : prefs_(dir_.file("prefs.json")) {
    prefs_.setString("rule_sub_account_owner_v1", "u1");
    RuleSubscriptionsDeps deps;
    deps.preferences = &prefs_;
    deps.clock = &clock_;
    deps.currentAirportIdOrDefault = [this] { return airport_; };
    deps.loginGeneration = [] { return std::int64_t{1}; };
    deps.accountOwnerId = [] { return std::optional<std::string>("u1"); };
    deps.query = [this](std::string action, Json) -> QCoro::Task<Json> {
      actions_.push_back(action);
      co_return Json{{"subscriptions", subscriptions_}, {"default_groups", Json::array()}};
    };
    store_ = std::make_unique<RuleSubscriptions>(std::move(deps));
    RuleBlobMaterializerDeps m;
    m.store = store_.get();
    m.cacheDir = [this] { return dir_.path() / "rule_sub_blobs"; };
    m.clock = &clock_;
    m.runner = &runner_;
    m.download = [this](std::string airportId, std::string sha256) -> QCoro::Task<Bytes> {
      downloads_.push_back(airportId + "/" + sha256);
      if (gate_) {
        const SharedTask<void> gate = gate_->future();
        co_await gate;
      }
      if (downloadFailure_) std::rethrow_exception(downloadFailure_);
      const auto byDigest = servedByDigest_.find(sha256);
      Bytes body = byDigest != servedByDigest_.end() ? byDigest->second : served_;  // a copy: not a member moved out
      co_return body;
    };
    materializer_ = std::make_unique<RuleBlobMaterializer>(std::move(m));
    store_->setMaterializer(materializer_.get());
  }
  // A read-ahead's last turns may still be on their way back once a load is done.
  ~MaterializerFixture() override { test::waitUntil([] { return workersInFlight() == 0; }); }

  // The panel lists one subscription whose record names `blob`.
  void publish(const Bytes& blob, const std::string& action = "DIRECT", std::int64_t blocked = 0) {
    subscriptions_ = Json::array({Json{{"id", "s1"},
                                       {"name", "Ads"},
                                       {"default_action", action},
                                       {"sha256", digestOf(blob)},
                                       {"action_breakdown", {{"block", blocked}}}}});
  }
  std::vector<MaterializedRuleSubscription> refresh() { return test::waitFor(store_->refresh()); }
  std::string failureText() const {
    const auto* list = store_->subscriptions("ap");
    return list && !list->empty() ? list->front().blobFailureText.value_or("") : "";
  }
  std::filesystem::path cacheFile() const { return materializer_->blobCacheFile("s1"); }

  test::TempDir dir_;
  PreferencesStore prefs_;
  test::FakeClock clock_;
  std::string airport_ = "ap";
  Json subscriptions_ = Json::array();
  Bytes served_;
  std::map<std::string, Bytes> servedByDigest_;  // else served_
  std::exception_ptr downloadFailure_;
  std::optional<Completer<void>> gate_;
  std::vector<std::string> downloads_;
  std::vector<std::string> actions_;
  test::HeldRuleWorkRunner runner_;
  std::unique_ptr<RuleSubscriptions> store_;
  std::unique_ptr<RuleBlobMaterializer> materializer_;
};

TEST_F(MaterializerFixture, DownloadedBlobIsCachedAndTheMatchingFileServesTheNextLoad) {
  served_ = blobOf({"ads.example"});
  publish(served_);
  auto first = refresh();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].rules.blockDomains.texts(), std::vector<std::string>{"ads.example"});
  EXPECT_EQ(downloads_, std::vector<std::string>{"ap/" + digestOf(served_)});
  EXPECT_EQ(cacheFile().filename().string(), sha256Hex("s1") + ".rlrb");
  EXPECT_EQ(readFileBytes(cacheFile()).value(), std::string(served_.begin(), served_.end()));

  // A fresh process: nothing in memory, the file on disk is the blob.
  store_->clearAccountState();
  auto second = refresh();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].rules.blockDomains.texts(), std::vector<std::string>{"ads.example"});
  EXPECT_EQ(downloads_.size(), 1u);
}

TEST_F(MaterializerFixture, StaleCacheFileIsReplacedAndABadDownloadNeverWritten) {
  served_ = blobOf({"new.example"});
  publish(served_);
  writeFileAtomic(cacheFile(), "stale bytes");
  auto lists = refresh();
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].rules.blockDomains.texts(), std::vector<std::string>{"new.example"});
  EXPECT_EQ(readFileBytes(cacheFile()).value(), std::string(served_.begin(), served_.end()));

  // The record now names a blob the server does not hand out.
  std::filesystem::remove(cacheFile());
  store_->clearAccountState();
  publish(blobOf({"other.example"}));
  EXPECT_TRUE(refresh().empty());
  EXPECT_FALSE(std::filesystem::exists(cacheFile()));
  EXPECT_TRUE(failureText().starts_with("规则文件校验不符，本次未生效"));
}

TEST_F(MaterializerFixture, UnchangedBlobReusesTheListsAndReplaysEachQueuedEditOnce) {
  served_ = blobOf({"ads.example"});
  publish(served_);
  ASSERT_EQ(refresh().size(), 1u);
  store_->clearAccountState();
  RuleSubscriptionMutationOp op{"op-1", "s1", {RuleEntry("track.example", RuleEntryAction::block)}, {}, {}, 1};
  prefs_.setString("rule_sub_pending_v1__ap", Json::array({op.toJson()}).dump());

  auto first = refresh();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].rules.blockDomains.texts(), (std::vector<std::string>{"ads.example", "domain:track.example"}));
  EXPECT_EQ(first[0].appliedOperationIds, std::set<std::string>{"op-1"});
  std::filesystem::remove(cacheFile());  // the next load must come from memory

  auto second = refresh();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].rules.blockDomains.texts(), (std::vector<std::string>{"ads.example", "domain:track.example"}));
  EXPECT_EQ(downloads_.size(), 1u);
}

// A cache file digested once is taken on its identity; any change of the file digests it again,
// and a foreign or cut blob is refused and fetched again.
TEST_F(MaterializerFixture, AChangedCacheFileIsDigestedAgain) {
  const Bytes good = blobOf({"ads.example"});
  const Bytes foreign = blobOf({"bds.example"});
  ASSERT_EQ(foreign.size(), good.size());
  const auto text = [](const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); };
  struct Row {
    const char* name;
    std::function<void(const std::filesystem::path&)> change;
    bool refused;  // the file no longer holds the record's blob
  };
  const Row rows[] = {
      {"rewritten in place, same size",
       [&](const std::filesystem::path& file) {
         std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
         out.write(reinterpret_cast<const char*>(foreign.data()), static_cast<std::streamsize>(foreign.size()));
       },
       true},
      {"renamed over, same size", [&](const std::filesystem::path& file) { writeFileAtomic(file, text(foreign)); }, true},
      {"cut short",
       [&](const std::filesystem::path& file) { std::filesystem::resize_file(file, good.size() / 2); }, true},
      {"touched",
       [](const std::filesystem::path& file) {
         std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now());
       },
       false},
      {"renamed over by the same bytes", [&](const std::filesystem::path& file) { writeFileAtomic(file, text(good)); },
       false},
  };
  served_ = good;
  publish(good);
  const auto fromTheCache = [this] {
    store_->clearAccountState();
    runner_.names.clear();
    downloads_.clear();
    return refresh();
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    writeFileAtomic(cacheFile(), text(good));
    ASSERT_TRUE(test::waitUntil([&] {
      const std::optional<FileIdentity> identity = fileIdentityOf(cacheFile());
      return identity && isFileIdentitySettled(*identity, std::chrono::system_clock::now());
    }));
    ASSERT_EQ(fromTheCache().size(), 1u);
    EXPECT_TRUE(runner_.ran("rule-blob-cache-check"));
    // Proven: the same file is read and decoded without a second digest, by the worker that
    // decodes it and the reader beside it.
    auto proven = fromTheCache();
    ASSERT_EQ(proven.size(), 1u);
    EXPECT_EQ(proven[0].rules.blockDomains.texts(), std::vector<std::string>{"ads.example"});
    EXPECT_EQ(runner_.names, (std::vector<std::string>{"rule-blob-cache-read", "rule-blob-cache-read-ahead"}));
    EXPECT_TRUE(downloads_.empty());

    row.change(cacheFile());
    auto lists = fromTheCache();
    EXPECT_TRUE(runner_.ran("rule-blob-cache-check"));
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].rules.blockDomains.texts(), std::vector<std::string>{"ads.example"});
    EXPECT_EQ(downloads_.size(), row.refused ? 1u : 0u);
    EXPECT_EQ(readFileBytes(cacheFile()).value(), text(good));
  }
}

// Fails the first runs of one name, as a runner with no thread for them would.
class RefusingRunner final : public RuleWorkRunner {
 public:
  RefusingRunner(std::string refused, int times) : refused_(std::move(refused)), left_(times) {}
  std::vector<std::string> names;

  QCoro::Task<void> run(std::string threadName, std::function<void()> work) override {
    names.push_back(threadName);
    if (threadName == refused_ && left_ > 0) {
      --left_;
      throw StateError("no thread for " + threadName);
    }
    co_await threadRuleWorkRunner().run(std::move(threadName), std::move(work));
  }

 private:
  const std::string refused_;
  int left_;
};

// Proven cache files are read by a reader a piece of each in turn and decoded by three workers as
// the bytes arrive, each worker going on to the next file. A file that needs its digest, a missing
// file, workers that never ran and a reader that never ran leave the lanes or the workers to read
// the files themselves, with the same lists.
TEST_F(MaterializerFixture, ProvenCacheFilesAreReadAheadOfTheLanes) {
  std::vector<std::string> all;
  std::map<std::string, std::string> digests;
  subscriptions_ = Json::array();
  for (int i = 1; i <= 5; ++i) {
    const std::string id = "s" + std::to_string(i);
    // Enough hosts that a file arrives in more than one piece.
    std::vector<std::string> hosts;
    for (int h = 0; h < 20000; ++h) hosts.push_back(id + "-" + std::to_string(h) + ".example");
    const Bytes blob = blobOf(hosts);
    digests[id] = digestOf(blob);
    servedByDigest_[digests[id]] = blob;
    all.insert(all.end(), hosts.begin(), hosts.end());
    subscriptions_.push_back({{"id", id}, {"name", id}, {"default_action", "DIRECT"}, {"sha256", digests[id]},
                              {"priority", i}});
  }
  const auto blocked = [](const std::vector<MaterializedRuleSubscription>& out) {
    std::vector<std::string> hosts;
    for (const MaterializedRuleSubscription& one : out)
      for (const std::string& host : one.rules.blockDomains.texts()) hosts.push_back(host);
    return hosts;
  };
  const auto fromTheCache = [this] {
    store_->clearAccountState();
    runner_.names.clear();
    downloads_.clear();
    return refresh();
  };
  const auto settled = [&] {
    return test::waitUntil([&] {
      for (const auto& [id, digest] : digests) {
        const std::optional<FileIdentity> identity = fileIdentityOf(materializer_->blobCacheFile(id));
        if (!identity || !isFileIdentitySettled(*identity, std::chrono::system_clock::now())) return false;
      }
      return true;
    });
  };
  const auto count = [](const std::vector<std::string>& names, const char* name) {
    return std::count(names.begin(), names.end(), name);
  };
  ASSERT_TRUE(blocked(refresh()) == all);
  ASSERT_TRUE(settled());
  ASSERT_TRUE(blocked(fromTheCache()) == all);  // digests every file once

  EXPECT_TRUE(blocked(fromTheCache()) == all);
  EXPECT_EQ(count(runner_.names, "rule-blob-cache-read"), 3);
  EXPECT_EQ(count(runner_.names, "rule-blob-cache-read-ahead"), 1);
  EXPECT_FALSE(runner_.ran("rule-blob-cache-check"));
  EXPECT_TRUE(downloads_.empty());

  // Materializers of their own, with runners that refuse the reader or the workers, over the same
  // cache: the first load of each digests the files, a second takes them as proven. The names are
  // the last load's.
  const auto refusedBy = [&](RefusingRunner& refusing, int loads) {
    RuleBlobMaterializerDeps m;
    m.store = store_.get();
    m.cacheDir = [this] { return dir_.path() / "rule_sub_blobs"; };
    m.clock = &clock_;
    m.runner = &refusing;
    m.download = [](std::string, std::string) -> QCoro::Task<Bytes> {
      throw StateError("the cache holds every blob");
      co_return Bytes{};
    };
    RuleBlobMaterializer refused(std::move(m));
    store_->setMaterializer(&refused);
    for (int i = 0; i < loads; ++i) {
      refusing.names.clear();
      EXPECT_TRUE(blocked(fromTheCache()) == all);
    }
    store_->setMaterializer(materializer_.get());
  };
  RefusingRunner noReader("rule-blob-cache-read-ahead", 2);
  refusedBy(noReader, 2);
  EXPECT_EQ(count(noReader.names, "rule-blob-cache-read"), 3);  // the workers read the files themselves
  EXPECT_EQ(count(noReader.names, "rule-blob-cache-check"), 0);
  RefusingRunner noWorkers("rule-blob-cache-read", 3);
  refusedBy(noWorkers, 1);
  EXPECT_EQ(count(noWorkers.names, "rule-blob-cache-read"), 3 + 5);  // refused, then each lane's own read

  // A worker's file and a reader's file rewritten with other bytes, one removed: downloaded.
  writeFileAtomic(materializer_->blobCacheFile("s2"), "not the blob");
  std::filesystem::remove(materializer_->blobCacheFile("s4"));
  writeFileAtomic(materializer_->blobCacheFile("s5"), std::string(1000, 'x'));
  EXPECT_TRUE(blocked(fromTheCache()) == all);
  std::vector<std::string> changed{"ap/" + digests["s2"], "ap/" + digests["s4"], "ap/" + digests["s5"]};
  std::sort(changed.begin(), changed.end());
  std::sort(downloads_.begin(), downloads_.end());
  EXPECT_EQ(downloads_, changed);
}

// The queued edit reaches the panel while the blob, loaded for the record as it was, decodes: the
// edit has left the queue but the lists must still carry it.
TEST_F(MaterializerFixture, AnEditConfirmedDuringTheDecodeIsStillReplayed) {
  served_ = blobOf({"ads.example"});
  publish(served_);
  ASSERT_EQ(refresh().size(), 1u);
  store_->clearAccountState();  // the blob now comes from the cache file, through the decode
  RuleSubscriptionMutationOp op{"op-1", "s1", {RuleEntry("track.example", RuleEntryAction::block)}, {}, {}, 1};
  prefs_.setString("rule_sub_pending_v1__ap", Json::array({op.toJson()}).dump());

  runner_.hold(true);
  QCoro::Task<std::vector<MaterializedRuleSubscription>> running = store_->refresh();
  test::waitUntil([&] {
    const auto* queue = store_->pendingMutations("ap");
    return queue && queue->empty() && store_->mutationDrainsRunning() == 0;
  });
  EXPECT_EQ(std::count(actions_.begin(), actions_.end(), "user.update_rule_entries"), 1);
  runner_.hold(false);
  auto lists = test::waitFor(std::move(running));
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].rules.blockDomains.texts(), (std::vector<std::string>{"ads.example", "domain:track.example"}));
  EXPECT_EQ(lists[0].appliedOperationIds, std::set<std::string>{"op-1"});
}

// What a failed load leaves in force, by what the record and the last good version block.
TEST_F(MaterializerFixture, FailedLoadFallsBackByWhatBlocks) {
  struct Case {
    const char* name;
    bool earlier;             // a good version was materialised before
    const char* earlierAction;
    const char* action;
    std::int64_t blocked;
    const char* thrown;       // the connect's refusal, or none
    std::optional<std::string> keptBlock;  // the lists used, or skipped
    const char* shown;
  };
  const std::string refusal = "拦截规则“Ads”不可用，已取消本次连接以避免放行";
  const Case cases[] = {
      {"new reject", false, "", "BLOCK", 0, refusal.c_str(), std::nullopt, "规则文件下载失败，本次未生效"},
      {"new block entries", false, "", "DIRECT", 3, refusal.c_str(), std::nullopt, "规则文件下载失败，本次未生效"},
      {"new direct", false, "", "DIRECT", 0, nullptr, std::nullopt, "规则文件下载失败，本次未生效"},
      {"now blocking", true, "DIRECT", "BLOCK", 0, refusal.c_str(), std::nullopt, "规则文件下载失败，本次未生效"},
      {"still blocking", true, "BLOCK", "BLOCK", 0, nullptr, "old.example", "规则更新失败，当前连接继续使用上次可用版本"},
      {"direct update", true, "DIRECT", "DIRECT", 0, nullptr, "old.example", "规则更新失败，当前连接继续使用上次可用版本"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_->clearAccountState();
    std::filesystem::remove_all(dir_.path() / "rule_sub_blobs");
    downloadFailure_ = nullptr;
    if (c.earlier) {
      served_ = blobOf({"old.example"});
      publish(served_, c.earlierAction);
      ASSERT_EQ(refresh().size(), 1u);
    }
    publish(blobOf({"new.example"}), c.action, c.blocked);
    downloadFailure_ = std::make_exception_ptr(HttpException("V3 rule blob fetch failed"));
    if (c.thrown) {
      try {
        refresh();
        ADD_FAILURE() << "the connect went on";
      } catch (const RuleSubscriptionUnavailableException& e) {
        EXPECT_EQ(e.message(), c.thrown);
      }
    } else {
      auto lists = refresh();
      if (c.keptBlock) {
        ASSERT_EQ(lists.size(), 1u);
        EXPECT_EQ(lists[0].rules.blockDomains.texts(), std::vector<std::string>{*c.keptBlock});
        EXPECT_EQ(lists[0].subscription.sha256, digestOf(blobOf({"new.example"})));
        // The last good entry stays as it was for the next attempt.
        EXPECT_EQ(store_->materialized("s1")->subscription.sha256, digestOf(blobOf({"old.example"})));
      } else {
        EXPECT_TRUE(lists.empty());
        EXPECT_EQ(store_->materialized("s1"), nullptr);
      }
    }
    EXPECT_TRUE(failureText().starts_with(c.shown)) << failureText();
  }
}

TEST_F(MaterializerFixture, LoadBoundedAtTwentySecondsCountsAsTimeout) {
  publish(blobOf({"slow.example"}));
  gate_.emplace();
  QCoro::Task<std::vector<MaterializedRuleSubscription>> running = store_->refresh();
  test::waitUntil([&] { return !downloads_.empty(); });
  clock_.advance(std::chrono::seconds(20));
  EXPECT_TRUE(test::waitFor(std::move(running)).empty());
  EXPECT_TRUE(failureText().starts_with("规则文件下载超时，本次未生效")) << failureText();
  gate_->complete();
}

TEST_F(MaterializerFixture, AirportChangeDuringDownloadStoresNothing) {
  served_ = blobOf({"ads.example"});
  publish(served_);
  gate_.emplace();
  QCoro::Task<std::vector<MaterializedRuleSubscription>> running = store_->refresh();
  test::waitUntil([&] { return !downloads_.empty(); });
  airport_ = "other";
  store_->resetForAirport("other", 1);
  gate_->complete();
  EXPECT_THROW(test::waitFor(std::move(running)), RuleSubscriptionScopeSupersededException);
  EXPECT_EQ(store_->materialized("s1"), nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "rule_sub_blobs" / (sha256Hex("s1") + ".rlrb")));
}

TEST(RuleBlobFailureKindTest, ClassifiesByTypeThenText) {
  struct Case {
    std::exception_ptr error;
    RuleBlobFailureKind kind;
  };
  const Case cases[] = {
      {std::make_exception_ptr(RuleBlobFailure(RuleBlobFailureKind::decode)), RuleBlobFailureKind::decode},
      // The kind raised wins over a text that would read as another.
      {std::make_exception_ptr(RuleBlobFailure(RuleBlobFailureKind::integrity, "blob fetch failed")),
       RuleBlobFailureKind::integrity},
      {std::make_exception_ptr(StateError("response body exceeded limit of 10485760 bytes")), RuleBlobFailureKind::sizeLimit},
      {std::make_exception_ptr(StateError("SocketException: connection reset")), RuleBlobFailureKind::download},
      {std::make_exception_ptr(TimeoutException(std::chrono::seconds(20))), RuleBlobFailureKind::timeout},
      {std::make_exception_ptr(RoutingRulesBinaryDecodeException("bad magic 00")), RuleBlobFailureKind::decode},
      {std::make_exception_ptr(HttpException("V3 rule blob exceeds size limit")), RuleBlobFailureKind::sizeLimit},
      {std::make_exception_ptr(HttpException("V3 rule blob response digest mismatch")), RuleBlobFailureKind::integrity},
      {std::make_exception_ptr(HttpException("V3 rule blob request deadline exceeded")), RuleBlobFailureKind::timeout},
      {std::make_exception_ptr(HttpException("V3 rule blob fetch failed")), RuleBlobFailureKind::download},
      {std::make_exception_ptr(StateError("something else")), RuleBlobFailureKind::unknown},
  };
  for (const Case& c : cases) EXPECT_EQ(classifyRuleBlobFailure(c.error), c.kind) << enumName(c.kind);
}

}  // namespace
}  // namespace kq
