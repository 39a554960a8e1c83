#include "client/rule_subscriptions/rule_blob_materializer.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "client/foundation/async/clock.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/async/shared_task.h"
#include "client/foundation/async/timeout.h"
#include "client/foundation/async/ui_dispatch.h"
#include "client/foundation/async/when_all.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/routing_exceptions.h"
#include "client/foundation/errors/rule_subscription_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/platform/atomic_file.h"
#include "client/foundation/platform/file_identity.h"
#include "client/foundation/text/sha256_text.h"
#include "client/foundation/text/strings.h"
#include "client/routing/rule_blob.h"
#include "client/rule_subscriptions/rule_blob_cache_read.h"
#include "client/rule_subscriptions/rule_blob_read_ahead.h"
#include "client/rule_subscriptions/rule_entry_mutations.h"
#include "client/rule_subscriptions/rule_mutation_workers.h"
#include "client/rule_subscriptions/rule_subscriptions.h"
#include "client/rule_subscriptions/rule_work_runner.h"

namespace kq {
namespace {

constexpr auto kLoadLimit = std::chrono::seconds(20);

std::string_view asText(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool isBlocking(const RuleSubscription& record) {
  return record.defaultAction == RuleSubscriptionAction::reject || record.actionBreakdown.block > 0;
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

}  // namespace

RuleBlobMaterializer::RuleBlobMaterializer(RuleBlobMaterializerDeps deps)
    : deps_(std::move(deps)), proven_(std::make_shared<ProvenBlobDigests>()) {}

RuleBlobMaterializer::~RuleBlobMaterializer() = default;

RuleBlobFailureKind classifyRuleBlobFailure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const RuleBlobFailure& e) {
    return e.kind();
  } catch (const TimeoutException&) {
    return RuleBlobFailureKind::timeout;
  } catch (const RoutingRulesBinaryDecodeException&) {
    return RuleBlobFailureKind::decode;
  } catch (...) {
  }
  const std::string text = errorText(failure);
  if (contains(text, "exceeds size limit") || contains(text, "body exceeded limit")) return RuleBlobFailureKind::sizeLimit;
  if (contains(text, "digest mismatch")) return RuleBlobFailureKind::integrity;
  if (contains(text, "deadline exceeded")) return RuleBlobFailureKind::timeout;
  for (std::string_view word : {"HttpException", "SocketException", "ClientException", "blob fetch failed"})
    if (contains(text, word)) return RuleBlobFailureKind::download;
  return RuleBlobFailureKind::unknown;
}

std::string ruleBlobFailureText(RuleBlobFailureKind kind) {
  switch (kind) {
    case RuleBlobFailureKind::sizeLimit: return "规则文件超出大小上限，本次未生效";
    case RuleBlobFailureKind::integrity: return "规则文件校验不符，本次未生效";
    case RuleBlobFailureKind::decode: return "规则内容解析失败，本次未生效";
    case RuleBlobFailureKind::download: return "规则文件下载失败，本次未生效";
    case RuleBlobFailureKind::timeout: return "规则文件下载超时，本次未生效";
    case RuleBlobFailureKind::superseded:
    case RuleBlobFailureKind::unknown: break;
  }
  return "规则内容校验、下载或解析失败，本次未生效";
}

std::filesystem::path RuleBlobMaterializer::blobCacheFile(const std::string& subscriptionId) const {
  const std::filesystem::path dir = deps_.cacheDir();
  std::filesystem::create_directories(dir);
  return dir / (sha256Hex(subscriptionId) + ".rlrb");
}

// A reader sees the old blob or the new one: a crash mid-write never leaves a torn file in use.
void RuleBlobMaterializer::writeCache(const std::string& subscriptionId, const std::vector<std::uint8_t>& bytes) const {
  try {
    writeFileAtomic(blobCacheFile(subscriptionId), asText(bytes));
  } catch (...) {
    appLog("[RuleSubscriptions] blob cache write failed for " + subscriptionId + ": " +
           errorText(std::current_exception()));
  }
}

namespace {

// One worker of a read-ahead: it takes the next file nobody took until none is left, or until a
// file's bytes need their digest.
QCoro::Task<void> readAheadWorker(RuleWorkRunner& runner, std::shared_ptr<RuleBlobReadAhead> ahead,
                                  std::shared_ptr<const ProvenBlobDigests> proven) {
  auto readOn = [ahead, proven] {
    ahead->decodeFiles(*proven, [](const std::shared_ptr<RuleBlobReadAhead::Item>& item) {
      detail::postToUiThread([item] {
        if (!item->done.isCompleted()) item->done.complete();
      });
    });
  };
  try {
    co_await runner.run("rule-blob-cache-read", std::move(readOn));
  } catch (...) {
    // Not run: the lanes read their files themselves.
  }
  ahead->workerEnded();
}

// The reader beside the workers.
QCoro::Task<void> readAheadReader(RuleWorkRunner& runner, std::shared_ptr<RuleBlobReadAhead> ahead,
                                  std::shared_ptr<const ProvenBlobDigests> proven) {
  auto readFiles = [ahead, proven] { ahead->readFiles(*proven); };
  try {
    co_await runner.run("rule-blob-cache-read-ahead", std::move(readFiles));
  } catch (...) {
    // Not run: the workers read their files themselves.
  }
}

// The run's lanes hold it; the read-ahead stops when the last of them lets go.
class ReadAheadHandle {
 public:
  explicit ReadAheadHandle(std::shared_ptr<RuleBlobReadAhead> ahead) : ahead_(std::move(ahead)) {}
  ReadAheadHandle(const ReadAheadHandle&) = delete;
  ReadAheadHandle& operator=(const ReadAheadHandle&) = delete;
  ~ReadAheadHandle() { ahead_->cancel(); }

