/*
 * Points the desktop proxy settings at the local listeners, checks that they took, and hands the
 * user's values back. captureSnapshot() reads each backend and returns both the user's values and
 * the values to apply; apply() writes the latter from the stored record, so capture has to come
 * first. restore() works from that same record, which lets a later process do it, while
 * releaseOwned() needs no record and goes by the listener ports alone. The backends found and the
 * values applied are kept in the object; the applied values are what verifyApplied() and observe()
 * compare with the live settings.
 */
#include "client/system_route/linux_desktop_proxy.h"

#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/system_route/gnome_proxy_backend.h"
#include "client/system_route/kde_proxy_backend.h"
#include "client/system_route/linux_proxy_values.h"

namespace kq {
namespace {

using nlohmann::ordered_json;

// Insertion order is kept, and apply() depends on it: it writes the stored "applied" items in the
// order they come back from here. With keys sorted by name, "mode" would be written before
// "socks_host".
ordered_json toJson(const ProxyItemValues& values) {
  ordered_json out = ordered_json::object();
  for (const auto& [item, value] : values) out[item] = value;
  return out;
}

// Strict on purpose: one value that is not a string rejects the whole snapshot, so a damaged
// record is never applied or restored in part. `what` only names the place in the error text.
ProxyItemValues fromJson(const ordered_json& json, const std::string& what) {
  if (!json.is_object()) throw FormatException("Invalid Linux proxy recovery snapshot: " + what + " is not an object");
  ProxyItemValues values;
  for (const auto& [item, value] : json.items()) {
    if (!value.is_string()) throw FormatException("Invalid Linux proxy recovery snapshot: " + what + " " + item);
    values.emplace_back(item, value.get<std::string>());
  }
  return values;
}

std::string quotedText(const std::string& text) { return "\"" + text + "\""; }

// "<Desktop> <item>="<live>" (expected "<wanted>")" for each item that differs.
void describeDifferences(const DesktopProxyBackend& backend, const ProxyItemValues& live, const ProxyItemValues& wanted,
                         std::vector<std::string>& out) {
  for (const auto& [item, value] : wanted) {
    // A null result means the item was not read at all. That counts as a difference and is shown
    // as n/a.
    const std::string* now = findItem(live, item);
    // The backend decides equality, because two spellings of one setting can differ as text.
    if (now && backend.sameValue(item, *now, value)) continue;
    out.push_back(backend.displayName() + " " + item + "=" + (now ? quotedText(*now) : std::string("n/a")) +
                  " (expected " + quotedText(value) + ")");
  }
}

std::string joined(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? separator : "") + parts[i];
  return out;
}

// The user's values with our own proxy taken out: mode off, owned servers emptied, our bypass
// entries stripped. For a snapshot read while our proxy was still set.
ProxyItemValues sanitised(const DesktopProxyBackend& backend, ProxyItemValues values, LocalProxyListeners owned,
                          const std::vector<std::string>& ownedBypass) {
  // The cleared items are computed from `values` before the loop starts changing it.
  for (auto& [item, value] : backend.clearedOwnedServers(values, owned)) setItem(values, item, value);
  if (const std::string* bypass = findItem(values, backend.bypassItem()))
    setItem(values, backend.bypassItem(),
            backend.renderBypass(stripLinuxOwnedBypass(backend.bypassEntries(*bypass), ownedBypass)));
  // The live mode was set for our proxy, so it says nothing about what the user had before; off is
  // stored in its place.
  setItem(values, backend.modeItem(), backend.modeOff());
  return values;
}

}  // namespace

std::string linuxVerifyMismatchText(const std::vector<std::string>& descriptions) {
  return "Linux proxy verify mismatch after apply: " + joined(descriptions, "; ") +
         ". The desktop proxy settings were written but did not read back as applied, so traffic is probably NOT "
         "going through the proxy. Point your browser at the local proxy port manually, or switch to TUN/Global mode.";
}

