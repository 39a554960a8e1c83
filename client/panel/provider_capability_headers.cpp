#include "client/panel/provider_capability_headers.h"

#include <nlohmann/json.hpp>

namespace kq {
namespace {

using json = nlohmann::ordered_json;

// Any fixed version-4 UUID: the core only checks the receipt's shape.
constexpr const char* kProbeOperationId = "5b0e6c1a-3f47-4d2e-9a81-7c2d4e6f8a10";

}  // namespace

QCoro::Task<HttpHeaders> ProviderCapabilityHeaders::providerV3CapabilityHeaders() {
  // A copy goes out: the task's return would move from a member handed to it.
  if (cached_) co_return HttpHeaders(*cached_);
  bool loaded = false;
  try {
    loaded = co_await core_.ensureLoaded();
  } catch (...) {
    loaded = false;
  }
  if (!loaded || !core_.hasResponseValidator()) co_return HttpHeaders{};
  if (!cached_) cached_ = probe();
  co_return HttpHeaders(*cached_);
}

HttpHeaders ProviderCapabilityHeaders::probe() {
  HttpHeaders headers;
  json receipt{{"v", 2},
               {"c", 0},
               {"m", ""},
               {"d", json::object()},
               {"operation_receipt", {{"id", kProbeOperationId}, {"created_at", 1700}, {"state", "completed"}}}};
  if (core_.accepts("device.checkin", receipt.dump())) {
    receipt["c"] = 2001;
    receipt["m"] = "already checked in";
    if (core_.accepts("device.checkin", receipt.dump())) headers.emplace_back("X-Client-Operation-Receipt", "completed-v1");
  }
  const json entitlement{
      {"v", 2}, {"c", 0}, {"m", ""}, {"d", {{"raw", ""}, {"entitlement_generation", 1}}}};
  if (core_.accepts("user.sub", entitlement.dump())) headers.emplace_back("X-Client-Entitlement-Generation", "1");
  return headers;
}

}  // namespace kq
