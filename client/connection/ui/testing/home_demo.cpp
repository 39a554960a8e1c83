/*
 * Supplies repeatable node data and a small owner for the home screen. Most callbacks only add a
 * line to calls, while selecting a node, searching and toggling a favourite also change nodes and
 * rebuild the screen from fresh inputs. Those inputs are copies, so a test that alters the shell's
 * fields directly must call rebuild() to see the change. The callbacks capture the shell's
 * address, so it has to stay in place while the screen lives.
 */
#include "client/connection/ui/testing/home_demo.h"

#include <algorithm>

#include <QtCore/QLocale>
#include <QtWidgets/QVBoxLayout>

#include "tools/test_support/wait.h"

namespace kq::test {
namespace {

constexpr const char* kRegions[] = {"香港", "Japan Tokyo", "Singapore", "United States", "Taiwan", "Korea Seoul",
                                    "Germany Frankfurt", "United Kingdom", "日本 大阪", "Canada"};
constexpr const char* kProtocols[] = {"vless", "vmess", "trojan", "hysteria2"};

}  // namespace

// Everything follows from the index, so equal counts give equal lists. Index 2 is "Singapore 03 |
// 1.5x" with trojan and 114 ms, and index 16 carries both rate markers.
std::vector<ServerNode> demoNodes(std::size_t count) {
  std::vector<ServerNode> nodes;
  nodes.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Pads numbers below ten with one zero: index 8 becomes "09" and index 9 becomes "10".
    std::string name = std::string(kRegions[i % 10]) + " " + (i + 1 < 10 ? "0" : "") + std::to_string(i + 1);
    if (i % 7 == 2) name += " | 1.5x";
    if (i % 11 == 5) name += " | 2x";
    ServerNode node("n" + std::to_string(i) + ".demo.example", name, 443, kProtocols[i % 4],
                    nlohmann::ordered_json{{"sni", "n" + std::to_string(i) + ".demo.example"}},
                    "0c4ad5f4-7a8c-4f43-9bfb-1d0e2b2f5c11");
    // The order of the branches matters where the patterns overlap: index 58 matches both this one
    // and the degraded one and ends up a plain timeout. Indexes that match no branch, such as 3
    // and 8, keep the latency unset.
    if (i % 9 == 4) {
      node.latencyMs = -1;  // a timeout
    } else if (i % 13 == 6) {
      node.latencyMs = -1;
      node.latencyDegraded = true;
    } else if (i % 5 != 3) {
      // Yields 40 to 299 ms; index 7 gives 40 + 259 = 299.
      node.latencyMs = static_cast<int>(40 + (i * 37) % 260);
    }
    nodes.push_back(std::move(node));
  }
  return nodes;
}

HomeDemoShell::HomeDemoShell(std::size_t nodeCount) {
  setNodes(demoNodes(nodeCount));
  // The empty check comes first because nodeCount - 1 would wrap round at zero. One node selects
  // index 0, more select index 1.
  if (!nodes.nodeList().empty()) nodes.selectedNode = nodes.nodeList()[std::min<std::size_t>(1, nodeCount - 1)];
  // Index 3 exists only from four nodes up; smaller lists start without a favourite.
  nodes.favouriteNames = nodeCount > 3 ? std::vector<std::string>{nodes.nodeList()[3].name()} : std::vector<std::string>{};
  nodes.routeMode = RouteMode::rule;
  account.totalTrafficGb = 200;
  account.usedTrafficGb = 172.4;
  account.planId = 3;
}

// Puts a new list in place and leaves the old one unmodified. The selection and favourites are not
// adjusted, and the screen is not rebuilt.
void HomeDemoShell::setNodes(std::vector<ServerNode> list) {
  nodes.nodes = std::make_shared<const std::vector<ServerNode>>(std::move(list));
}

HomeScreenInputs HomeDemoShell::inputs() {
  HomeScreenInputs in;
  in.status = status;
  in.nodes = nodes;
  in.account = account;
  in.onOpenHistory = [this] { calls.push_back("history"); };
  // With the flag off the callback stays empty, so the screen can tell that the entry is not
  // offered.
  if (offerRoutingRules) in.onManageRoutingRules = [this] { calls.push_back("routing rules"); };
  return in;
}

