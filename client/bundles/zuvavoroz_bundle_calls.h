/*
 * Lets code written against BundleCoreCalls reach the real core: the overrides hand their work to
 * the ZuvavOroz binding given at construction, and instance() gives out one shared object over the
 * process's binding.
 */
#pragma once
// The bundle runtime's core calls over the process-wide core binding.
#include "client/bundles/bundle_core_calls.h"

namespace kq {

class ZuvavOroz;

class ZuvavOrozBundleCalls : public BundleCoreCalls {
 public:
  explicit ZuvavOrozBundleCalls(ZuvavOroz& core) : core_(core) {}
  static ZuvavOrozBundleCalls& instance();

  bool hasBundleFunctions() const override;
  bool hasSessionKeyFunction() const override;
  bool hasLibraryPath() const override;
  std::optional<nlohmann::ordered_json> capabilities() override;
  std::optional<std::string> statusText() override;
  std::string coreVersion() override;
  std::optional<std::string> lastError() override;
  QCoro::Task<BundleCallResult> loadMany(std::string envelopesJson) override;
  QCoro::Task<BundleCallResult> activate(std::string bundleId) override;
  std::int64_t setSessionKey(const std::string& keyHex) override;
  std::int64_t setClientIdentity(const std::string& identityJson) override;
  std::int64_t clearRemoteKillSwitch(const std::string& switchId, std::uint64_t sequence) override;

 private:
  // Not owned: the binding has to outlive this object and a loadMany or activate that is still
  // suspended.
  ZuvavOroz& core_;
};

}  // namespace kq
