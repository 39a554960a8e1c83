#pragma once
// What a node shows in the node picker (one card per node) and on the home screen's
// selected-route card: its name, protocol, rate multiplier and latency text. Nodes are matched by
// name: every card named like the selected node is selected, every favourite name is starred.
#include <cstddef>
#include <optional>
#include <string>

#include "client/connection/home_inputs.h"
#include "client/connection/home_tone.h"

namespace kq {

class AppLocalizations;

struct LatencyText {
  std::string text;
  HomeTone tone = HomeTone::secondaryText;
  bool operator==(const LatencyText&) const = default;
};

enum class LatencyForm { card, selectedRoute };

// None only on the selected-route card of an untested node (the card shows "—" for it).
std::optional<LatencyText> nodeLatencyText(const ServerNode& node, std::optional<double> latencyMultiplier,
                                           LatencyForm form, const AppLocalizations& texts);

struct NodeCard {
  std::string name;
  std::string subline;  // the protocol in upper case, then "  ·  " and the rate label when there is one
  LatencyText latency;
  bool selected = false;
  bool favourite = false;
  std::string key;             // "node_card_" + the position from 1
  std::string favouriteKey;    // "node_favorite_" + name
  std::string toolTip;         // "Select " + name
  std::string favouriteToolTip;

  // The node's traffic-rate multiplier ("1.5x"): from its settings' rate keys, else from its
  // name; none for a rate of 1 or none given.
  static std::optional<std::string> rateLabel(const ServerNode& node);
  // `position` counts from 0.
  static NodeCard of(const ServerNode& node, std::size_t position, const HomeNodeState& state,
                     const AppLocalizations& texts);
};

// The selected-route card's lines: the node's name (or the request to pick one), and below it the
// protocol and the latency, each left out when empty.
struct SelectedRouteSummary {
  std::string title;
  bool hasNode = false;
  std::string protocol;  // upper case
  std::optional<LatencyText> latency;

  static SelectedRouteSummary of(const HomeNodeState& state, const AppLocalizations& texts);
  bool operator==(const SelectedRouteSummary&) const = default;
};

}  // namespace kq
