/*
 * Turns a node and the home screen's state into finished display strings. NodeCard::of and
 * SelectedRouteSummary::of both take their latency from nodeLatencyText, whose form argument
 * decides the spacing and how untested or failed nodes read. Nothing is stored between calls, so a
 * changed node or selection needs a new call.
 */
#include "client/connection/node_card.h"

#include "client/connection/rate_multiplier.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/foundation/text/strings.h"
#include "client/nodes/latency_test.h"

namespace kq {

// A latency of 85 reads "85ms" on a card and "85 ms" on the selected route. A negative value means
// there is no figure to show, and the flags below then choose the wording.
std::optional<LatencyText> nodeLatencyText(const ServerNode& node, std::optional<double> latencyMultiplier,
                                           LatencyForm form, const AppLocalizations& texts) {
  const bool card = form == LatencyForm::card;
  const std::optional<int> shown = displayedLatency(node, latencyMultiplier);
  if (!shown) return card ? std::optional<LatencyText>(LatencyText{"—", HomeTone::secondaryText}) : std::nullopt;
  if (*shown >= 0) return LatencyText{std::to_string(*shown) + (card ? "ms" : " ms"), HomeTone::secondaryText};
  // Reached only for negative values. The order matters: a node with both flags set shows the
  // limited speed test text, not "slow".
  if (node.latencyDegraded.value_or(false))
    return LatencyText{std::string(texts.text(TextKey::availableLimitedSpeedTest)), HomeTone::warning};
  if (node.targetSideFailure) return LatencyText{std::string(texts.text(TextKey::slow)), HomeTone::warning};
  if (card) return LatencyText{std::string(texts.text(TextKey::timeout)), HomeTone::danger};
  return LatencyText{"—", HomeTone::secondaryText};
}

// A rate in the settings wins; the name is parsed only when they give none.
std::optional<std::string> NodeCard::rateLabel(const ServerNode& node) {
  if (auto fromSettings = rateMultiplierFromSettings(node.settings())) return fromSettings;
  return rateMultiplierFromName(node.name());
}

NodeCard NodeCard::of(const ServerNode& node, std::size_t position, const HomeNodeState& state,
                      const AppLocalizations& texts) {
  NodeCard c;
  c.name = node.name();
  c.subline = toUpperAscii(node.protocol());
  if (auto rate = rateLabel(node)) c.subline += "  ·  " + *rate;
  // The card form yields a text on every path, untested nodes included, so the optional can be
  // dereferenced without a check.
  c.latency = *nodeLatencyText(node, state.latencyMultiplier, LatencyForm::card, texts);
  c.selected = state.selectedNode && state.selectedNode->name() == node.name();
  c.favourite = state.isFavourite(node.name());
  c.key = "node_card_" + std::to_string(position + 1);
  c.favouriteKey = "node_favorite_" + node.name();
  c.toolTip = "Select " + node.name();
  c.favouriteToolTip = c.favourite ? "Remove from favorites" : "Add to favorites";
  return c;
}

SelectedRouteSummary SelectedRouteSummary::of(const HomeNodeState& state, const AppLocalizations& texts) {
  SelectedRouteSummary s;
  // With no selection only the title is filled; hasNode stays false and the latency empty.
  if (!state.selectedNode) {
    s.title = texts.text(TextKey::pleaseSelectARouteFirst);
    return s;
  }
  const ServerNode& node = *state.selectedNode;
  s.hasNode = true;
  s.title = node.name();
  s.protocol = toUpperAscii(node.protocol());
  s.latency = nodeLatencyText(node, state.latencyMultiplier, LatencyForm::selectedRoute, texts);
  return s;
}

}  // namespace kq
