#pragma once
// LAN proxy credentials kept in memory for tests, with switches that make reads or writes fail as
// a locked secure store does.
#include <map>
#include <optional>
#include <string>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/settings/lan_proxy_creds.h"

namespace kq::test {

class MemoryCredsStorage : public LanProxyCreds::Storage {
 public:
  QCoro::Task<std::optional<std::string>> read(std::string key) override {
    if (failReads) throw StateError("locked");
    auto it = entries.find(key);
    co_return it == entries.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  QCoro::Task<void> write(std::string key, std::string value) override {
    if (failWrites) throw StateError("Secure storage is not available");
    entries[key] = value;
    co_return;
  }

  std::map<std::string, std::string> entries;
  bool failReads = false;
  bool failWrites = false;
};

}  // namespace kq::test