// ownedBypass_ is built from config_, not from the moved-from parameter. This relies on config_
// being declared before ownedBypass_ in the class.
LinuxDesktopProxy::LinuxDesktopProxy(LinuxDesktopProxyConfig config)
    : config_(std::move(config)), ownedBypass_(linuxBypassFromDefaults(config_.defaultBypass)) {
  // Backends handed in count as already found, so backends() never searches for tools in that
  // case.
  if (!config_.backends.empty()) found_ = config_.backends;
}

// Settings reached in this process win over the gsettings tool, so GNOME is added at most once.
// The order of the result, GNOME before KDE, is also the order of capture, apply and release.
QCoro::Task<std::vector<std::shared_ptr<DesktopProxyBackend>>> LinuxDesktopProxy::backends() {
  if (found_) {
    std::vector<std::shared_ptr<DesktopProxyBackend>> cached = *found_;  // co_return would move the member
    co_return cached;
  }
  std::vector<std::shared_ptr<DesktopProxyBackend>> found;
  if (config_.gnomeSettings)
    found.push_back(std::make_shared<GnomeProxyBackend>(config_.command, config_.gnomeSettings));
  else if (co_await GnomeProxyBackend::available(config_.command))
    found.push_back(std::make_shared<GnomeProxyBackend>(config_.command));
  // A substring match, since the variable can hold a list such as "ubuntu:KDE".
  if (config_.currentDesktop.find("KDE") != std::string::npos) {
    if (const auto tool = co_await findKdeConfigTool(config_.command))
      found.push_back(std::make_shared<KdeProxyBackend>(config_.command, *tool));
  }
  if (!found.empty()) found_ = found;  // nothing found is looked for again next time
  co_return found;
}

// Writes nothing to the desktops. The values to apply are stored beside the user's own, so a later
// restore can tell our values from edits made since, even in another process.
QCoro::Task<DesktopProxyCapture> LinuxDesktopProxy::captureSnapshot(LocalProxyListeners listeners) {
  const auto found = co_await backends();
  if (found.empty()) throw SystemProxyException(kNoDesktopProxyBackend);
  DesktopProxyCapture capture;
  capture.snapshot = ordered_json::object();
  ordered_json applied = ordered_json::object();
  for (const auto& backend : found) {
    ProxyItemValues values = co_await backend->readAll();
    // Our proxy is still set, for example after a run that never restored. Stored as read, it
    // would later be "given back" to the user as their own setting.
    if (backend->targetsOwnedPort(values, listeners)) {
      capture.selfResidue = true;
      values = sanitised(*backend, std::move(values), listeners, ownedBypass_);
    }
    // Derived from the cleaned values, so bypass entries left over from an earlier run are not
    // taken for the user's.
    applied[backend->name()] = toJson(backend->appliedValues(values, listeners, ownedBypass_));
    capture.snapshot[backend->name()] = toJson(values);
  }
  capture.snapshot["applied"] = std::move(applied);
  co_return capture;
}

// The whole plan is parsed before the first write, so a malformed record throws while the desktops
// are still untouched. A backend without a snapshot is skipped because its old values could not be
// given back.
QCoro::Task<void> LinuxDesktopProxy::apply(std::optional<ordered_json> storedSnapshot, LocalProxyListeners listeners,
                                           ApplyCancellation cancellation) {
  if (!storedSnapshot || !storedSnapshot->is_object()) throw StateError("Missing pre-write Linux proxy snapshot");
  const auto found = co_await backends();
  if (found.empty()) throw SystemProxyException(kNoDesktopProxyBackend);
  std::vector<Applied> plan;
  for (const auto& backend : found) {
    if (!storedSnapshot->contains(backend->name())) {
      appLog("[MirdCore] Linux " + backend->displayName() + " proxy has no pre-write snapshot; leaving it alone");
      continue;
    }
    const ProxyItemValues snapshot = fromJson((*storedSnapshot)[backend->name()], backend->name());
    // Points into storedSnapshot, which lives as long as this coroutine. It stays null when the
    // record has no "applied" part for this backend, and the values are then computed from the
    // snapshot.
    const ordered_json* stored = nullptr;
    if (const auto a = storedSnapshot->find("applied"); a != storedSnapshot->end() && a->is_object()) {
      if (const auto b = a->find(backend->name()); b != a->end()) stored = &*b;
    }
    plan.push_back({backend, stored ? fromJson(*stored, "applied " + backend->name())
                                    : backend->appliedValues(snapshot, listeners, ownedBypass_)});
  }
  if (plan.empty()) throw StateError("Missing pre-write Linux proxy snapshot");
  // An entry joins applied_ only once all its writes succeeded. If a second desktop fails, the
  // first stays set and listed, and is left to the restore.
  for (const Applied& entry : plan) {
    co_await applyBackend(entry, cancellation);
    applied_.push_back(entry);
  }
  // applyBackend() checks before each write, so a cancellation during the last one is first
  // noticed here.
  cancellation.throwIfCancelled();
  co_await verifyApplied();
}

