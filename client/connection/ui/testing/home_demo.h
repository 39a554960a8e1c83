#pragma once
// A stand-in for the root shell around the home screen: it holds the screen's inputs, binds the
// actions the way the shell does (a search is stored, a favourite toggled and moved to the end,
// a node selected) and rebuilds the screen after each change; every call is recorded. Its nodes
// look like an airport's: regions, numbers, rate markers, mixed protocols and latency results.
#include <memory>
#include <string>
#include <vector>

#include "client/connection/ui/home_screen.h"
#include "client/ui_kit/theme/branding_theme.h"
#include "tools/test_support/fake_clock.h"

namespace kq::test {

std::vector<ServerNode> demoNodes(std::size_t count);

// The branding an airport's configuration sends, its name and colours (as the local test panel's).
inline constexpr const char* kDemoAirportName = "Northwind Transit";
std::shared_ptr<const AirportBranding> demoAirportBranding();

class HomeDemoShell {
 public:
  explicit HomeDemoShell(std::size_t nodeCount = 12);

  HomeScreenInputs inputs();
  HomeActions actions();
  // The screen filling a new window of that size, in that language (the previous one goes).
  HomeScreen& show(int width, int height, const char* language = "en_US");
  void rebuild();
  void setNodes(std::vector<ServerNode> nodes);
  NodeRateSource rateSource();

  FakeClock clock;
  BrandingTheme branding;  // none applied until a test applies one: the app name is "bramo"
  EntryPool* entryPool = nullptr;  // none: no entry network card
  HomeConnectionStatus status;
  HomeNodeState nodes;
  HomeAccountSummary account;
  bool offerRoutingRules = true;
  ObservableValue<HomeTrafficSample> samples;
  ObservableValue<int> revision;
  ObservableValue<TrafficRates> rates;
  std::vector<std::string> calls;
  std::unique_ptr<QWidget> window;
  HomeScreen* screen = nullptr;  // in the window
};

}  // namespace kq::test
