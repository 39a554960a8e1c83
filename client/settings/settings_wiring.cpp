/*
 * Connects the LAN proxy credentials to the process-wide secure store, by installing an adapter
 * that forwards their reads and writes as the default storage.
 */
#include "client/settings/settings_wiring.h"

#include <memory>

#include "client/secure_storage/secure_storage.h"
#include "client/settings/lan_proxy_creds.h"

namespace kq {
namespace {

class SecureCredsStorage : public LanProxyCreds::Storage {
 public:
  QCoro::Task<std::optional<std::string>> read(std::string key) override {
    // Looked up on each call, so creating the adapter doesn't touch the store.
    return SecureStorage::instance().read(std::move(key));
  }
  QCoro::Task<void> write(std::string key, std::string value) override {
    return SecureStorage::instance().write(std::move(key), std::move(value));
  }
};

}  // namespace

void wireSettings() {
  LanProxyCreds::setDefaultStorage(std::make_shared<SecureCredsStorage>());
}

}  // namespace kq
