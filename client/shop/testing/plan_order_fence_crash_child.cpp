// The order fence crash test's child: one signed-in client installation in the folder it is given,
// against the running test panel of the settings file, that opens the checkout of a plan and buys
// it from the balance. With a kill point N it ends itself with SIGKILL right after the N-th durable
// write of its preferences file once the submission has begun, the way a crash or a power cut
// would; prints {"completed": N} when the purchase ran to its end.
//
//   plan_order_fence_crash_child <panel settings.json> <installation folder> <device id> <owner> <token>
//                                <plan JSON> <kill point, 0 for none>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>

#include <QCoreApplication>
#include <nlohmann/json.hpp>

#include "client/core/testing/core_variant.h"
#include "client/foundation/async/ui_dispatch.h"
#include "client/foundation/errors/error_text.h"
#include "client/shop/testing/panel_checkout.h"
#include "tools/test_support/durable_write_kill.h"
#include "tools/test_support/wait.h"

int main(int argc, char** argv) {
  if (argc != 8) {
    std::cerr << "usage: plan_order_fence_crash_child <panel settings.json> <installation folder> <device id>"
                 " <owner> <token> <plan JSON> <kill point>\n";
    return 64;
  }
  QCoreApplication app(argc, argv);
  kq::detail::ensureUiDispatcher();
  try {
    const kq::test::TestPanel panel{std::filesystem::path(argv[1])};
    const std::filesystem::path folder = argv[2];
    kq::test::FakeClock clock;
    clock.setNow(std::chrono::system_clock::now());  // the panel checks request times against its own
    kq::test::CoreVariant standIn{""};
    kq::test::PanelCheckout client{panel, folder, clock, standIn.core(), argv[3]};
    client.session.owner = argv[4];
    client.session.token = argv[5];
    if (!kq::test::waitFor(client.airport.initGuarded()).ok) throw std::runtime_error("no airport configuration");
    (void)kq::test::waitFor(client.keys.currentKey());
    const kq::Plan plan = kq::Plan::fromJson(nlohmann::ordered_json::parse(argv[6]));
    auto page = client.open(plan);
    if (!kq::test::waitUntil([&] { return kq::test::PanelCheckout::opened(*page); }))
      throw std::runtime_error("the checkout did not open");
    kq::test::watchDurableWrites(folder / "shared_preferences.json", std::atoi(argv[7]));
    kq::test::waitFor(page->submitOrder());
    std::cout << nlohmann::ordered_json{{"completed", client.completed}}.dump() << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << kq::errorText(e) << std::endl;
    return 2;
  }
}