 private:
  std::shared_ptr<RuleBlobReadAhead> ahead_;
};

}  // namespace

// As load() decides: not while the lists in memory are of the record's blob, nor for a draft the
// panel does not hold yet.
bool RuleBlobMaterializer::readsBlob(const RuleSubscriptionScope& scope, const RuleSubscription& record) const {
  const MaterializedRuleSubscription* cached = deps_.store->materialized(record.id);
  if (cached && cached->subscription.sha256 == record.sha256) return false;
  return !deps_.store->findPendingCreate(scope.airportId, record.id);
}

std::shared_ptr<void> RuleBlobMaterializer::readAhead(const RuleSubscriptionScope& scope,
                                                      const std::vector<RuleSubscription>& records, std::size_t lanes) {
  std::vector<std::pair<const RuleSubscription*, std::filesystem::path>> files;
  for (const RuleSubscription& record : records) {
    if (!readsBlob(scope, record)) continue;
    try {
      files.emplace_back(&record, blobCacheFile(record.id));
    } catch (...) {
      // An unusable cache folder: the lane finds it so and downloads.
    }
  }
  if (files.empty() || lanes == 0) return nullptr;
  const std::size_t workers = std::min(lanes, files.size());
  auto ahead = std::make_shared<RuleBlobReadAhead>(workers);
  for (auto& [record, file] : files) ahead->add(record->id, toLowerAscii(record->sha256), std::move(file));
  readAhead_ = ahead;
  detail::ensureUiDispatcher();
  // The workers first: the runner hands out the threads that went idle last first, so each worker
  // runs where a worker of the last run decoded as many lists, on a heap that still holds their
  // memory. A reader first would take one of those threads, and a decode that has to fault its
  // memory in takes about twice as long. The reader reads the files the workers have not taken.
  for (std::size_t i = 0; i < workers; ++i)
    spawnDetached(readAheadWorker(*deps_.runner, ahead, proven_), "rule blob read-ahead");
  spawnDetached(readAheadReader(*deps_.runner, ahead, proven_), "rule blob read-ahead reader");
  return std::make_shared<ReadAheadHandle>(std::move(ahead));
}

QCoro::Task<RoutingRuleLists> RuleBlobMaterializer::loadSubscriptionBlob(RuleSubscriptionScope scope,
                                                                         RuleSubscription record) {
  RuleSubscriptions& store = *deps_.store;
  store.ensureScopeCurrent(scope);
  const std::string expected = toLowerAscii(record.sha256);
  // The cache file is read, checked and decoded on a worker: several large blobs would otherwise
  // hold the UI thread for their reads and digests.
  auto reading = std::make_shared<BlobReading>();
  std::optional<std::filesystem::path> cacheFile;
  try {
    cacheFile = blobCacheFile(record.id);
  } catch (...) {
    // An unusable cache folder only costs a download.
  }
  if (cacheFile) {
    auto cached = std::make_shared<CachedBlob>();
    std::shared_ptr<RuleBlobReadAhead::Item> ahead;
    if (const std::shared_ptr<RuleBlobReadAhead> run = readAhead_.lock()) ahead = run->take(record.id, expected, *cacheFile);
    if (ahead) {
      const SharedTask<void> done = ahead->done.future();
      co_await done;
      if (ahead->read) {
        *cached = std::move(ahead->cached);
        *reading = std::move(ahead->reading);
      }
    }
    if (!ahead || !ahead->read) {
      auto readCache = [cached, reading, proven = proven_, file = *cacheFile, expected] {
        readCachedBlob(file, expected, *proven, *cached, *reading);
      };
      try {
        co_await deps_.runner->run("rule-blob-cache-read", std::move(readCache));
      } catch (...) {
        appLog("[RuleSubscriptions] cached blob read failed for " + record.id + ": " + errorText(std::current_exception()));
      }
    }
    store.ensureScopeCurrent(scope);
    if (!cached->proven && cached->bytes) {
      // The digest and the decode run side by side: the digest would otherwise add half a decode
      // to every load. Lists of a file whose digest does not match are dropped unused.
      auto matches = std::make_shared<bool>(false);
      auto check = [cached, matches, expected] { *matches = sha256Hex(*cached->bytes) == expected; };
      auto decode = [cached, reading] { decodeBlobInto(*reading, *cached->bytes); };
      std::vector<QCoro::Task<void>> both;
      both.push_back(deps_.runner->run("rule-blob-cache-check", std::move(check)));
      both.push_back(deps_.runner->run("rule-blob-cache-decode", std::move(decode)));
      try {
        co_await whenAll(std::move(both));
      } catch (...) {
        appLog("[RuleSubscriptions] cached blob check failed for " + record.id + ": " + errorText(std::current_exception()));
        *matches = false;
      }
      store.ensureScopeCurrent(scope);
      if (*matches && cached->identity) {
        proven_->remember(cacheFile->string(), *cached->identity, expected);
      } else if (!*matches) {
        proven_->forget(cacheFile->string());
        *reading = BlobReading{.lists = std::nullopt, .cacheStale = true, .decodeFailed = false};
        appLog("[RuleSubscriptions] cached blob sha mismatch for " + record.id + ", re-downloading");
      }
    }
  }
  if (!reading->lists && !reading->decodeFailed) {
    auto downloading = deps_.download(scope.airportId, record.sha256);
    std::vector<std::uint8_t> body = co_await std::move(downloading);
    store.ensureScopeCurrent(scope);
    const std::string actual = sha256Hex(asText(body));
    if (actual != expected) {
      appLog("[RuleSubscriptions] sha256 mismatch for " + record.id + ": expected=" + expected + " actual=" + actual +
             " size=" + std::to_string(body.size()) + " — refusing to use blob");
      throw RuleBlobFailure(RuleBlobFailureKind::integrity);
    }
    writeCache(record.id, body);
    store.ensureScopeCurrent(scope);
    // The worker owns its input and output.
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(body));
    auto decode = [reading, bytes] { decodeBlobInto(*reading, *bytes); };
    try {
      co_await deps_.runner->run("rule-blob-decode", std::move(decode));
    } catch (...) {
      appLog("[RuleSubscriptions] blob decode failed for " + record.id + ": " + errorText(std::current_exception()));
    }
  }
  store.ensureScopeCurrent(scope);
  if (!reading->lists) throw RuleBlobFailure(RuleBlobFailureKind::decode);
  RoutingRuleLists lists = std::move(*reading->lists);
  co_return lists;
}

