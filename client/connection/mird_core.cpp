#include "client/connection/mird_core.h"

#include "client/core/zuvavoroz.h"

namespace kq {

MirdCoreSetup MirdCore::wired(MirdCoreSetup setup) {
  if (!setup.init.core) setup.init.core = &ZuvavOroz::instance();
  if (!setup.capabilities.core) setup.capabilities.core = setup.init.core;
  if (!setup.bridge.clock) setup.bridge.clock = setup.init.clock;
  if (!setup.bridge.log) setup.bridge.log = setup.init.log;
  if (!setup.capabilities.log) setup.capabilities.log = setup.init.log;
  return setup;
}

MirdCore::MirdCore(MirdCoreSetup setup) : MirdCore(wired(std::move(setup)), Wired{}) {}

MirdCore::MirdCore(MirdCoreSetup setup, Wired)
    : bridge_(setup.bridge),
      capabilities_(setup.capabilities),
      initializer_([&] {
        CoreInitializerSetup init = setup.init;
        init.bridge = &bridge_;
        init.refreshCapabilities = [this] { return capabilities_.refreshCapabilities(true); };
        return init;
      }()) {}

MirdCore& MirdCore::instance() {
  static MirdCore* core = new MirdCore();  // process-wide, never destroyed
  return *core;
}

}  // namespace kq
