// ConnectionMixin at start-up and without the user: the desktop network recovery, the initial
// tunnel check that adopts a running session, the recovering and running flags, the notification
// of an unexpected disconnect, and the pending TUN reconnect record.
#include <charconv>

#include "client/connection/connection_mixin.h"
#include "client/connection/mird_core.h"
#include "client/connection/tunnel.h"
#include "client/foundation/async/detached.h"
#include "client/foundation/classify/request_ids.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/foundation/log/diag_breadcrumbs.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/foundation/text/strings.h"
#include "client/lanes/entry_pool.h"

namespace kq {

using json = nlohmann::ordered_json;

// An error of the tunnel's recovery passes through to the caller; at start-up runStartup() catches
// it.
QCoro::Task<void> ConnectionMixin::recoverDesktopNetworking() {
  QCoro::Task<void> recovering = tunnel_.recoverDesktopNetworking();
  co_await std::move(recovering);
}

// Recovery comes first, and the initial check runs only if it succeeded, so no session is adopted
// after a failed restore. An error from either step is caught and logged, and ends in the pool
// setting on the last line.
QCoro::Task<void> ConnectionMixin::runStartup() {
  // A local copy that can still be read if the mixin goes away during a wait. After each wait it
  // must be tested before any member is used.
  Life life = life_;
  bool failed = false;
  std::exception_ptr recoveryError;
  try {
    QCoro::Task<void> recovering = recoverDesktopNetworking();
    co_await std::move(recovering);
  } catch (...) {
    // Only stored here: logging uses members and has to wait for the life check below.
    recoveryError = std::current_exception();
  }
  if (!*life) co_return;
  if (recoveryError) {
    failed = true;
    log("[RootShell] Desktop network recovery failed: " + errorText(recoveryError));
    if (live() && cleanupPending()) {
      presentCleanupPending(true);
      // The core's own message is preferred to the exception text unless it is missing or empty.
      // It is written after presentCleanupPending(), so this reason is the text that stays on
      // display.
      const std::optional<std::string>& lastError = manager().session.lastErrorMessage;
      statusText_ = failureMessage(lastError && !lastError->empty() ? *lastError : errorText(recoveryError));
      redraw();
    }
  } else {
    std::exception_ptr checkError;
    try {
      QCoro::Task<void> checking = checkInitialTunnelState();
      co_await std::move(checking);
    } catch (...) {
      checkError = std::current_exception();
    }
    if (!*life) co_return;
    if (checkError) {
      failed = true;
      log("[RootShell] Initial tunnel status check failed: " + errorText(checkError));
    }
  }
  // After a failure the tunnel's state is not known, so the pool is told it is active, the same
  // choice checkInitialTunnelState() makes when the status cannot be read.
  if (failed || cleanupPending()) entryPool().setTunnelActive(true);
}

// Brings the shown status in line with the engine: a running session that is not shown is adopted,
// a shown one that has gone is ended, and otherwise only the pool is told. Running it again after
// an adoption adds nothing, because status and engine then agree.
QCoro::Task<void> ConnectionMixin::checkInitialTunnelState() {
  if (!live()) co_return;
  if (cleanupPending()) {
    entryPool().setTunnelActive(true);
    presentCleanupPending(true);
    co_return;
  }
  // A connect or disconnect under way owns status and pool setting, so the check steps aside. It
  // is asked again after the tunnel query, so that it holds at the moment of writing.
  const auto settling = [this] {
    return busy_ || status_ == ConnectionStatus::connecting || status_ == ConnectionStatus::disconnecting;
  };
  if (settling()) co_return;
  bool active = false;
  try {
    active = tunnel_.isTunnelActive();
  } catch (...) {
    log("[Connection] Native tunnel status unavailable during initial check: " + errorText(std::current_exception()));
    if (live() && !settling()) entryPool().setTunnelActive(true);
    co_return;
  }
  if (!live() || settling()) co_return;
  // A connect still in progress inside the core counts as active for the pool, even with no tunnel
  // up yet.
  entryPool().setTunnelActive(active || manager().hasConnectActivity());
  if (active && status_ != ConnectionStatus::connected) {
    adoptRunningSession();
    co_return;
  }
  if (!active && status_ == ConnectionStatus::connected) {
    Life life = life_;
    // The history is written while the session is still shown, before the timer, status and rates
    // are reset. The write can suspend, hence the life check after it.
    QCoro::Task<void> history = recordHistory();
    co_await std::move(history);
    if (!*life) co_return;
    recordSessionEnded("status_check_disconnected");
    if (!live()) co_return;
    cancelStatusTimer();
    status_ = ConnectionStatus::disconnected;
    statusText_ = captions_.disconnected();
    zeroRates();
    redraw();
  }
}

// Shows a session that was already running. With a selected node and no active intent it registers
// one and records start and connected, so the session's later end has a beginning to belong to.
// Without a selected node only the display changes.
void ConnectionMixin::adoptRunningSession() {
  if (!activeIntent() && selectedNode_) {
    ConnectIntent intent = registerIntent(&*selectedNode_);
    recordEvent(ConnectionSessionEventType::start, intent, "restored_existing_session");
    intents_.claim(intent.id);
    // `intent` was copied before the claim, so the second event takes the registry's current copy
    // and falls back on the old one only if none is active.
    const ConnectIntent claimed = intents_.active().value_or(intent);
    recordEvent(ConnectionSessionEventType::connected, claimed, "restored_existing_session");
  }
  status_ = ConnectionStatus::connected;
  statusText_ = captions_.connected();
  // A known start time is kept, so the uptime goes on; the traffic totals begin again at zero.
  if (!connectedSince_) connectedSince_ = clock_.now();
  uploadTotalMb_ = downloadTotalMb_ = 0;
  startStatusTimer();
  redraw();
}

void ConnectionMixin::onRecoveringChanged(bool recovering) {
  if (!live()) return;
  // Set before the early return below, so that recoveringSettled() does not take a finished
  // recovery for one still running.
  recoveringShown_ = recovering;
  if (recovering) {
    holdControls(ConnectionStatus::connecting, captions_.connecting());
    return;
  }
  if (activeConnectGeneration_) return;  // the shell's own connect decides
  recoveringSettled();
}

// Ends a recovery by what the engine reports, not by the flag: an active tunnel goes back to
// connected, anything else ends the session. The pool is told first, even when a new recovery or
// the shell's own connect keeps the display.
void ConnectionMixin::recoveringSettled() {
  const bool active = tunnel_.isTunnelActive();
  entryPool().setTunnelActive(active);
  if (!live() || recoveringShown_ || activeConnectGeneration_) return;
  // A disconnect in progress keeps its status and text; only the busy hold is lifted.
  if (status_ == ConnectionStatus::disconnecting) {
    busy_ = false;
    return;
  }
  if (active) {
    // The same session goes on, so its start time and traffic totals are kept, unlike in
    // adoptRunningSession().
    if (!connectedSince_) connectedSince_ = clock_.now();
    startStatusTimer();
    busy_ = false;
    status_ = ConnectionStatus::connected;
    statusText_ = captions_.connected();
    redraw();
    return;
  }
  // The automatic reconnect failed. The history write reads the session before it first waits.
  spawnDetached(recordHistory(), "connection history after failed recovery");
  recordSessionEnded("auto_reconnect_failed");
  cancelStatusTimer();
  busy_ = false;
  status_ = ConnectionStatus::disconnected;
  statusText_ = captions_.disconnected();
  zeroRates();
  redraw();
}

// The pool follows each change, and the breadcrumb and presenter each change while the shell is
// live. The status follows only if no recovery, busy operation or recent connect result has a
// claim on it.
void ConnectionMixin::onTunnelStateChanged(bool active) {
  entryPool().setTunnelActive(active);
  if (!live()) return;
  crumbs().addState(std::string("tunnel ") + (active ? "connected" : "disconnected"));
  presenter_.tunnelStateChanged(active);
  // A drop during a recovery is part of the reconnect, so it is shown as connecting and does not
  // end the session.
  if (!active && (recoveringShown_ || isRecovering())) {
    onRecoveringChanged(true);
    return;
  }
  if (busy_) return;
  // Changes right after a connect result belong to the connect orchestration.
  if (lastConnectResultAt_ && clock_.monotonicNow() - *lastConnectResultAt_ < kResultSettle) return;
  if (!active && status_ == ConnectionStatus::connected) {
    unexpectedDisconnect();
  } else if (active && status_ != ConnectionStatus::connected) {
    if (!connectedSince_) connectedSince_ = clock_.now();
    uploadTotalMb_ = downloadTotalMb_ = 0;
    startStatusTimer();
    // Opens the settle window for this session too, so a drop right after it leaves the status
    // alone.
    lastConnectResultAt_ = clock_.monotonicNow();
    status_ = ConnectionStatus::connected;
    statusText_ = captions_.connected();
    redraw();
  }
}

// Notification, history and the ended event come before the display is reset, as the history needs
// the session as it was.
void ConnectionMixin::unexpectedDisconnect() {
  if (!presenter_.windowVisible()) notifyUnexpectedDisconnectWhileHidden();
  spawnDetached(recordHistory(), "connection history after unexpected disconnect");
  recordSessionEnded("unexpected_disconnect");
  if (!live()) return;
  cancelStatusTimer();
  // Opens the settle window, so a running flag that comes straight back does not flip the status
  // again.
  lastConnectResultAt_ = clock_.monotonicNow();
  status_ = ConnectionStatus::disconnected;
  statusText_ = captions_.disconnected();
  zeroRates();
  redraw();
}

// A delivery error ends in the log, so the caller still records and shows the disconnect. The
// breadcrumb is added only once the presenter has returned.
void ConnectionMixin::notifyUnexpectedDisconnectWhileHidden() {
  try {
    const std::string title = setup_.texts ? std::string(setup_.texts->vpnDisconnected()) : "VPN disconnected";
    const std::string body = setup_.texts ? std::string(setup_.texts->connectionDroppedWhileTheWindowWas())
                                          : "Connection dropped while the window was hidden. Your traffic is no "
                                            "longer protected. Click the app icon to reconnect.";
    presenter_.showDesktopNotification(newTraceId(), title, body);
    crumbs().addState("notify unexpected_disconnect while hidden");
  } catch (...) {
    log("[ConnectionMixin] Failed to deliver unexpected-disconnect toast: " + errorText(std::current_exception()));
  }
}

// ---------------------------------------------------------------- pending TUN reconnect record

namespace {

// An integer, or a text holding a decimal integer; none otherwise.
std::optional<std::int64_t> createdAtOf(const json& record) {
  const auto it = record.find("createdAt");
  if (it == record.end()) return std::nullopt;
  if (it->is_number_integer()) {
    // A value above INT64_MAX does not fit the result and counts as no timestamp:
    // 18446744073709551615 gives none, and the record then gets no age check.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return it->get<std::int64_t>();
  }
  if (!it->is_string()) return std::nullopt;
  const std::string text = trimmed(it->get<std::string>());
  std::int64_t value = 0;
  // from_chars skips no spaces, hence the trimming, and stops at the first character that is no
  // digit, so the end must be reached: "12x" gives none.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Empty means the record names no airport, and such a record fits any. A value that is not text is
// compared in its JSON form, so the number 7 becomes "7".
std::string airportOf(const json& record) {
  const auto it = record.find("airportId");
  if (it == record.end() || it->is_null()) return {};
  return trimmed(it->is_string() ? it->get<std::string>() : it->dump());
}

}  // namespace

// Each check applies only if the record carries the field: without a usable createdAt there is no
// age check, and without an airport no comparison. JSON that is not an object is refused without a
// log line; the other refusals log one.
std::optional<json> parsePendingTunReconnectRecord(std::string_view text, std::chrono::system_clock::time_point now,
                                                   const std::string& airportId,
                                                   const std::function<void(const std::string&)>& log) {
  json record;
  try {
    record = json::parse(text);
  } catch (const std::exception& error) {
    log(std::string("[MirdCore] Failed to parse pending TUN reconnect request: ") + error.what());
    return std::nullopt;
  }
  if (!record.is_object()) return std::nullopt;
  if (const std::optional<std::int64_t> createdAt = createdAtOf(record)) {
    // The limit itself still passes: a record 300000 ms old is honoured, one of 300001 ms is
    // stale. A createdAt at or after now is not stale.
    const std::int64_t nowMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // Written as a difference that cannot overflow for any stored value.
    if (*createdAt < nowMs && static_cast<std::uint64_t>(nowMs) - static_cast<std::uint64_t>(*createdAt) >
                                  static_cast<std::uint64_t>(kPendingTunReconnectValidity.count())) {
      log("[MirdCore] Ignoring stale pending TUN reconnect request older than 5 minutes");
      return std::nullopt;
    }
  }
  const std::string recordAirport = airportOf(record);
  if (!recordAirport.empty() && recordAirport != airportId) {
    log("[MirdCore] Ignoring pending TUN reconnect for different airport: " + recordAirport);
    return std::nullopt;
  }
  return record;
}

// Once read and still wanted, the stored entry is removed whatever the parser said, so a stale or
// foreign request does not come up again at the next start.
std::optional<json> takePendingTunReconnect(PreferencesStore& store, Clock& clock, const std::string& airportId,
                                            const std::function<bool()>& stillWanted,
                                            const std::function<void(const std::string&)>& log) {
  if (!stillWanted()) return std::nullopt;
  std::optional<std::string> text;
  std::optional<json> result;
  bool wrongType = false;
  try {
    text = store.getString(kPendingTunReconnectKey);
  } catch (const PreferencesTypeException& error) {
    // Stored under another type: unreadable, so it goes like a record that does not parse.
    log(std::string("[MirdCore] Failed to parse pending TUN reconnect request: ") + error.what());
    wrongType = true;
  } catch (const std::exception& error) {
    log(std::string("[MirdCore] Pending TUN reconnect request unreadable: ") + error.what());
    // A store that cannot be read keeps its entry, so a later call can try again.
    return std::nullopt;
  }
  if (!wrongType && (!text || text->empty())) return std::nullopt;
  if (!wrongType) result = parsePendingTunReconnectRecord(*text, clock.now(), airportId, log);
  // Asked again before the removal: a caller that lost interest during the read leaves the record
  // for a later one. The removal must stay below this line.
  if (!stillWanted()) return std::nullopt;
  // A failed removal is only logged, and the record is still handed to the caller.
  if (!store.remove(kPendingTunReconnectKey)) log("[MirdCore] Pending TUN reconnect request could not be deleted");
  return result;
}

}  // namespace kq
