#pragma once
// A client signed in on the test panel with the telemetry's routes to it: the crash rows' restarted
// program uploads through them and reads back what the panel holds.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "client/core/testing/core_variant.h"
#include "client/panel/testing/panel_actions_client.h"
#include "client/telemetry/panel/observation_sender.h"
#include "client/telemetry/panel/testing/held_payloads.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/test_panel.h"
#include "tools/test_support/wait.h"

namespace kq::test {

struct SignedInTelemetryPanel {
  SignedInTelemetryPanel(const std::string& email, const std::string& device) : client{panel, dir, clock, standIn.core(), device} {
    clock.setNow(std::chrono::system_clock::now());  // the panel checks request times against its own
    test::waitFor(standIn.core().initialize());
    EXPECT_TRUE(test::waitFor(client.airport.initGuarded()).ok);
    client.signIn(email, "secret-pass");
  }
  // How often the panel holds each payload, by the member that names it.
  std::map<std::string, int> atPanel(const char* idMember) const {
    return heldIds(panel.controlGet("/telemetry")["payloads"], idMember);
  }

  TestPanel panel;
  TempDir dir;
  FakeClock clock;
  CoreVariant standIn{""};
  PanelActionsClient client;
  ObservationRoutes routes{client.actions, client.mutations, {}, [] { return std::int64_t{0}; }, true};
};

}  // namespace kq::test
