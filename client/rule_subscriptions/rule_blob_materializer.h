#pragma once
// The production materializer: a subscription's rule lists from its blob, taken from the disk cache
// "rule_sub_blobs" while its digest still matches the record, else downloaded, verified and cached;
// decoded on a worker; the queued local edits replayed over them. A cache file whose digest this
// process proved is not digested again while the file keeps its identity; a run's proven files are
// read and decoded ahead of its lanes. A failed load falls back to the last good lists, skips a
// non-blocking subscription, and stops the connect for a blocking one.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/foundation/enums/rule_subscription_enums.h"
#include "client/rule_subscriptions/materialized_rule_subscription.h"

namespace kq {

class Clock;
class ProvenBlobDigests;
class RuleBlobReadAhead;
class RuleSubscriptions;
class RuleWorkRunner;

// Timeouts give timeout; decoder failures decode; otherwise the error's text decides.
RuleBlobFailureKind classifyRuleBlobFailure(const std::exception_ptr& failure);
// The text a subscription shows when its rules could not be loaded and nothing stands in.
std::string ruleBlobFailureText(RuleBlobFailureKind kind);

struct RuleBlobMaterializerDeps {
  RuleSubscriptions* store = nullptr;
  // The verified download of the blob `sha256` of the airport.
  std::function<QCoro::Task<std::vector<std::uint8_t>>(std::string airportId, std::string sha256)> download = {};
  // The "rule_sub_blobs" folder; created when missing.
  std::function<std::filesystem::path()> cacheDir = {};
  Clock* clock = nullptr;
  RuleWorkRunner* runner = nullptr;  // the decode and the replay of large edits
};

class RuleBlobMaterializer final : public RuleSubscriptionMaterializer {
 public:
  explicit RuleBlobMaterializer(RuleBlobMaterializerDeps deps);
  ~RuleBlobMaterializer() override;

  QCoro::Task<std::optional<MaterializedRuleSubscription>> materializeOne(RuleSubscriptionScope scope,
                                                                          RuleSubscription subscription) override;
  std::shared_ptr<void> readAhead(const RuleSubscriptionScope& scope, const std::vector<RuleSubscription>& records,
                                  std::size_t lanes) override;
  // One file per subscription, named by the digest of its id.
  std::filesystem::path blobCacheFile(const std::string& subscriptionId) const;
  // The verified, decoded blob of the record: RuleBlobFailure for a bad download or blob.
  QCoro::Task<RoutingRuleLists> loadSubscriptionBlob(RuleSubscriptionScope scope, RuleSubscription record) override;

 private:
  bool readsBlob(const RuleSubscriptionScope& scope, const RuleSubscription& record) const;
  QCoro::Task<MaterializedRuleSubscription> load(RuleSubscriptionScope scope, RuleSubscription record);
  std::optional<MaterializedRuleSubscription> fallBack(const RuleSubscriptionScope& scope,
                                                       const RuleSubscription& record, const std::exception_ptr& failure);
  void writeCache(const std::string& subscriptionId, const std::vector<std::uint8_t>& bytes) const;

  RuleBlobMaterializerDeps deps_;
  std::shared_ptr<ProvenBlobDigests> proven_;  // shared with the workers that read the cache
  std::weak_ptr<RuleBlobReadAhead> readAhead_;  // the latest run's, while its lanes run
};

}  // namespace kq