HomeActions HomeDemoShell::actions() {
  HomeActions a;
  a.onToggleConnection = [this] { calls.push_back("toggle"); };
  a.onSelectNode = [this](const ServerNode& node) {
    calls.push_back("select " + node.name());
    nodes.selectedNode = node;
    rebuild();
  };
  // Only recorded: nodes.routeMode stays as it was, so a test that wants the switch to move sets
  // it and rebuilds.
  a.onRouteModeChanged = [this](RouteMode mode) {
    calls.push_back(std::string("route mode ") + (mode == RouteMode::global ? "global" : "rule"));
  };
  a.onRefreshNodes = [this] { calls.push_back("refresh"); };
  a.onTestLatency = [this] { calls.push_back("test latency"); };
  a.onSearchChanged = [this](const std::string& text) {
    calls.push_back("search " + text);
    nodes.searchQuery = text;
    rebuild();
  };
  a.onSmartConnect = [this] { calls.push_back("smart connect"); };
  a.onToggleFavourite = [this](const std::string& name) {
    calls.push_back("favourite " + name);
    auto& names = nodes.favouriteNames;
    const auto it = std::find(names.begin(), names.end(), name);
    // Adding goes to the end, so a favourite removed and added again loses its former place.
    if (it == names.end()) names.push_back(name);
    else names.erase(it);
    rebuild();
  };
  return a;
}

NodeRateSource HomeDemoShell::rateSource() {
  NodeRateSource source;
  source.rates = [this]() -> const TrafficRates& { return rates.value(); };
  source.watch = [this](std::function<void()> changed) {
    // Drops the value and passes on only the fact of a change; the listener reads the current
    // rates through source.rates.
    return rates.subscribe([changed = std::move(changed)](const TrafficRates&) { changed(); });
  };
  return source;
}

std::shared_ptr<const AirportBranding> demoAirportBranding() {
  return std::make_shared<const AirportBranding>(AirportBranding::fromJson({
      {"app_name", kDemoAirportName},
      {"primary_color", "#5B59C9"},
      {"secondary_color", "#7C7AE0"},
      {"accent_color", "#F5A524"},
      {"gradient_start", "#5B59C9"},
      {"gradient_end", "#8E8CF0"},
      {"light_canvas_color", "#F6F6FB"},
      {"light_surface_color", "#FFFFFF"},
      {"light_surface_raised_color", "#FAFAFF"},
      {"light_border_color", "#E2E2EE"},
      {"surface_color", "#1E1E2A"},
      {"card_color", "#26263A"},
      {"sidebar_color", "#181824"},
      {"text_primary_color", "#F2F2FA"},
      {"text_secondary_color", "#A3A3BA"},
  }));
}

HomeScreen& HomeDemoShell::show(int width, int height, const char* language) {
  // Cleared first, because replacing the window below destroys the previous screen along with it.
  screen = nullptr;
  window = std::make_unique<QWidget>();
  window->resize(width, height);
  const QLocale locale{QString::fromLatin1(language)};
  // Locale and direction are set before the screen is built as a child, so it inherits them during
  // construction; "ar", for instance, gives a right-to-left window.
  window->setLocale(locale);
  window->setLayoutDirection(locale.textDirection());
  HomeScreenParts parts;
  // The screen gets pointers to the shell's own members. The window is declared after clock and
  // branding, so it is destroyed before them.
  parts.clock = &clock;
  parts.branding = &branding;
  parts.rates = rateSource();
  parts.entryPool = entryPool;
  screen = new HomeScreen(inputs(), actions(), samples, revision, parts, window.get());
  auto* layout = new QVBoxLayout(window.get());
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(screen);
  window->show();
  drainEvents();
  return *screen;
}

void HomeDemoShell::rebuild() {
  // Does nothing before show() has made a screen, so state may be prepared beforehand.
  if (screen) screen->rebuild(inputs());
}

}  // namespace kq::test
