/*
 * Decides when each connection banner appears in the window's overlay and keeps its content
 * current. A host starts from the event loop after construction, subscribes to the core or to the
 * switch transitions, and turns events and timer ticks into show, hide, rebuild or raise calls on
 * its own OverlayBannerEntry. The entry finds the overlay and calls the host's build function, so
 * the language is read afresh at each build. The core's fields must be written before its
 * notifiers fire, because several handlers ignore the event's value and read the fields instead.
 */
#include "client/connection/ui/connection_banner_hosts.h"

#include <QtCore/QEvent>
#include <QtWidgets/QWidget>

#include "client/connection/mird_core.h"
#include "client/connection/ui/kill_switch_banner.h"
#include "client/connection/ui/reconnecting_banner.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/ui/app_toast.h"
#include "client/foundation/ui/ui_language.h"
#include "client/ui_kit/controls/incident_notice.h"

namespace kq {

// ---------------------------------------------------------------- overlay entry

void OverlayBannerEntry::show() {
  if (banner_) return;
  QWidget* overlay = appOverlay(anchor_);
  if (!overlay) return;
  banner_ = build_(overlay);
  banner_->show();
  banner_->raise();
}

void OverlayBannerEntry::hide() {
  if (!banner_) return;
  // Later: the banner's own button may be what led here.
  banner_->hide();
  // Clearing the pointer at once lets show() build a new banner while the old one, already hidden,
  // still waits for its deletion.
  banner_->deleteLater();
  banner_.clear();
}

// The new banner goes directly under the old one, so once the old one is hidden it holds the same
// place among the overlay's other children. hide() clears banner_, which is why next is stored
// only afterwards.
void OverlayBannerEntry::rebuild() {
  if (!banner_) return;
  QWidget* next = build_(banner_->parentWidget());
  next->stackUnder(banner_);
  next->show();
  hide();
  banner_ = next;
}

void OverlayBannerEntry::raise() {
  // The overlay is looked up again: a banner whose parent is no longer the anchor's current
  // overlay is left where it is.
  if (banner_ && appOverlay(anchor_) == banner_->parentWidget()) banner_->raise();
}

// ---------------------------------------------------------------- host

ConnectionBannerHost::ConnectionBannerHost(QWidget* content) : QObject(content), content_(content) {
  content->installEventFilter(this);
  // After the first frame; a host gone before then never starts.
  QMetaObject::invokeMethod(this, [this] { start(); }, Qt::QueuedConnection);
}

bool ConnectionBannerHost::chinese() const { return isChineseUi(content_); }

bool ConnectionBannerHost::eventFilter(QObject* watched, QEvent* event) {
  const bool appearance = event->type() == QEvent::LocaleChange || event->type() == QEvent::ApplicationPaletteChange;
  // Several appearance events in one turn lead to a single rebuild: the flag stays set until the
  // queued call runs.
  if (watched == content_ && appearance && !appearancePending_) {
    // The theme is installed after the palette event goes out: build once it is in place.
    appearancePending_ = true;
    QMetaObject::invokeMethod(this, [this] {
      appearancePending_ = false;
      appearanceChanged();
    }, Qt::QueuedConnection);
  }
  // Only observed, never consumed: the content still handles the event itself.
  return false;
}

// ---------------------------------------------------------------- reconnecting

ReconnectingBannerHost::ReconnectingBannerHost(QWidget* content, MirdCore& manager)
    : ConnectionBannerHost(content),
      manager_(manager),
      entry_(content, [this](QWidget* overlay) { return new ReconnectingBanner(chinese(), overlay); }) {}

void ReconnectingBannerHost::start() {
  failClosedEvents_ = manager_.failClosedNotifier.subscribe([this](const bool& failClosed) {
    failClosed_ = failClosed;
    recheck();
  });
  holdEvents_ = manager_.killSwitchHoldNotifier.subscribe([this](const bool&) { recheck(); });
  // Covers a fail-closed state entered before start(). The hold needs no copy, since recheck()
  // reads it from the manager each time.
  failClosed_ = manager_.recovery.failClosed;
  recheck();
}

// The kill-switch strip says more while the hold is on.
void ReconnectingBannerHost::recheck() {
  if (!failClosed_ || manager_.recovery.killSwitchHold) {
    entry_.hide();
  } else {
    entry_.show();
  }
}

// ---------------------------------------------------------------- kill switch

KillSwitchBannerHost::KillSwitchBannerHost(QWidget* content, MirdCore& manager)
    : ConnectionBannerHost(content),
      manager_(manager),
      entry_(content, [this](QWidget* overlay) {
        // The click handler takes the core's pointer and not the host's. The coroutine gets it as
        // a parameter because parameters are copied into the coroutine frame, while a lambda's
        // captures would die with the temporary lambda.
        MirdCore* manager = &manager_;
        return new KillSwitchBanner(chinese(), [manager] {
          spawnDetached([](MirdCore* m) -> QCoro::Task<void> {
            QCoro::Task<bool> disconnecting = m->userDisconnect();
            (void)co_await std::move(disconnecting);
          }(manager), "kill switch disconnect");
        }, overlay);
      }) {}

void KillSwitchBannerHost::start() {
  holdEvents_ = manager_.killSwitchHoldNotifier.subscribe([this](const bool& hold) {
    if (hold) {
      entry_.show();
    } else {
      entry_.hide();
    }
  });
  // Nothing is shown yet at this point, so a hold that is off needs no hide().
  if (manager_.recovery.killSwitchHold) entry_.show();
}

// ---------------------------------------------------------------- service pause

namespace {

IncidentNoticeSwitch noticeSwitch(const RemoteKillSwitchState& s) {
  return IncidentNoticeSwitch{s.switchId, s.reasonCode, s.userMessage, s.scope, s.scopeValue};
}

}  // namespace

ServicePauseBannerHost::ServicePauseBannerHost(QWidget* content, KillSwitchTransitions& transitions, Clock& clock)
    : ConnectionBannerHost(content),
      transitions_(transitions),
      clock_(clock),
      entry_(content, [this](QWidget* overlay) {
        // Remembers what the notice was built from; refresh() compares against it to tell a
        // rebuild from a plain raise.
        built_ = wanted();
        return new IncidentNotice(noticeSwitch(built_->state), built_->chinese, built_->needsCoreUpdate, overlay);
      }) {}

void ServicePauseBannerHost::start() {
  events_ = transitions_.subscribe([this](const KillSwitchTransition& transition) { onTransition(transition); });
}

ServicePauseBannerHost::Shown ServicePauseBannerHost::wanted() const {
  return {state_.value_or(RemoteKillSwitchState{}), chinese(), transitions_.needsCoreUpdate()};
}

// A release drops the timer, the notice and the state together, so the next engagement starts
// afresh. While engaged, the first transition shows the notice and starts the timer; later ones
// only refresh it, without waiting for the next tick.
void ServicePauseBannerHost::onTransition(const KillSwitchTransition& transition) {
  if (!transition.engaged) {
    raiseTimer_.cancel();
    entry_.hide();
    shownFlag_ = false;
    state_.reset();
    return;
  }
  state_ = transition.state;
  if (shownFlag_) {
    refresh();
    return;
  }
  entry_.show();
  shownFlag_ = true;
  if (!raiseTimer_.active()) raiseTimer_ = clock_.periodic(kRaisePeriod, [this] { refresh(); });
}

void ServicePauseBannerHost::refresh() {
  if (!entry_.shown()) return;
  // An unchanged notice keeps its widget and is only raised. A rebuilt one takes the old one's
  // place in the stack, so it needs the raise as well.
  if (built_ != wanted()) entry_.rebuild();
  entry_.raise();
}

// ---------------------------------------------------------------- manual proxy

ManualProxyBannerHost::ManualProxyBannerHost(QWidget* content, MirdCore& manager, Clock& clock,
                                             std::chrono::milliseconds recheckPeriod)
    : ConnectionBannerHost(content),
      manager_(manager),
      clock_(clock),
      recheckPeriod_(recheckPeriod),
      entry_(content, [this](QWidget* overlay) {
        built_ = input();
        return new ManualProxyBanner(*built_, overlay);
      }) {}

void ManualProxyBannerHost::start() {
  holdEvents_ = manager_.killSwitchHoldNotifier.subscribe([this](const bool&) { recheck(); });
  runningEvents_ = manager_.runningNotifier.subscribe([this](const bool& running) { apply(running); });
  apply(manager_.session.isRunning);
}

// The ports stay unset unless a session runs, so old port numbers are not offered as proxy
// settings.
ManualProxyBannerInput ManualProxyBannerHost::input() const {
  ManualProxyBannerInput in;
  in.isChinese = chinese();
  if (manager_.session.isRunning) {
    in.httpPort = manager_.session.httpPort;
    in.socksPort = manager_.session.socksPort;
  }
  in.reason = manager_.session.systemProxyDegradedReason;
  return in;
}

// Running checks at once and then periodically; a repeated running event does not start a second
// timer. Stopping resets shownFlag_, so the next recheck() sees a change and shows the banner
// again if it is due.
void ManualProxyBannerHost::apply(bool running) {
  if (!running) {
    recheckTimer_.cancel();
    shownFlag_ = false;
    entry_.hide();
    return;
  }
  recheck();
  if (!recheckTimer_.active()) recheckTimer_ = clock_.periodic(recheckPeriod_, [this] { recheck(); });
}

// The proxy state has no stream of its own: asked on every hold change and every period.
void ManualProxyBannerHost::recheck() {
  const bool wanted = manager_.session.systemProxyDegraded && !manager_.recovery.killSwitchHold;
  // shownFlag_ holds the last decision, so show and hide are called only when it flips.
  if (wanted != shownFlag_) {
    shownFlag_ = wanted;
    if (wanted) {
      entry_.show();
    } else {
      entry_.hide();
    }
  } else if (wanted && built_ != input()) {
    entry_.rebuild();  // the ports or the reason moved on
  }
}

// ---------------------------------------------------------------- install

void installConnectionOverlayHosts(QWidget* content, MirdCore& manager, KillSwitchTransitions& transitions,
                                   Clock& clock) {
  // Each constructor queues its own start(), so the hosts also start in this order.
  new ServicePauseBannerHost(content, transitions, clock);
  new KillSwitchBannerHost(content, manager);
  new ReconnectingBannerHost(content, manager);
  new ManualProxyBannerHost(content, manager, clock);
}

}  // namespace kq
