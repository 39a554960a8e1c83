/*
 * Checks both sources of deployment settings and the fallback between them. One valid panel
 * document serves as the base: tests parse it as it stands, change a copy of it, or write it to a
 * temporary file for load(). Expected built-in values come from the net_settings constants, so the
 * tests follow a change of those constants.
 */
#include "client/net/deployment_settings.h"

#include <fstream>

#include <gtest/gtest.h>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/net/net_settings.h"
#include "tools/test_support/temp_dir.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

// Builds a new document on each call, so a test can change its copy without affecting the others.
// "control_url" is a key that fromLocalPanel() does not read, which shows that extra keys are
// tolerated.
json panelSettings() {
  return json{{"origins", {"https://127.0.0.1:4431", "https://127.0.0.1:4432"}},
              {"control_url", "http://127.0.0.1:4430"},
              {"airport_id", "AIRPORT_00000000000A"},
              {"ca_pem", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"},
              {"transport_bundle", "eyJkb2N1bWVudCI6IiJ9"}};
}

TEST(DeploymentSettings, BuiltInValuesStartWithTheDefaultEndpoint) {
  const auto settings = DeploymentSettings::builtIn();
  EXPECT_EQ(settings.defaultAirportId, net_settings::kDefaultAirportId);
  // More than one origin means that the base URL list was appended after the default endpoint. As
  // an ASSERT it also guards front() against an empty list.
  ASSERT_GT(settings.bootstrapOrigins.size(), 1u);
  EXPECT_EQ(settings.bootstrapOrigins.front(), net_settings::kDefaultApiEndpoint);
  EXPECT_TRUE(settings.extraRootsPem.empty());
}

TEST(DeploymentSettings, LocalPanelReplacesOriginsAirportAndRoots) {
  const auto settings = DeploymentSettings::fromLocalPanel(panelSettings());
  // Comparing whole vectors checks the order as well, and that no built-in origin was left in.
  EXPECT_EQ(settings.bootstrapOrigins, (std::vector<std::string>{"https://127.0.0.1:4431", "https://127.0.0.1:4432"}));
  EXPECT_EQ(settings.defaultAirportId, "AIRPORT_00000000000A");
  EXPECT_EQ(settings.extraRootsPem, panelSettings()["ca_pem"]);
  EXPECT_EQ(settings.transportBundle, "eyJkb2N1bWVudCI6IiJ9");
  // The base document has no "tools_origin", so the optional must stay unset instead of causing an
  // error.
  EXPECT_FALSE(settings.toolsOrigin);
  json withTools = panelSettings();
  withTools["tools_origin"] = "https://127.0.0.1:4431";
  EXPECT_EQ(DeploymentSettings::fromLocalPanel(withTools).toolsOrigin, "https://127.0.0.1:4431");
  EXPECT_FALSE(DeploymentSettings::builtIn().toolsOrigin);
}

TEST(DeploymentSettings, CollidedDeviceIdsAreBuiltInUnlessTheLocalPanelNamesItsOwn) {
  // The settings hold a map, which drops repeated keys, so equal sizes also prove that the ids in
  // the constant table are distinct.
  EXPECT_EQ(DeploymentSettings::builtIn().collidedDeviceIds.size(), std::size(net_settings::kCollidedDeviceIds));
  EXPECT_EQ(DeploymentSettings::fromLocalPanel(panelSettings()).collidedDeviceIds,
            DeploymentSettings::builtIn().collidedDeviceIds);
  json settings = panelSettings();
  // The JSON library reads a list of pairs that start with a text as an object, so this is a map
  // with one entry. The result must equal that single entry, which fails if the built-in ids were
  // merged in.
  settings["collided_device_ids"] = {{std::string(32, 'a'), "A"}};
  EXPECT_EQ(DeploymentSettings::fromLocalPanel(settings).collidedDeviceIds,
            (std::map<std::string, std::string>{{std::string(32, 'a'), "A"}}));
}

// Each case breaks one thing in an otherwise valid document, so a throw can be put down to that
// change. The plain HTTP case alters the second origin, which proves that checking goes on after
// the first.
TEST(DeploymentSettings, BadLocalPanelSettingsAreRefused) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
  } cases[] = {
      {"no origins", [](json& s) { s.erase("origins"); }},
      {"empty origins", [](json& s) { s["origins"] = json::array(); }},
      {"plain HTTP origin", [](json& s) { s["origins"][1] = "http://127.0.0.1:4432"; }},
      {"origin not a text", [](json& s) { s["origins"][0] = 4431; }},
      {"lower-case airport id", [](json& s) { s["airport_id"] = "AIRPORT_00000000000a"; }},
      {"no CA", [](json& s) { s.erase("ca_pem"); }},
      {"empty bundle", [](json& s) { s["transport_bundle"] = ""; }},
      {"collided ids not a map", [](json& s) { s["collided_device_ids"] = json::array(); }},
      {"collided label not a text", [](json& s) { s["collided_device_ids"] = {{"ab", 1}}; }},
      {"plain HTTP tools origin", [](json& s) { s["tools_origin"] = "http://127.0.0.1:4431"; }},
      {"tools origin not a text", [](json& s) { s["tools_origin"] = 4431; }},
  };
  for (const auto& c : cases) {
    // A fresh copy per case keeps one change from hiding the next.
    json settings = panelSettings();
    c.change(settings);
    EXPECT_THROW(DeploymentSettings::fromLocalPanel(settings), FormatException) << c.name;
  }
}

TEST(DeploymentSettings, UnreadableFileFallsBackToBuiltInValues) {
  test::TempDir dir;
  const auto path = dir.path() / "settings.json";
  // Nothing has been written at this path yet, so load() takes its missing-file branch.
  EXPECT_EQ(DeploymentSettings::load(path).defaultAirportId, net_settings::kDefaultAirportId) << "missing file";
  // The stream is a temporary, closed and flushed at the end of the statement, so load() sees the
  // whole text.
  std::ofstream(path) << "{\"origins\": [";
  EXPECT_EQ(DeploymentSettings::load(path).bootstrapOrigins.front(), net_settings::kDefaultApiEndpoint) << "not JSON";
  std::ofstream(path, std::ios::trunc) << panelSettings().dump();
  // The same path now yields the panel's origin, so the earlier failures were not remembered:
  // load() reads the file anew on each call.
  EXPECT_EQ(DeploymentSettings::load(path).bootstrapOrigins.front(), "https://127.0.0.1:4431");
  EXPECT_EQ(DeploymentSettings::load(std::nullopt).bootstrapOrigins.front(), net_settings::kDefaultApiEndpoint);
}

}  // namespace
}  // namespace kq