QCoro::Task<MaterializedRuleSubscription> RuleBlobMaterializer::load(RuleSubscriptionScope scope,
                                                                     RuleSubscription record) {
  RuleSubscriptions& store = *deps_.store;
  // Unchanged blob: the lists in memory, with edits queued since.
  if (const MaterializedRuleSubscription* cached = store.materialized(record.id);
      cached && cached->subscription.sha256 == record.sha256) {
    auto replaying = store.replayPendingMutations(scope, record, cached->rules, cached->appliedOperationIds);
    co_return co_await std::move(replaying);
  }
  if (const std::optional<RuleSubscriptionCreateOp> draft = store.findPendingCreate(scope.airportId, record.id)) {
    const auto at = deps_.clock->now();
    auto building = materializeRuleEntries(*deps_.runner, emptyLocalFileRuleLists(scope.airportId, at),
                                           draft->localEntries, {}, {}, at);
    RuleMutationResult result = co_await std::move(building);
    store.ensureScopeCurrent(scope);
    co_return MaterializedRuleSubscription{std::move(record), std::move(result.rules), {}};
  }
  std::vector<RuleSubscriptionMutationOp> queuedBefore = store.pendingMutationsOf(scope, record.id);
  auto loading = withTimeout(loadSubscriptionBlob(scope, record), kLoadLimit, *deps_.clock);
  RoutingRuleLists lists = co_await std::move(loading);
  store.ensureScopeCurrent(scope);
  if (record.blobFailureText) store.clearBlobFailure(scope.airportId, record.id);
  auto replaying = store.replayPendingMutations(scope, record, std::move(lists), {}, std::move(queuedBefore));
  co_return co_await std::move(replaying);
}

