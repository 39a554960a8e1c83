/*
 * Mirrors three observables of the pool in one panel of widgets that is thrown away and built anew
 * on each change, so no label or button is updated in place. A click only starts a pool coroutine;
 * whatever that changes comes back through the subscriptions, which run rebuild() again. The card
 * keeps no copy of the pool's state, and it holds the pool and the texts by reference, so both
 * must outlive it.
 */
#include "client/lanes/ui/entry_network_card.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "client/foundation/async/detached.h"

namespace kq {

namespace {

QString q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Drops the result so that a plain Task<void> can be detached; the card reads the outcome from
// recheckResult() instead. The task is taken by value, so this coroutine's frame owns it while it
// runs.
QCoro::Task<void> awaitRecheck(QCoro::Task<EntryNetworkRecheckResult> recheck) { co_await recheck; }

}  // namespace

EntryNetworkCard::EntryNetworkCard(bool compact, const AppLocalizations& texts, EntryPool& pool, QWidget* parent)
    : QWidget(parent), compact_(compact), texts_(texts), pool_(pool) {
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  hintSubscription_ = pool_.hint().subscribe([this](const auto&) { rebuild(); });
  resultSubscription_ = pool_.recheckResult().subscribe([this](const auto&) { rebuild(); });
  recheckingSubscription_ = pool_.rechecking().subscribe([this](const auto&) { rebuild(); });
  // Builds the first panel from the current values, without waiting for a change.
  rebuild();
}

std::string_view EntryNetworkCard::resultText(const AppLocalizations& texts, const EntryNetworkRecheckResult& result) {
  switch (result.status) {
    case EntryNetworkRecheckStatus::updated:
      return texts.text(TextKey::entryNetworkUpdated);
    case EntryNetworkRecheckStatus::stillSuitable:
      return texts.text(TextKey::entryNetworkStillSuitable);
    case EntryNetworkRecheckStatus::unsupported:
      return texts.text(TextKey::entryNetworkUnsupported);
    case EntryNetworkRecheckStatus::failed:
      break;
  }
  // An absent reason compares unequal to "own_tunnel", so a failure without a reason gets the
  // general failure text.
  return texts.text(result.reason == "own_tunnel" ? TextKey::entryNetworkOwnTunnel : TextKey::entryNetworkFailed);
}

void EntryNetworkCard::rebuild() {
  // A rebuild can be set off by a click on a button of this very panel. deleteLater() keeps that
  // button alive until control is back in the event loop, and hide() takes the old panel out of
  // the layout's space at once.
  if (panel_) {
    panel_->hide();
    panel_->deleteLater();
    panel_ = nullptr;
  }
  const auto& hint = pool_.hint().value();
  const auto& result = pool_.recheckResult().value();
  const bool rechecking = pool_.rechecking().value();
  // Compact with a result but no hint still shows: !(true && true && false) is true. When hidden,
  // the return below leaves panel_ null.
  setVisible(!(compact_ && !hint && !result));
  if (compact_ && !hint && !result) return;

  panel_ = new QWidget(this);
  panel_->setObjectName("entry_network_panel");
  auto* layout = new QVBoxLayout(panel_);
  auto* title = new QLabel(q(texts_.text(TextKey::entryNetworkTitle)), panel_);
  title->setObjectName("entry_network_title");
  layout->addWidget(title);
  auto* description =
      new QLabel(q(texts_.text(hint ? TextKey::entryNetworkHint : TextKey::entryNetworkDescription)), panel_);
  description->setObjectName("entry_network_description");
  description->setWordWrap(true);
  layout->addWidget(description);
  if (result) {
    auto* line = new QLabel(q(resultText(texts_, *result)), panel_);
    line->setObjectName("entry_network_result");
    line->setWordWrap(true);
    layout->addWidget(line);
  }
  auto* row = new QHBoxLayout();
  auto* recheck = new QPushButton(
      q(texts_.text(rechecking ? TextKey::entryNetworkChecking : TextKey::entryNetworkCheckAgain)), panel_);
  recheck->setObjectName("entry_network_recheck");
  recheck->setEnabled(!rechecking);
  QObject::connect(recheck, &QPushButton::clicked, this,
                   [this] { spawnDetached(awaitRecheck(pool_.recheckNetworkEntry()), "EntryNetworkCard.recheck"); });
  row->addWidget(recheck);
  // A full card with a result but no hint has nothing to dismiss and gets no button; a compact
  // card gets one even when only a result is there.
  if (compact_ || hint) {
    auto* dismiss = new QPushButton(q(texts_.text(TextKey::entryNetworkDismiss)), panel_);
    dismiss->setObjectName("entry_network_dismiss");
    dismiss->setEnabled(!rechecking);
    QObject::connect(dismiss, &QPushButton::clicked, this,
                     [this] { spawnDetached(pool_.dismissNetworkHint(), "EntryNetworkCard.dismiss"); });
    row->addWidget(dismiss);
  }
  row->addStretch(1);
  layout->addLayout(row);
  column_->addWidget(panel_);
}

}  // namespace kq
