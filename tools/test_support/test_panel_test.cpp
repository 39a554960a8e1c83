/*
 * Runs real panel processes and fetches their bootstrap document through the application's own
 * HTTP client, to check that panels running side by side stay separate and that the fixture's log,
 * fetched in steps, equals one full read. A panel has to exist before its PanelClient, which takes
 * the CA and airport id from it and keeps a reference to it. Ordinary requests go through that
 * client, while faults, resets and full log reads go through the panel's control API.
 */
#include "tools/test_support/test_panel.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>

#include "client/net/certificate_pinning.h"
#include "client/net/name_resolver.h"
#include "client/net/rhttp_client.h"
#include "client/net/secure_socket_context.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

namespace kq::test {
namespace {

const std::string kBootstrap = "/api/v3/client/bootstrap";

// The application's own HTTP client, trusting one panel's CA only.
struct PanelClient {
  explicit PanelClient(const TestPanel& panel) : panel(panel), tls(panel.caPem()) {}

  HttpResponseData bootstrap(const std::string& origin) {
    return test::waitFor(client.get(origin + kBootstrap, {{"X-Airport-ID", panel.airportId()}}));
  }

  // Declaration order matters: resolver's initializer reads panel, clock and noAirport, and client
  // is given the members above it, so it must stay last.
  const TestPanel& panel;
  FakeClock clock;
  NoAirportConfiguration noAirport;
  NameResolver resolver{clock, noAirport, panel.airportId()};
  SecureSocketContextProvider tls;
  CertificatePinning pinning{"https://api.pinned.test", {}, {}};
  NoApiRealityRoute reality;
  RhttpClient client{clock, resolver, tls, pinning, reality};
};

// Signal 0 delivers nothing and only tests for the process. Any error but ESRCH counts as alive,
// and so does an ended child nobody has waited for.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

TEST(TestPanelFixture, TwoPanelsAtOnceServeTheirOriginsAndEndByPid) {
  TestPanel first;
  TestPanel second;
  const pid_t pids[] = {first.pid(), second.pid()};
  EXPECT_NE(pids[0], pids[1]);
  EXPECT_EQ(first.origins().size(), 2u);
  EXPECT_NE(first.origins(), second.origins());

  PanelClient clients[] = {PanelClient(first), PanelClient(second)};
  for (auto& c : clients) {
    for (const auto& origin : c.panel.origins()) {
      const auto response = c.bootstrap(origin);
      EXPECT_EQ(response.status, 200) << origin;
      const auto document = nlohmann::ordered_json::parse(response.body);
      EXPECT_EQ(document["config"]["service_id"], c.panel.airportId()) << origin;
      EXPECT_EQ(document["config"]["api_domains"], nlohmann::ordered_json::array({origin}));
    }
  }
  // Each panel has a CA of its own.
  EXPECT_ANY_THROW(clients[0].bootstrap(second.origins()[0]));

  // The fault names one origin, so the other still answers 200; asking the first again shows that
  // one hit did not use the fault up.
  first.control("/faults", {{"kind", "status"}, {"status", 503}, {"path", kBootstrap},
                            {"origin", first.origins()[0]}, {"times", nullptr}});
  EXPECT_EQ(clients[0].bootstrap(first.origins()[0]).status, 503);
  EXPECT_EQ(clients[0].bootstrap(first.origins()[1]).status, 200);
  EXPECT_EQ(clients[0].bootstrap(first.origins()[0]).status, 503);
  for (const auto& origin : second.origins()) EXPECT_EQ(clients[1].bootstrap(origin).status, 200) << origin;
  // auto copies the array out of the temporary answer, where a reference would dangle.
  const auto log = first.controlGet("/log")["entries"];
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back()["status"], 503);

  first.stop();
  second.stop();
  for (const pid_t pid : pids) EXPECT_FALSE(alive(pid)) << pid;
}

TEST(TestPanelFixture, ItsLogFetchesOnlyWhatIsNewAndFollowsTheLogAcrossAReset) {
  TestPanel panel;
  PanelClient client(panel);
  // The log as one fetch of the whole of it reads it.
  const auto whole = [&] { return panel.controlGet("/log")["entries"].get<std::vector<nlohmann::ordered_json>>(); };
  client.bootstrap(panel.origins()[0]);
  client.bootstrap(panel.origins()[1]);
  EXPECT_EQ(panelLog(panel).size(), 2u);
  EXPECT_EQ(panelLog(panel), whole());
  client.bootstrap(panel.origins()[0]);
  const std::vector<nlohmann::ordered_json> three = panelLog(panel);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three, whole());
  EXPECT_EQ(three.back()["origin"], panel.origins()[0]);

  // The fixture holds three entries at this point. They must be dropped after the reset, so that
  // the next request gives a log of one, not four.
  panel.control("/reset");
  EXPECT_TRUE(panelLog(panel).empty());
  client.bootstrap(panel.origins()[1]);
  EXPECT_EQ(panelLog(panel).size(), 1u);
  EXPECT_EQ(panelLog(panel), whole());
}

}  // namespace
}  // namespace kq::test
