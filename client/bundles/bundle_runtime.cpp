#include "client/bundles/bundle_runtime.h"

#include "client/foundation/errors/platform_exceptions.h"

namespace kq {
namespace {

class UnavailableBundleRuntime : public BundleRuntime {
 public:
  BundleStatus refreshStatus() override { throw UnimplementedError("policy bundle runtime not available"); }
};

}  // namespace

BundleRuntime& BundleRuntime::unavailable() {
  static UnavailableBundleRuntime runtime;
  return runtime;
}

}  // namespace kq
