/*
 * Reads, stores and creates the credentials for LAN access, and picks the address at which other
 * devices can reach this machine. Credentials pass through a Storage, by default the one in a
 * process-wide slot, which throws until setDefaultStorage replaces it; read turns such a failure
 * into none, while write lets it reach the caller. A generated fallback pair is returned but not
 * stored, so two calls can give different passwords. Address detection lists the interfaces on a
 * worker under a time limit, then classifies adapters by name and filters addresses as plain text.
 */
#include "client/settings/lan_proxy_creds.h"

#include <array>
#include <mutex>

#include <QtNetwork/QNetworkInterface>
#include <openssl/rand.h>

#include "client/foundation/async/clock.h"
#include "client/foundation/async/timeout.h"
#include "client/foundation/async/worker.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/text/strings.h"

namespace kq {

namespace {

constexpr const char* kUserKey = "lan_proxy_user";
constexpr const char* kPassKey = "lan_proxy_pass";
// Counted in UTF-8 bytes, not characters: 128 two-byte letters make 256 bytes and are already too
// long.
constexpr std::size_t kMaxCredentialBytes = 255;

class UnavailableStorage : public LanProxyCreds::Storage {
 public:
  QCoro::Task<std::optional<std::string>> read(std::string) override {
    throw StateError("Secure storage is not available");
    // Never reached, but it makes the function a coroutine: the throw is kept in the task and
    // surfaces at co_await, not in the call itself.
    co_return std::nullopt;
  }
  QCoro::Task<void> write(std::string, std::string) override {
    throw StateError("Secure storage is not available");
    co_return;
  }
};

std::shared_ptr<LanProxyCreds::Storage>& storageSlot() {
  // The pointer is never freed, so the slot stays usable while other static objects are being
  // destroyed at exit.
  static auto* slot = new std::shared_ptr<LanProxyCreds::Storage>(std::make_shared<UnavailableStorage>());
  return *slot;
}

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

LanProxyCreds::Storage& LanProxyCreds::defaultStorage() { return *storageSlot(); }
// Call this while no read or write is pending: those hold a plain reference, and the slot may be
// the last owner of the old storage.
void LanProxyCreds::setDefaultStorage(std::shared_ptr<Storage> storage) { storageSlot() = std::move(storage); }

QCoro::Task<std::optional<LanProxyCreds>> LanProxyCreds::read(Storage& storage) {
  try {
    auto user = co_await storage.read(kUserKey);
    auto pass = co_await storage.read(kPassKey);
    if (!user || !pass || user->empty() || pass->empty()) co_return std::nullopt;
    co_return LanProxyCreds{*user, *pass};
  } catch (const std::exception& e) {
    appLog("[LanProxyCreds] read failed: " + errorText(e));
    co_return std::nullopt;
  }
}

QCoro::Task<LanProxyCreds> LanProxyCreds::readOrDefault(Storage& storage) {
  auto stored = co_await read(storage);
  co_return stored ? *stored : generateDefault();
}

LanProxyCreds LanProxyCreds::generateDefault() { return {kLanProxyDefaultUser, generateLanProxyPassword()}; }

QCoro::Task<void> LanProxyCreds::write(std::string user, std::string pass, Storage& storage) {
  const std::string u = trimmed(user);
  const std::string p = trimmed(pass);
  // All checks run before the first storage write, so rejected input leaves the stored pair as it
  // was.
  if (u.empty()) throw ArgumentError("LAN proxy user cannot be empty");
  if (p.empty()) throw ArgumentError("LAN proxy pass cannot be empty");
  if (u.size() > kMaxCredentialBytes) throw ArgumentError("LAN proxy user exceeds 255 UTF-8 bytes");
  if (p.size() > kMaxCredentialBytes) throw ArgumentError("LAN proxy pass exceeds 255 UTF-8 bytes");
  co_await storage.write(kUserKey, u);
  co_await storage.write(kPassKey, p);
  appLog("[LanProxyCreds] credentials updated (user=" + u + ", pass=<redacted " +
         std::to_string(QString::fromStdString(p).size()) + " chars>)");
}

std::string generateLanProxyPassword() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    throw StateError("Secure random generator unavailable");
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    // Older bits are shifted out at the top, which does no harm: only the lowest "bits" bits are
    // still unread. After a first byte of 0xFF, the top five bits give index 31 ('7') and three
    // bits wait for the next byte.
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 0x1F];
      bits -= 5;
    }
  }
  // 128 bits give 25 full groups and 3 leftover bits; these are shifted left by 2, so the last
  // index is a multiple of 4.
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 0x1F];
  return out;
}

bool isVirtualAdapterName(const std::string& name) {
  // Longer forms need their own entry: "vbox" alone does not match "vboxnet0", because a letter
  // follows it.
  static const std::array<std::string_view, 21> kWords{"docker", "veth",  "virtual",   "vnic",    "vmware",   "vbox",
                                                      "vmnet",  "vboxnet", "virbr",  "wg",      "vethernet", "hyper-v",
                                                      "wsl",    "tailscale", "tun",  "utun",    "tap",      "zerotier",
                                                      "bridge", "awdl",  "llw"};
  const std::string lower = toLowerAscii(name);
  for (auto word : kWords) {
    // A rejected hit must not end the search: in "tunnel tun0" the first "tun" touches a letter,
    // while the one at position 7 counts.
    for (auto pos = lower.find(word); pos != std::string::npos; pos = lower.find(word, pos + 1)) {
      bool before = pos > 0 && isLetter(lower[pos - 1]);
      auto end = pos + word.size();
      bool after = end < lower.size() && isLetter(lower[end]);
      if (!before && !after) return true;
    }
  }
  return false;
}

std::optional<std::string> pickLanAddress(const std::vector<NetworkInterfaceAddresses>& interfaces) {
  std::vector<std::string> physical, virtualOnes;
  for (const auto& iface : interfaces) {
    const bool isVirtual = isVirtualAdapterName(iface.name);
    for (const auto& address : iface.addresses) {
      // rfind with position 0 tests only the start of the text. IPv6 texts match none of these
      // patterns and are kept.
      if (address.rfind("127.", 0) == 0 || address.rfind("169.254.", 0) == 0 || address.rfind("0.", 0) == 0 ||
          address == "255.255.255.255")
        continue;
      (isVirtual ? virtualOnes : physical).push_back(address);
    }
  }
  if (!physical.empty()) return physical.front();
  if (!virtualOnes.empty()) return virtualOnes.front();
  return std::nullopt;
}

QCoro::Task<std::optional<std::string>> detectLanAddress(Clock& clock) {
  // Captures nothing and returns its list by value, so it does not depend on this coroutine's
  // frame if the wait ends first.
  auto list = [] {
    std::vector<NetworkInterfaceAddresses> out;
    for (const auto& iface : QNetworkInterface::allInterfaces()) {
      NetworkInterfaceAddresses entry{iface.humanReadableName().toStdString(), {}};
      // The listing leaves out what no other device can reach: the loopback interface also
      // carries "::1", and link-local IPv6 addresses only work with a scope.
      for (const auto& a : iface.addressEntries())
        if (!a.ip().isLoopback() && !a.ip().isLinkLocal()) entry.addresses.push_back(a.ip().toString().toStdString());
      out.push_back(std::move(entry));
    }
    return out;
  };
  try {
    auto listing = runOnWorker(std::move(list), "lan-address");
    auto interfaces = co_await withTimeout(std::move(listing), std::chrono::milliseconds(2000), clock);
    co_return pickLanAddress(interfaces);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

}  // namespace kq
