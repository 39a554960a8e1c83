/*
 * The constructor builds three layers from the bottom up: a core, a manager given a raw pointer to
 * that core, and the tunnel given a raw pointer to that manager. Tests then reach the tunnel
 * through one accessor. Logs are dropped, proxy calls go to a recording object and the node-saving
 * callback simply answers true.
 */
#pragma once
// A tunnel that can never open: no core library, no desktop proxy, nothing recorded anywhere. For
// tests of views that show the connection without driving it.
#include <memory>

#include "client/connection/mird_core.h"
#include "client/connection/testing/mird_core_fixture.h"
#include "client/connection/tunnel.h"
#include "client/core/zuvavoroz.h"
#include "tools/test_support/temp_dir.h"

namespace kq::test {

class OfflineTunnel {
 public:
  explicit OfflineTunnel(Clock& clock) {
    ZuvavOrozSetup coreSetup;
    coreSetup.executableDir = dir_.path();  // holds no core library
    coreSetup.log = [](std::string_view) {};
    core_ = std::make_unique<ZuvavOroz>(coreSetup);
    MirdCoreSetup setup;
    setup.init.core = core_.get();
    setup.init.clock = &clock;
    setup.init.log = [](std::string_view) {};
    // The callback captures this, so it works only while the object stays at its address.
    setup.init.appSupportDir = [this] { return dir_.path(); };
    setup.systemProxyOps = std::make_shared<RecordingProxyOps>();
    setup.crashReport = &crashes_;
    setup.platformName = "Linux";
    setup.registerSessionSummary = false;
    setup.tunNotifierSpawn = [](const std::filesystem::path&, TunHealthMessageSender, TunHealthExitSender) {};
    manager_ = std::make_unique<MirdCore>(std::move(setup));
    TunnelSetup tunnelSetup;
    tunnelSetup.manager = manager_.get();
    tunnelSetup.tunnelMode = [] { return TunnelMode::systemProxy; };
    tunnelSetup.log = [](std::string_view) {};
    tunnelSetup.setLastUsedNode = [](const ServerNode&) -> QCoro::Task<bool> { co_return true; };
    tunnel_ = std::make_unique<Tunnel>(std::move(tunnelSetup));
  }
  Tunnel& tunnel() { return *tunnel_; }

 private:
  // Members are destroyed in reverse order: tunnel, manager, core, crash recorder, directory.
  // Reordering them would leave raw pointers dangling during teardown.
  TempDir dir_;
  RecordingCrashReport crashes_;
  std::unique_ptr<ZuvavOroz> core_;
  std::unique_ptr<MirdCore> manager_;
  std::unique_ptr<Tunnel> tunnel_;
};

}  // namespace kq::test
