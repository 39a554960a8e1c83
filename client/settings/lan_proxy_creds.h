#pragma once
// LAN exposure credentials: user name and password for the local listeners when they are opened
// to the local network. They live in the secure store ("lan_proxy_user", "lan_proxy_pass"); the
// password is a secret and never appears in a log line.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace kq {

class Clock;

inline constexpr const char* kLanProxyDefaultUser = "tessoran";

struct LanProxyCreds {
  std::string user;
  std::string pass;

  // Where the credentials are kept: the secure store.
  class Storage {
   public:
    virtual ~Storage() = default;
    virtual QCoro::Task<std::optional<std::string>> read(std::string key) = 0;
    virtual QCoro::Task<void> write(std::string key, std::string value) = 0;
  };

  // The production storage; until the secure store is wired in it refuses with a clear error
  // rather than keeping the secret anywhere else.
  static Storage& defaultStorage();
  static void setDefaultStorage(std::shared_ptr<Storage> storage);

  // None when either entry is missing or empty; a read failure is logged and counts as none.
  static QCoro::Task<std::optional<LanProxyCreds>> read(Storage& storage = defaultStorage());
  static QCoro::Task<LanProxyCreds> readOrDefault(Storage& storage = defaultStorage());
  static LanProxyCreds generateDefault();
  // Trims, validates (ArgumentError with the fixed texts) and stores both entries.
  static QCoro::Task<void> write(std::string user, std::string pass, Storage& storage = defaultStorage());

  bool operator==(const LanProxyCreds&) const = default;
};

// 16 random bytes in RFC 4648 base32 without padding: always 26 characters.
std::string generateLanProxyPassword();

// Adapter names of virtual networks (containers, VPNs, hypervisors): a listed word that no letter
// touches on either side, case-insensitive.
bool isVirtualAdapterName(const std::string& name);

struct NetworkInterfaceAddresses {
  std::string name;
  std::vector<std::string> addresses;
};

// The first usable address of a physical adapter, else of a virtual one, else none.
std::optional<std::string> pickLanAddress(const std::vector<NetworkInterfaceAddresses>& interfaces);

// Lists the machine's interfaces on a worker; none when that fails or takes more than 2 s.
QCoro::Task<std::optional<std::string>> detectLanAddress(Clock& clock);

}  // namespace kq