// `applied` is taken by value so that it lives in the coroutine frame; the `backend` reference
// below depends on that across every suspension.
QCoro::Task<void> LinuxDesktopProxy::applyBackend(Applied applied, ApplyCancellation cancellation) {
  const DesktopProxyBackend& backend = *applied.backend;
  // The rollback goes back to what is live right now, not to the stored snapshot.
  const ProxyItemValues before = co_await backend.readAll();
  std::vector<std::string> written;
  std::exception_ptr failure;
  // The exception is carried out of the handler because co_await is not allowed inside a catch
  // block, and the rollback has to await its writes.
  try {
    for (const auto& [item, value] : applied.values) {
      cancellation.throwIfCancelled();
      // Noted before the write, so an item whose write failed, and may still have taken effect, is
      // rolled back too. If the fifth write fails, items five to one are undone.
      written.push_back(item);
      co_await backend.write(item, value);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    appLog("[MirdCore] Linux " + backend.displayName() + " proxy apply failed, rolling back: " + errorText(failure));
    // Backwards, so a mode that was written last is taken back first, before the servers it refers
    // to.
    for (auto it = written.rbegin(); it != written.rend(); ++it) {
      if (cancellation.cancelled()) {
        // Past its time limit the restore queued behind this apply gives everything back.
        appLog("[MirdCore] Linux " + backend.displayName() + " proxy rollback left to the restore");
        break;
      }
      const std::string* previous = findItem(before, *it);
      // Without an earlier reading there is nothing to put back.
      if (!previous) continue;
      std::string rollbackFailure;
      // A failed rollback write is logged and the loop goes on, so the remaining items still get
      // their turn and the caller sees the original failure.
      try {
        co_await backend.write(*it, *previous);
      } catch (...) {
        rollbackFailure = errorText(std::current_exception());
      }
      if (!rollbackFailure.empty())
        appLog("[MirdCore] Linux " + backend.displayName() + " proxy rollback of " + *it + " failed: " + rollbackFailure);
    }
    // Announced after a failure as well, because programs may have picked up the values that were
    // written in between.
    co_await backend.announceChange();
    std::rethrow_exception(failure);
  }
  co_await backend.announceChange();
}

// Reads back up to three times with 120 ms between the reads, so a setting that shows up late has
// about 240 ms before the apply fails.
QCoro::Task<void> LinuxDesktopProxy::verifyApplied() {
  std::vector<std::string> descriptions;
  for (int attempt = 1; attempt <= kVerifyAttempts; ++attempt) {
    if (attempt > 1) co_await config_.clock->sleep(kVerifyInterval);
    // Only the latest attempt counts; differences that have since gone away must not fail the
    // apply.
    descriptions.clear();
    // A copy, because applied_ can change while a read is awaited.
    const std::vector<Applied> applied = applied_;
    for (const Applied& entry : applied) {
      try {
        const ProxyItemValues live = co_await entry.backend->readAll();
        describeDifferences(*entry.backend, live, entry.values, descriptions);
      } catch (...) {
        // An unreadable backend counts as a difference: it is retried like one, and it fails the
        // apply if it persists.
        descriptions.push_back(entry.backend->displayName() + " proxy settings unreadable (" +
                               errorText(std::current_exception()) + ")");
      }
    }
    if (descriptions.empty()) co_return;
  }
  const std::string text = linuxVerifyMismatchText(descriptions);
  appLog("[MirdCore] " + text);
  throw StateError(text);
}

// True when at least one desktop was really pointing at us. A throw from a backend leaves applied_
// as it was.
QCoro::Task<bool> LinuxDesktopProxy::releaseOwned(LocalProxyListeners owned) {
  bool released = false;
  const auto found = co_await backends();
  for (const auto& backend : found) {
    if (co_await releaseBackend(backend, owned)) released = true;
  }
  applied_.clear();  // nothing of this session is in force any more
  co_return released;
}

QCoro::Task<bool> LinuxDesktopProxy::releaseBackend(std::shared_ptr<DesktopProxyBackend> backend,
                                                    LocalProxyListeners owned) {
  const ProxyItemValues live = co_await backend->readAll();
  const ProxyItemValues cleared = backend->clearedOwnedServers(live, owned);
  if (backend->targetsOwnedPort(live, owned)) {
    // The mode goes first, so the desktop is not left in manual mode with its servers already
    // emptied.
    co_await backend->write(backend->modeItem(), backend->modeOff());
    for (const auto& [item, value] : cleared) co_await backend->write(item, value);
    co_await backend->announceChange();
    const ProxyItemValues after = co_await backend->readAll();
    const std::string* mode = findItem(after, backend->modeItem());
    // A mode that cannot be found counts as still on, since switching off was not confirmed.
    if (!mode || !backend->sameValue(backend->modeItem(), *mode, backend->modeOff()))
      throw StateError("Linux " + backend->displayName() + " proxy is still switched on after disable");
    if (backend->namesOwnedServer(after, owned))
      throw StateError("Linux " + backend->displayName() + " proxy still points to owned proxy after disable");
    co_return true;
  }
  // A manual proxy whose http item is not ours is someone else's, whatever its other items name.
  const std::string* mode = findItem(live, backend->modeItem());
  const bool manual = mode && backend->sameValue(backend->modeItem(), *mode, backend->modeManual());
  // Nothing was going through us here, so this is not reported as a release. Clearing still
  // matters: switching to manual later would send traffic to our old port.
  if (!manual && !cleared.empty()) {
    for (const auto& [item, value] : cleared) co_await backend->write(item, value);
    co_await backend->announceChange();
    appLog("[MirdCore] proxy_inert_owned_server_cleared platform=linux");
    co_return false;
  }
  if (mode && !backend->sameValue(backend->modeItem(), *mode, backend->modeOff()))
    appLog("[MirdCore] proxy_restore_skipped_foreign platform=linux");
  co_return false;
}

// Gives each desktop in the record back on its own: one that fails is counted and the others still
// get their turn. The throw at the end tells the caller that the restore is incomplete, so the
// record is still needed.
QCoro::Task<void> LinuxDesktopProxy::restore(const ordered_json& snapshot, LocalProxyListeners owner) {
  const auto member = snapshot.find("linux");
  if (member == snapshot.end() || !member->is_object()) throw FormatException("Missing Linux proxy recovery snapshot");
  struct Stored {
    std::string name;
    ProxyItemValues values;
    std::optional<ProxyItemValues> applied;
  };
  // Everything is parsed before any backend is touched, so an unknown desktop or a bad value stops
  // the restore before its first write.
  std::vector<Stored> stored;
  for (const auto& [name, values] : member->items()) {
    // Our own bookkeeping beside the desktops, picked up below for each of them.
    if (name == "applied") continue;
    if (name != "gnome" && name != "kde") throw FormatException("Unknown desktop in Linux proxy recovery snapshot: " + name);
    Stored s{name, fromJson(values, name), std::nullopt};
    if (const auto a = member->find("applied"); a != member->end() && a->is_object() && a->contains(name))
      s.applied = fromJson((*a)[name], "applied " + name);
    stored.push_back(std::move(s));
  }
  int unconfirmed = 0;
  for (Stored& s : stored) {
    const std::shared_ptr<DesktopProxyBackend> backend = co_await storedBackend(s.name);
    if (!backend) {
      appLog("[MirdCore] Linux " + s.name + " proxy restore failed: the desktop's settings tool is not available");
      ++unconfirmed;
      continue;
    }
    // A record without "applied" values has them worked out again from the owner's ports and the
    // current default bypass.
    ProxyItemValues applied = s.applied ? *s.applied : backend->appliedValues(s.values, owner, ownedBypass_);
    try {
      co_await restoreBackend(backend, s.values, std::move(applied), owner);
    } catch (...) {
      appLog("[MirdCore] Linux " + backend->displayName() +
             " proxy restore failed: " + errorText(std::current_exception()));
      ++unconfirmed;
    }
  }
  if (unconfirmed > 0)
    throw StateError("Linux proxy restore unconfirmed for " + std::to_string(unconfirmed) + " desktop(s)");
  // Reached only when every desktop was confirmed; after a failure observe() still has values to
  // compare.
  applied_.clear();
}

// A KDE backend made here is not added to found_, so this session's own captures and applies do
// not start using it.
QCoro::Task<std::shared_ptr<DesktopProxyBackend>> LinuxDesktopProxy::storedBackend(std::string name) {
  const auto found = co_await backends();
  for (const auto& backend : found)
    if (backend->name() == name) co_return backend;
  // A record from a KDE session is given back from any other session too. GNOME's tool is looked
  // for whatever the desktop, so a GNOME backend not found is not there.
  if (name == "kde" && config_.backends.empty()) {
    if (const auto tool = co_await findKdeConfigTool(config_.command))
      co_return std::make_shared<KdeProxyBackend>(config_.command, *tool);
  }
  co_return std::shared_ptr<DesktopProxyBackend>();
}

// An apply cut short between its writes (the app died): not yet pointed at us, but every value is
// still the user's or already ours, and some are ours. Those go back like a finished apply's.
bool LinuxDesktopProxy::interruptedApply(const DesktopProxyBackend& backend, const ProxyItemValues& live,
                                         const ProxyItemValues& snapshot, const ProxyItemValues& applied) {
  bool ours = false;
  for (const auto& [item, appliedValue] : applied) {
    const std::string* now = findItem(live, item);
    const std::string* before = findItem(snapshot, item);
    // An item missing on either side is no evidence either way.
    if (!now || !before) continue;
    const bool isOurs = backend.sameValue(item, *now, appliedValue);
    const bool isUsers = backend.sameValue(item, *now, *before);
    if (!isOurs && !isUsers) return false;  // someone else's value: not ours to touch
    ours = ours || (isOurs && !isUsers);
  }
  return ours;
}

// Decides item by item against three readings: the user's (`snapshot`), ours (`applied`) and the
// live one. The whole plan is made from a single read, then written with a check before each
// write, then read back.
QCoro::Task<void> LinuxDesktopProxy::restoreBackend(std::shared_ptr<DesktopProxyBackend> backend,
                                                    ProxyItemValues snapshot, ProxyItemValues applied,
                                                    LocalProxyListeners owner) {
  const ProxyItemValues live = co_await backend->readAll();
  // Neither pointing at us nor left half-written by us: the settings belong to someone else now.
  // Returning normally lets restore() count this desktop as done.
  if (!backend->targetsOwnedPort(live, owner) && !interruptedApply(*backend, live, snapshot, applied)) {
    appLog("[MirdCore] proxy_restore_skipped_foreign platform=linux");
    co_return;
  }
  ProxyItemValues written;  // in write order, the mode last
  const std::string bypassItem = backend->bypassItem();
  const std::string modeItem = backend->modeItem();
  for (const auto& [item, appliedValue] : applied) {
    // Held back until after the loop, so the user's servers are in place before their mode takes
    // effect.
    if (item == modeItem) continue;
    const std::string* now = findItem(live, item);
    const std::string* before = findItem(snapshot, item);
    if (!now || !before) continue;
    const bool untouched = backend->sameValue(item, *now, appliedValue);
    if (item == bypassItem) {
      std::string target = *before;
      if (!untouched) {
        // The user edited the list meanwhile: keep it, without the entries we added.
        const auto user = backend->bypassEntries(*before);
        // Only entries the user did not already have count as ours. If 'localhost' is both a
        // default and in the user's list, it stays, while an added '::1' is removed. A 'new.lan'
        // typed in during the session stays too.
        std::vector<std::string> ours;
        for (const auto& entry : backend->bypassEntries(appliedValue))
          if (stripLinuxOwnedBypass({entry}, user).size() == 1) ours.push_back(entry);
        target = backend->renderBypass(stripLinuxOwnedBypass(backend->bypassEntries(*now), ours));
      }
      if (!backend->sameValue(item, *now, target)) setItem(written, item, target);
    } else if (untouched && !backend->sameValue(item, *now, *before)) {
      setItem(written, item, *before);
    }
  }
  const std::string* liveMode = findItem(live, modeItem);
  const std::string* appliedMode = findItem(applied, modeItem);
  const std::string* snapshotMode = findItem(snapshot, modeItem);
  // The mode is given back only while it is still the one we set, so a proxy switched off during
  // the session stays off.
  if (liveMode && appliedMode && snapshotMode && backend->sameValue(modeItem, *liveMode, *appliedMode))
    setItem(written, modeItem, *snapshotMode);
  // What the settings show before each write: as read for the plan, with the writes before it.
  ProxyItemValues shown = live;
  for (const auto& [item, value] : written) {
    // `shown` moves along with our own writes; otherwise the second write would take the first for
    // someone else's change.
    co_await writeUnchanged(backend, shown, item, value);
    setItem(shown, item, value);
  }
  co_await backend->announceChange();

  // Only the items written are checked. Those left alone on purpose may differ from the snapshot.
  const ProxyItemValues after = co_await backend->readAll();
  std::vector<std::string> differences;
  describeDifferences(*backend, after, written, differences);
  if (!differences.empty())
    throw StateError("Linux " + backend->displayName() + " proxy restore did not read back: " + joined(differences, "; "));
}

// Compares every item in `expected`, not just the one about to be written, so a change to any of
// them stops the rest of the plan. Writes made before that stay, and the next attempt plans from a
// new reading.
QCoro::Task<void> LinuxDesktopProxy::writeUnchanged(std::shared_ptr<DesktopProxyBackend> backend,
                                                    ProxyItemValues expected, std::string item, std::string value) {
  const ProxyItemValues current = co_await backend->readAll();
  std::vector<std::string> changed;
  describeDifferences(*backend, current, expected, changed);
  if (!changed.empty()) {
    appLog("[MirdCore] Linux " + backend->displayName() + " proxy changed during restore: " + joined(changed, "; "));
    throw StateError("Linux proxy configuration changed during restore");
  }
  co_await backend->write(item, value);
}

// A difference on any desktop outweighs an unreadable one: if GNOME cannot be read and KDE
// differs, the answer is mismatch. Unknown is for a failed read without a difference, or for
// nothing applied.
QCoro::Task<SystemProxyObservation> LinuxDesktopProxy::observe() {
  if (applied_.empty()) co_return SystemProxyObservation::unknown;
  bool unreadable = false;
  // A copy: the watchdog's read may overlap the next connect's clearApplied().
  const std::vector<Applied> applied = applied_;
  for (const Applied& entry : applied) {
    try {
      const ProxyItemValues live = co_await entry.backend->readAll();
      std::vector<std::string> differences;
      describeDifferences(*entry.backend, live, entry.values, differences);
      if (!differences.empty()) co_return SystemProxyObservation::mismatch;
    } catch (...) {
      unreadable = true;
    }
  }
  co_return unreadable ? SystemProxyObservation::unknown : SystemProxyObservation::healthy;
}

}  // namespace kq
