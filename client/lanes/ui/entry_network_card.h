#pragma once
// The entry network card: the pool's network hint, a network recheck the user can start and its
// outcome, and the hint's dismissal. Compact (the home screen) it takes no space while there is
// neither a hint nor a result and always offers the dismiss button; full (the settings tab's
// network section) it always shows. Rebuilt on every change of the pool's three notifiers.
#include <QtWidgets/QWidget>

#include "client/foundation/async/observable.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/lanes/entry_pool.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace kq {

class EntryNetworkCard : public QWidget {
 public:
  EntryNetworkCard(bool compact, const AppLocalizations& texts, EntryPool& pool = EntryPool::instance(),
                   QWidget* parent = nullptr);

  // The result line's text of a recheck result.
  static std::string_view resultText(const AppLocalizations& texts, const EntryNetworkRecheckResult& result);

 private:
  void rebuild();

  bool compact_;
  const AppLocalizations& texts_;
  EntryPool& pool_;
  QVBoxLayout* column_ = nullptr;
  QWidget* panel_ = nullptr;
  Subscription hintSubscription_;
  Subscription resultSubscription_;
  Subscription recheckingSubscription_;
};

}  // namespace kq
