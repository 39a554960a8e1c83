#include "client/connection/rate_multiplier.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "client/connection/node_card.h"
#include "client/nodes/model/server_node.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

std::string shown(const std::optional<std::string>& rate) { return rate.value_or("<none>"); }

TEST(RateMultiplier, FromNodeNames) {
  const struct {
    const char* name;
    const char* rate;
  } cases[] = {
      {"HK 01 | 1.5x", "1.5x"}, {"Japan x2", "2x"},     {"SG 2,5倍", "2.5x"},     {"US 1x", "<none>"},
      {"0.10X", "0.1x"},        {"Plain node", "<none>"}, {"v1.2x", "1.2x"},      {"x 3", "3x"},
      {"10x then 2x", "10x"},   {"Tokyo X", "<none>"},   {"倍 4", "4x"},          {"", "<none>"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(rateMultiplierFromName(c.name)), c.rate) << c.name;
}

TEST(RateMultiplier, Formatting) {
  const struct {
    std::optional<double> rate;
    const char* text;
  } cases[] = {
      {2.0, "2x"},     {1.999, "2x"},       {1.00005, "<none>"}, {1.0, "<none>"}, {0.0, "<none>"},
      {-2.0, "<none>"}, {std::nullopt, "<none>"}, {std::numeric_limits<double>::infinity(), "<none>"},
      {std::nan(""), "<none>"}, {1.5, "1.5x"}, {0.125, "0.13x"}, {2.10, "2.1x"}, {0.5, "0.5x"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(formatRateMultiplier(c.rate)), c.text) << c.rate.value_or(-99);
}

// The first settings key that gives a rate wins; a rate of 1 gives none, so the name decides.
TEST(RateMultiplier, CardLabelFromSettingsThenName) {
  const struct {
    Json settings;
    const char* name;
    const char* label;
  } cases[] = {
      {{{"rate", 1}}, "HK 3x", "3x"},
      {{{"rate", 1}, {"node_rate", 2}}, "HK", "2x"},
      {{{"rate", "1.5"}}, "HK 3x", "1.5x"},
      {{{"ratio", "2,5"}}, "HK", "2.5x"},
      {{{"倍率", "x3"}}, "HK", "3x"},
      {{{"trafficRatio", "  "}}, "HK", "<none>"},
      {{{"rate", "fast"}}, "SG 2倍", "2x"},
      {{{"rate", true}}, "HK", "<none>"},
      {{{"rate", nullptr}, {"transferRate", 0.5}}, "HK", "0.5x"},
      {Json::object(), "HK 01 | 1.5x", "1.5x"},
  };
  for (const auto& c : cases) {
    const ServerNode node("s.lan", c.name, 443, "vless", c.settings, "id");
    EXPECT_EQ(shown(NodeCard::rateLabel(node)), c.label) << c.settings.dump() << " " << c.name;
  }
}

}  // namespace
}  // namespace kq