QCoro::Task<std::optional<MaterializedRuleSubscription>> RuleBlobMaterializer::materializeOne(
    RuleSubscriptionScope scope, RuleSubscription subscription) {
  std::exception_ptr failure;
  try {
    auto loading = load(scope, subscription);
    MaterializedRuleSubscription result = co_await std::move(loading);
    deps_.store->storeMaterialized(result);
    co_return result;
  } catch (const RuleSubscriptionScopeSupersededException&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  deps_.store->ensureScopeCurrent(scope);
  co_return fallBack(scope, subscription, failure);
}

// The cache entry stays as it was: a failed load never leaves half-built lists behind.
std::optional<MaterializedRuleSubscription> RuleBlobMaterializer::fallBack(const RuleSubscriptionScope& scope,
                                                                           const RuleSubscription& record,
                                                                           const std::exception_ptr& failure) {
  RuleSubscriptions& store = *deps_.store;
  const MaterializedRuleSubscription* cached = store.materialized(record.id);
  const std::string label = record.id + " (" + record.name + "): " + errorText(failure);
  // A blocking record never stands on lists that did not block.
  if (!cached || (isBlocking(record) && !isBlocking(cached->subscription))) {
    store.recordBlobFailure(scope.airportId, record.id, ruleBlobFailureText(classifyRuleBlobFailure(failure)), failure);
    if (isBlocking(record))
      throw RuleSubscriptionUnavailableException("拦截规则“" + record.name + "”不可用，已取消本次连接以避免放行");
    appLog("[RuleSubscriptions] materialization failed for " + label + "; non-blocking subscription skipped");
    return std::nullopt;
  }
  appLog("[RuleSubscriptions] materialization failed for " + label + "; retaining last-known-good sha=" +
         cached->subscription.sha256);
  store.recordBlobFailure(scope.airportId, record.id, "规则更新失败，当前连接继续使用上次可用版本", failure);
  return MaterializedRuleSubscription{record, cached->rules, {}};
}

}  // namespace kq
