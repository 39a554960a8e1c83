// The flow upload crash test's child: one signed-in installation against the running test panel of
// the settings file, whose debug core holds the close summaries it is given, uploads them through
// the outbox file it is given and ends itself with SIGKILL at the named step, the way a crash or a
// power cut would: "stored" (the batch is in the outbox, not sent), "accepted" (the panel took it,
// the outbox does not know yet) or "recorded" (the outbox has it acknowledged, the core is not told).
// Without a step ("none") it finishes and prints "done".
//
//   flow_upload_crash_child <panel settings.json> <installation folder> <outbox file> <device id>
//                           <owner> <token> <summaries JSON> <stored|accepted|recorded|none>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <stdexcept>

#include "client/foundation/async/ui_dispatch.h"
#include "client/foundation/errors/error_text.h"
#include "client/panel/testing/panel_actions_client.h"
#include "client/telemetry/panel/observation_sender.h"
#include "client/telemetry/panel/testing/debug_core_flows.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/test_panel.h"
#include "tools/test_support/wait.h"

int main(int argc, char** argv) {
  if (argc != 9) {
    std::cerr << "usage: flow_upload_crash_child <settings.json> <folder> <outbox> <device id> <owner> <token>"
                 " <summaries JSON> <step>\n";
    return 64;
  }
  QCoreApplication app(argc, argv);
  kq::detail::ensureUiDispatcher();
  const std::string stop = argv[8];
  const auto dieAt = [&stop](const char* step) {
    if (stop == step) ::kill(::getpid(), SIGKILL);
  };
  try {
    const kq::test::TestPanel panel{std::filesystem::path(argv[1])};
    kq::test::FakeClock clock;
    clock.setNow(std::chrono::system_clock::now());  // the panel checks request times against its own
    kq::test::CoreVariant standIn{""};
    kq::test::waitFor(standIn.core().initialize());
    kq::test::PanelActionsClient client{panel, std::filesystem::path(argv[2]), clock, standIn.core(), argv[4]};
    client.session.owner = argv[5];
    client.session.token = argv[6];
    if (!kq::test::waitFor(client.airport.initGuarded()).ok) throw std::runtime_error("no airport configuration");
    kq::ObservationRoutes routes{client.actions, client.mutations, {}, [] { return std::int64_t{0}; }, true};

    kq::test::DebugCoreFlows debug;
    if (!debug.push || debug.push(argv[7]) < 0) throw std::runtime_error("the debug core took no summaries");
    kq::test::FlowUploadRun run{argv[3], clock, [&](nlohmann::ordered_json body) -> QCoro::Task<nlohmann::ordered_json> {
                                  dieAt("stored");
                                  nlohmann::ordered_json data = co_await kq::sendFlowObservation(routes, std::move(body));
                                  dieAt("accepted");
                                  co_return data;
                                }};
    kq::FlowObservabilityUploader::AcknowledgeFlows acknowledge =
        [&](std::vector<std::string> keys) -> QCoro::Task<bool> {
      dieAt("recorded");
      co_return debug.acknowledgeNow(keys);
    };
    kq::test::waitFor(run.uploader.attachCore(std::move(acknowledge), debug.fetch(), "debug-core"));
    kq::test::waitUntil([&] { return !run.uploader.uploading(); });
    std::cout << "done" << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << kq::errorText(e) << std::endl;
    return 2;
  }
}
