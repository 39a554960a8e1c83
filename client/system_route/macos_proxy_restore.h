#pragma once
// Gives a macOS proxy snapshot back through networksetup, service by service, and only where the
// live setting is still the application's own; a setting somebody changed since is left alone.
// Logic only: it runs over a networksetup runner and is not built for macOS here, so nothing on
// the other platforms calls it.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/system_route/macos_proxy_parsers.h"
#include "client/system_route/system_command.h"
#include "client/system_route/system_proxy_ops.h"

namespace kq {

class MacProxyRestore {
 public:
  static constexpr const char* kLabel = "macOS network proxy configuration";

  struct Setup {
    SystemCommandRunner runner;                      // default: the bounded system-command runner
    std::function<LocalProxyListeners()> listeners;  // the connection manager's current listener ports
    std::function<void(std::string_view)> log;       // default appLog
  };

  explicit MacProxyRestore(Setup setup);

  // networksetup with LC_ALL=C on the default budget; fails as the runner does.
  QCoro::Task<SystemCommandResult> runNetworkSetup(std::vector<std::string> arguments);
  // Completes, or fails with the first failure of a step.
  QCoro::Task<void> restoreMacProxySnapshot(nlohmann::ordered_json snapshot);

 private:
  struct ProxyKind;
  QCoro::Task<std::vector<std::string>> existingServices();
  QCoro::Task<std::string> output(std::vector<std::string> arguments);
  QCoro::Task<MacAutoProxyState> readAutomaticProxy(std::string service);
  QCoro::Task<void> restoreProxyKind(const ProxyKind& kind, nlohmann::ordered_json entries,
                                     std::optional<std::int64_t> ownedPort);
  QCoro::Task<void> restoreBypassDomains(nlohmann::ordered_json entries, std::optional<std::vector<std::string>> owned);
  QCoro::Task<void> restoreAutomaticProxy(const nlohmann::ordered_json& snapshot, std::optional<std::int64_t> httpPort);
  // A service that is gone is only logged; the first other failure is kept in `first`.
  void recordFailure(const std::string& label, const std::string& service, std::exception_ptr error,
                     std::exception_ptr& first) const;
  void log(const std::string& line) const;

  Setup setup_;
};

}  // namespace kq
