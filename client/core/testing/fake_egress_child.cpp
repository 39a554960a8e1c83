// A second process on the scripted core: it configures the core's transactional egress, asks for
// the outbound's fingerprint and arms one operation, then either ends itself with SIGKILL at once
// ("armed") or first sends the switch and is killed while the core holds the committed answer back
// ("committed"), the way a crash would end it. Before dying it prints {"generation",
// "fingerprint"} of the armed operation.
//
//   fake_egress_child <executable folder> <core data folder> <scope id> <outbound JSON> <operation id> <armed|committed>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include <QCoreApplication>
#include <nlohmann/json.hpp>

#include "client/core/testing/fake_egress_hooks.h"
#include "client/core/zuvavoroz.h"
#include "client/core/zuvavoroz_egress.h"
#include "tools/test_support/wait.h"

namespace {

using json = nlohmann::ordered_json;

json resultOf(kq::ZuvavOroz& core, const char* entryPoint, const json& request) {
  const std::optional<json> answer = kq::test::waitFor(core.callTransactionalJson(entryPoint, request.dump()));
  if (!answer || answer->value("ok", false) != true) {
    throw std::runtime_error(std::string(entryPoint) + " refused: " + (answer ? answer->dump() : "null"));
  }
  return (*answer)["result"];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::cerr << "usage: fake_egress_child <executable folder> <data folder> <scope id> <outbound> <operation id> "
                 "<armed|committed>\n";
    return 64;
  }
  QCoreApplication app(argc, argv);
  const std::string stop = argv[6];
  try {
    kq::ZuvavOrozSetup setup;
    setup.executableDir = argv[1];
    setup.log = [](std::string_view) {};
    kq::ZuvavOroz core(setup);
    if (!kq::test::waitFor(core.initialize()) || core.setup(argv[2]) != 0) throw std::runtime_error("core not loaded");
    const kq::test::FakeEgressHooks hooks(*core.libraryPath());
    const std::string scope = argv[3];
    const json outbound = json::parse(argv[4]);
    const std::string operation = argv[5];
    resultOf(core, kq::egress_abi::kConfigure,
             {{"schema_version", 1}, {"contract", "host_replay@1"}, {"scope_id", scope},
              {"protocol_scope", "xray_outbound@1"}, {"preflight_profile", "operator_default@1"}});
    const std::string fingerprint = resultOf(core, kq::egress_abi::kIdentity, outbound)["config_fingerprint"];
    const json armed = resultOf(core, kq::egress_abi::kArm,
                                {{"schema_version", 1}, {"operation_id", operation}, {"scope_id", scope},
                                 {"protocol_scope", "xray_outbound@1"}, {"config_fingerprint", fingerprint}});
    std::optional<QCoro::Task<std::optional<json>>> switching;
    if (stop == "committed") {
      hooks.hold(kq::egress_abi::kSwitch, true);
      switching.emplace(core.callTransactionalJson(kq::egress_abi::kSwitch,
                                                   json{{"operation_id", operation}, {"outbound", outbound}}.dump()));
      if (!kq::test::waitUntil([&hooks] { return hooks.waiting(kq::egress_abi::kSwitch) == 1; })) {
        throw std::runtime_error("the switch never reached the core");
      }
    }
    std::cout << json{{"generation", armed["generation_id"]}, {"fingerprint", fingerprint}}.dump() << std::endl;
    ::kill(::getpid(), SIGKILL);  // with the switch still in the core, when one was sent
  } catch (const std::exception& error) {
    std::cerr << "fake_egress_child: " << error.what() << "\n";
  }
  return 1;
}
