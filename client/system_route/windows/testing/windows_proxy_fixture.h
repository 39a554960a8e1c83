#pragma once
// A Windows system proxy over the in-memory Windows, with fake time, captured log lines and the
// journal entries it starts; and a user's typical settings to begin from.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "client/foundation/async/worker.h"
#include "client/system_route/windows/testing/in_memory_windows.h"
#include "client/system_route/windows/windows_desktop_proxy_platform.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/log_capture.h"
#include "tools/test_support/wait.h"

namespace kq::test {

class WindowsProxyFixture : public ::testing::Test {
 protected:
  static constexpr int kHttp = 21081;
  static constexpr int kSocks = 21080;
  inline static const std::string kOurs = "127.0.0.1:21081";

  WindowsProxyServices services() {
    WindowsProxyServices s;
    s.registry = windows;
    s.wininet = windows;
    s.runCommand = windows->regExe();
    s.clock = &clock;
    s.apiBaseUrls = {"https://api.example.net/v1"};
    s.journal = [this](const std::string& tag, const std::string& message) { journal.emplace_back(tag, message); };
    return s;
  }

  // Runs the task to its end; fake time moves on only while nothing but a timer is pending.
  template <typename T>
  T drive(QCoro::Task<T> task) {
    auto slot = std::make_shared<test::detail::WaitSlot<T>>();
    (void)test::detail::fillSlot(slot, std::move(task));
    const bool finished = test::waitUntil([&] {
      if (!slot->done && workersInFlight() == 0 && clock.pendingTimers() > 0) clock.advance(std::chrono::milliseconds(120));
      return slot->done;
    });
    if (!finished) throw std::runtime_error("the proxy operation did not finish");
    return slot->outcome.take();
  }

  // A user with a disabled proxy of their own, a bypass list, a PAC URL and automatic detection,
  // and one VPN entry with its own proxy.
  void userSettings() {
    windows->setDword("ProxyEnable", 0);
    windows->setString("ProxyServer", "10.1.1.1:3128");
    windows->setString("ProxyOverride", "*.corp;<local>");
    windows->setString("AutoConfigURL", "http://wpad.corp/proxy.pac");
    windows->setDword("AutoDetect", 1);
    windows->setLan({std::nullopt, 13, "10.1.1.1:3128", "*.corp;<local>", "http://wpad.corp/proxy.pac"});
    windows->setRas({"Office VPN", 3, "10.2.2.2:8080", "*.office", ""});
  }

  // What the record keeps before the first apply.
  nlohmann::ordered_json storedSnapshot() {
    proxy().setListeners({kHttp, kSocks});
    const RegistryValueSet values = drive(proxy().captureWindowsProxyValues(true));
    return sanitiseWindowsSnapshot(values, kHttp, proxy().apiBaseUrls(), kSocks);
  }

  // A fresh Windows and a fresh proxy over it.
  void reset() {
    windows = std::make_shared<InMemoryWindows>();
    platform_ = std::make_unique<WindowsDesktopProxyPlatform>(services());
  }

  // The platform side as the desktop proxy record sees it.
  DesktopProxyPlatform& platform() { return *platform_; }
  WindowsSystemProxy& proxy() { return platform_->proxy(); }

  std::shared_ptr<InMemoryWindows> windows = std::make_shared<InMemoryWindows>();
  FakeClock clock;
  std::vector<std::pair<std::string, std::string>> journal;
  LogCapture log;
  std::unique_ptr<WindowsDesktopProxyPlatform> platform_ = std::make_unique<WindowsDesktopProxyPlatform>(services());
};

}  // namespace kq::test
