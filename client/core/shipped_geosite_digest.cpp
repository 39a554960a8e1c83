/*
 * Holds one optional string behind a mutex. Readers get a copy taken under the lock, so a later
 * write cannot change it under them.
 */
#include "client/core/shipped_geosite_digest.h"

#include <mutex>

namespace kq {
namespace {

std::mutex digestMutex;
std::optional<std::string> digest;

}  // namespace

std::optional<std::string> shippedGeositeSha256() {
  std::lock_guard lock(digestMutex);
  return digest;
}

void setShippedGeositeSha256(std::string sha256) {
  std::lock_guard lock(digestMutex);
  digest = std::move(sha256);
}

void resetShippedGeositeSha256ForTesting() {
  std::lock_guard lock(digestMutex);
  digest.reset();
}

}  // namespace kq
