#pragma once
// The four app-wide banners above every screen and the hosts that decide when each is shown,
// outermost first: the service pause notice (the operator's remote kill switch), the kill-switch
// strip (the manager's local hold), the reconnecting banner (fail-closed after an unexpected stop)
// and the manual-proxy banner (a session whose system proxy did not take). A host puts its banner
// into the window's overlay at most once and takes it out again; it builds it in the language of
// the app's content and the app's theme, and anew when either changes. Without an overlay nothing is shown. Hosts start
// listening once the first frame is up and live as long as the content they are given. UI thread.
#include <chrono>
#include <functional>
#include <optional>

#include <QtCore/QObject>
#include <QtCore/QPointer>

#include "client/bundles/kill_switch_transitions.h"
#include "client/connection/ui/manual_proxy_banner.h"
#include "client/foundation/async/clock.h"
#include "client/foundation/async/observable.h"

class QWidget;

namespace kq {

class MirdCore;

// One banner's entry in the overlay found from an anchor widget.
class OverlayBannerEntry {
 public:
  using Build = std::function<QWidget*(QWidget* overlay)>;
  OverlayBannerEntry(const QWidget* anchor, Build build) : anchor_(anchor), build_(std::move(build)) {}
  ~OverlayBannerEntry() { hide(); }
  OverlayBannerEntry(const OverlayBannerEntry&) = delete;
  OverlayBannerEntry& operator=(const OverlayBannerEntry&) = delete;

  // On top of what the overlay holds; nothing when shown already or without an overlay.
  void show();
  void hide();
  // A new banner in the place of the shown one (inputs changed).
  void rebuild();
  // Back above everything inserted into the overlay since.
  void raise();
  bool shown() const { return !banner_.isNull(); }

 private:
  QPointer<const QWidget> anchor_;
  Build build_;
  QPointer<QWidget> banner_;
};

class ConnectionBannerHost : public QObject {
 public:
  explicit ConnectionBannerHost(QWidget* content);

 protected:
  // Subscribes and shows what is due; called once, after the first frame.
  virtual void start() = 0;
  // The content's language or the app's theme changed: a shown banner is built anew.
  virtual void appearanceChanged() = 0;
  bool chinese() const;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QWidget> content_;
  bool appearancePending_ = false;
};

class ReconnectingBannerHost : public ConnectionBannerHost {
 public:
  ReconnectingBannerHost(QWidget* content, MirdCore& manager);

 private:
  void start() override;
  void appearanceChanged() override { entry_.rebuild(); }
  void recheck();

  MirdCore& manager_;
  bool failClosed_ = false;
  OverlayBannerEntry entry_;
  Subscription failClosedEvents_, holdEvents_;
};

class KillSwitchBannerHost : public ConnectionBannerHost {
 public:
  KillSwitchBannerHost(QWidget* content, MirdCore& manager);

 private:
  void start() override;
  void appearanceChanged() override { entry_.rebuild(); }

  MirdCore& manager_;
  OverlayBannerEntry entry_;
  Subscription holdEvents_;
};

// The service pause notice is raised again every second so that it stays above dialogs' barriers,
// menus and the other banners inserted after it.
class ServicePauseBannerHost : public ConnectionBannerHost {
 public:
  static constexpr std::chrono::seconds kRaisePeriod{1};

  ServicePauseBannerHost(QWidget* content, KillSwitchTransitions& transitions, Clock& clock);

 private:
  struct Shown {
    RemoteKillSwitchState state;
    bool chinese = false;
    bool needsCoreUpdate = false;
    bool operator==(const Shown&) const = default;
  };
  void start() override;
  void appearanceChanged() override { entry_.rebuild(); }
  void onTransition(const KillSwitchTransition& transition);
  Shown wanted() const;
  // Rebuilt when what it shows changed, then raised.
  void refresh();

  KillSwitchTransitions& transitions_;
  Clock& clock_;
  bool shownFlag_ = false;
  std::optional<RemoteKillSwitchState> state_;
  std::optional<Shown> built_;
  TimerHandle raiseTimer_;
  OverlayBannerEntry entry_;
  Subscription events_;
};

class ManualProxyBannerHost : public ConnectionBannerHost {
 public:
  static constexpr std::chrono::seconds kRecheckPeriod{2};

  ManualProxyBannerHost(QWidget* content, MirdCore& manager, Clock& clock,
                        std::chrono::milliseconds recheckPeriod = kRecheckPeriod);

 private:
  void start() override;
  void appearanceChanged() override { entry_.rebuild(); }
  void apply(bool running);
  void recheck();
  ManualProxyBannerInput input() const;

  MirdCore& manager_;
  Clock& clock_;
  std::chrono::milliseconds recheckPeriod_;
  bool shownFlag_ = false;
  std::optional<ManualProxyBannerInput> built_;
  TimerHandle recheckTimer_;
  OverlayBannerEntry entry_;
  Subscription holdEvents_, runningEvents_;
};

// The four hosts over the root app's content, outermost first; the content owns them.
void installConnectionOverlayHosts(QWidget* content, MirdCore& manager, KillSwitchTransitions& transitions,
                                   Clock& clock = Clock::system());

}  // namespace kq
