#pragma once
// What the bundle runtime needs of the native core: the status and capability documents, the
// staging and activation calls (blocking, on a worker), and the short identity and key setters.
// The app answers through ZuvavOroz (ZuvavOrozBundleCalls); tests script a core of their own.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

namespace kq {

// The outcome of one core call made on a worker: the code and, when it is negative, the core's
// last error read on that worker.
struct BundleCallResult {
  std::int64_t rc = 0;
  std::string lastError;
};

class BundleCoreCalls {
 public:
  virtual ~BundleCoreCalls() = default;
  // All seven functions of the core's bundle runtime group are bound.
  virtual bool hasBundleFunctions() const = 0;
  virtual bool hasSessionKeyFunction() const = 0;
  virtual bool hasLibraryPath() const = 0;
  // The capability document; none when the core gives no object.
  virtual std::optional<nlohmann::ordered_json> capabilities() = 0;
  // The status document's text, unparsed: the runtime skips a text it already applied.
  virtual std::optional<std::string> statusText() = 0;
  virtual std::string coreVersion() = 0;
  virtual std::optional<std::string> lastError() = 0;
  virtual QCoro::Task<BundleCallResult> loadMany(std::string envelopesJson) = 0;
  virtual QCoro::Task<BundleCallResult> activate(std::string bundleId) = 0;
  virtual std::int64_t setSessionKey(const std::string& keyHex) = 0;
  virtual std::int64_t setClientIdentity(const std::string& identityJson) = 0;
  // The ownership-checked clear: 0 cleared, 2 none held, 1 another switch owns the state (its
  // record in the last error), negative failures.
  virtual std::int64_t clearRemoteKillSwitch(const std::string& switchId, std::uint64_t sequence) = 0;

  // Installs a key only on a core that has the function.
  void setSessionKeyGuarded(const std::string& keyHex) {
    if (hasSessionKeyFunction()) setSessionKey(keyHex);
  }
};

inline constexpr std::int64_t kBundleFunctionsMissing = -2;

}  // namespace kq
