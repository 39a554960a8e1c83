#pragma once
// The chain-proxy dialog: import personal subscriptions or share links, refresh their nodes,
// choose one personal node as the second hop's exit, or turn chaining off. It loads as it opens
// (refusing at once when the loaded core cannot chain two TCP hops fail-closed) and answers true
// after a saved exit choice or disable. Every failure stays in the dialog as its error line with a
// diagnostic code; results that arrive after the dialog closed change nothing.
#include <functional>
#include <optional>
#include <string>

#include <QtWidgets/QFrame>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"
#include "client/nodes/chain_exit.h"
#include "client/nodes/model/server_node.h"
#include "client/nodes/user_subscription_source.h"

class QLabel;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace kq {

class FocusTrackingTextField;
class UserSubscriptionService;

class ChainProxyPage : public QFrame {
 public:
  static constexpr int kSideBySideFrom = 520;

  // `onClose` receives the dialog's answer; the dialog's host closes it.
  ChainProxyPage(OutboundChainCapability capability, UserSubscriptionService& service,
                 std::function<void(bool saved)> onClose, QWidget* parent = nullptr, Clock& clock = Clock::system());

  // Shows the page as a modal dialog and loads it; true after a saved choice or disable.
  static QCoro::Task<bool> show(QWidget* context, OutboundChainCapability capability, UserSubscriptionService& service,
                                Clock& clock = Clock::system());

  QCoro::Task<void> load();
  QCoro::Task<void> refreshPersonalNodes();
  QCoro::Task<void> importExit();
  QCoro::Task<void> selectExit(UserSubscriptionSource source, ServerNode node);
  QCoro::Task<void> disableChainProxy();

  static std::string pathDescription(const OutboundChainCapability& capability, bool chinese);
  static std::string exitUnsuitableReason(const ServerNode& node, bool chinese);

  bool loading() const { return loading_; }
  bool importing() const { return importing_; }
  const std::optional<std::string>& errorText() const { return error_; }

 protected:
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  bool chinese() const;
  std::string pick(const char* zh, const char* en) const;
  // The failure line: the message, then the diagnostic-code line for the error and the stage.
  std::string failureLine(const std::exception_ptr& failure, const char* stage, const std::string& message) const;
  void build();
  void render();
  void arrangeImport();
  QWidget* buildList(QWidget* parent);
  void close(bool saved);
  // Runs a change of the chain on the service's queue: closes with true when it is saved, else
  // shows the service's refusal or `fallback` with the stage's code.
  QCoro::Task<void> saveChain(std::function<QCoro::Task<void>()> step, const char* stage, std::string fallback);

  OutboundChainCapability capability_;
  UserSubscriptionService& service_;
  std::function<void(bool)> onClose_;
  Clock& clock_;
  std::string importText_;
  bool loading_ = true;
  bool importing_ = false;
  std::optional<std::string> error_;
  bool closed_ = false;

  QToolButton* refresh_ = nullptr;
  QLabel* unverified_ = nullptr;
  QWidget* importControls_ = nullptr;
  FocusTrackingTextField* field_ = nullptr;
  QPushButton* import_ = nullptr;
  QLabel* errorLine_ = nullptr;
  QVBoxLayout* listHost_ = nullptr;
  QWidget* list_ = nullptr;
  QPushButton* disable_ = nullptr;
  bool sideBySide_ = true;
};

// The settings page's entry: the dialog, then the notice that a saved chain applies on the next
// connection or reconnect.
QCoro::Task<bool> openChainProxyPage(QWidget* context, OutboundChainCapability capability,
                                     UserSubscriptionService& service);

}  // namespace kq
