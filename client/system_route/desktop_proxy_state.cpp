/*
 * Stores the user's proxy settings together with the ports we claim, and later uses that record to
 * undo our changes. capture() has to finish before the platform's apply, and recover() runs
 * afterwards or at the next start. Recovery prefers the composite record, then the legacy owner,
 * then a plain release by the current ports. A readable snapshot leads to a platform restore, and
 * an owner without one leads to a release by port. The stored keys are the shared state, and they
 * are cleared after the platform work has succeeded, so an exception on the way leaves them for
 * another attempt.
 */
#include "client/system_route/desktop_proxy_state.h"

#include <charconv>
#include <ctime>

#include "client/foundation/async/detached.h"
#include "client/foundation/errors/async_error.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/platform/preferences_exceptions.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/secure_storage/error_journal.h"

namespace kq {
namespace {

using nlohmann::ordered_json;

// Parser errors become FormatException, the type by which callers tell unreadable data from a
// failed operation.
ordered_json decode(const std::string& text) {
  try {
    return ordered_json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw FormatException(e.what());
  }
}

// The stack of an asynchronous failure when it carries one; else its text stands for it.
std::string stackOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const AsyncError& e) {
    if (!e.stackTrace().empty()) return e.stackTrace();
  } catch (...) {
  }
  return errorText(error);
}

// Both types count as bad data: decode() throws the first, while reading a value of an unexpected
// type can raise the JSON library's own exception outside decode().
bool isFormatFailure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const FormatException&) {
    return true;
  } catch (const nlohmann::json::exception&) {
    return true;
  } catch (...) {
    return false;
  }
}

// An integer, or a text holding one in decimal; none otherwise.
std::optional<long long> portValue(const ordered_json& value) {
  if (value.is_number_integer()) return value.get<long long>();
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  long long n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be consumed: "8080" gives 8080, while "8080x" stops at the x and is
  // refused, as are "" and " 8080". The port range is left to the callers.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

void appendProxyJournal(const std::string& tag, const std::string& message) {
  spawnDetached(ErrorJournal::instance().append(tag, message), "DesktopProxyState.journal");
}

std::string formatProxySavedAt(std::chrono::system_clock::time_point time) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  long long seconds = micros / 1'000'000;
  long long fraction = micros % 1'000'000;
  // Division truncates toward zero, so a time before the epoch leaves a negative fraction. For -1
  // microsecond, seconds 0 and fraction -1 become -1 and 999999.
  if (fraction < 0) {
    fraction += 1'000'000;
    --seconds;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&t, &local);
  char buffer[40];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &local);
  char sub[16];
  // A fraction of 123000 prints as ".123" and 123456 as ".123456"; the zero padding keeps 5000 as
  // ".005".
  if (fraction % 1000 == 0) {
    std::snprintf(sub, sizeof sub, ".%03lld", fraction / 1000);
  } else {
    std::snprintf(sub, sizeof sub, ".%06lld", fraction);
  }
  return std::string(buffer) + sub;
}

DesktopProxyState::DesktopProxyState(DesktopProxyStateConfig config) : config_(std::move(config)) {
  // Preferences and journal have fallbacks here, but the platform has none: it must be set,
  // because the methods dereference it unchecked.
  if (!config_.preferences) config_.preferences = &PreferencesStore::instance();
  if (!config_.journal) config_.journal = appendProxyJournal;
}

std::optional<std::string> DesktopProxyState::nonEmptyText(const char* key) const {
  try {
    std::optional<std::string> text = config_.preferences->getString(key);
    // An empty text counts as no record, so it neither blocks a capture nor starts a recovery.
    if (text && text->empty()) return std::nullopt;
    return text;
  } catch (const PreferencesTypeException&) {
    // A value of another type is there: a record that is no object, handled as such.
    return std::string("null");
  }
}

ordered_json DesktopProxyState::ownerRecord(LocalProxyListeners listeners) const {
  ordered_json owner = ordered_json::object();
  owner["platform"] = config_.platform->name();
  owner["httpPort"] = listeners.httpPort;
  owner["socksPort"] = listeners.socksPort;
  owner["savedAt"] = formatProxySavedAt(config_.clock->now());
  return owner;
}

QCoro::Task<void> DesktopProxyState::capture(LocalProxyListeners listeners) {
  // Once an apply has run, the live settings are ours. Capturing again over a stored record would
  // save those as the user's and lose the real ones.
  if (nonEmptyText(kStateKey) || nonEmptyText(kOwnerKey)) co_return;
  DesktopProxyPlatform& platform = *config_.platform;
  const DesktopProxyCapture captured = co_await platform.captureSnapshot(listeners);
  if (captured.selfResidue) appLog("[MirdCore] proxy_capture_self_residue port=" + std::to_string(listeners.httpPort));
  ordered_json snapshot = ordered_json::object();
  // The same name is the "platform" word and the member key; readStoredSnapshot() and
  // restoreSnapshot() look the values up by it.
  snapshot["platform"] = platform.name();
  snapshot[platform.name()] = captured.snapshot;
  ordered_json record = ordered_json::object();
  record["schema"] = 2;
  record["owner"] = ownerRecord(listeners);
  record["snapshot"] = std::move(snapshot);
  // Without a stored record the apply must not run: nothing could give the settings back.
  if (!config_.preferences->setString(kStateKey, record.dump()))
    throw SystemProxyException("Could not store the desktop proxy state before the apply");
}

std::optional<ordered_json> DesktopProxyState::readStoredSnapshot() const {
  const auto text = nonEmptyText(kStateKey);
  if (!text) return std::nullopt;
  const ordered_json record = decode(*text);
  if (!record.is_object()) return std::nullopt;
  const auto snapshot = record.find("snapshot");
  if (snapshot == record.end() || !snapshot->is_object()) return std::nullopt;
  const auto member = snapshot->find(config_.platform->name());
  if (member == snapshot->end() || !member->is_object()) return std::nullopt;
  return *member;
}

void DesktopProxyState::writeLegacyProxyOwner(LocalProxyListeners listeners) {
  // recover() looks at the composite record first, so a legacy owner beside it would add nothing.
  // A failed write below is just logged, unlike in capture().
  if (nonEmptyText(kStateKey)) return;
  if (!config_.preferences->setString(kOwnerKey, ownerRecord(listeners).dump()))
    appLog("[MirdCore] Failed to store the desktop proxy owner record");
}

void DesktopProxyState::clear() {
  // The owner goes before the legacy snapshot: if removal stops between them, what remains is an
  // orphan snapshot, which recover() discards, and not an owner that has lost its snapshot.
  for (const char* key : {kStateKey, kOwnerKey, kLegacySnapshotKey}) {
    if (!config_.preferences->remove(key)) throw StateError(std::string("Could not remove ") + key);
  }
}

LocalProxyListeners DesktopProxyState::parseProxyOwner(const ordered_json& value) const {
  return parseProxyOwner(value, *config_.platform);
}

LocalProxyListeners DesktopProxyState::parseProxyOwner(const ordered_json& value, const DesktopProxyPlatform& platform) {
  const auto named = value.is_object() ? value.find("platform") : value.end();
  if (!value.is_object() || named == value.end() || *named != platform.name())
    throw FormatException("Missing " + platform.displayName() + " proxy recovery owner");
  int ports[2] = {0, 0};
  const char* keys[2] = {"httpPort", "socksPort"};
  for (int i = 0; i < 2; ++i) {
    const auto found = value.find(keys[i]);
    const auto port = found == value.end() ? std::nullopt : portValue(*found);
    // The range is checked on the wide integer before narrowing to int, so 0, 70000 or a missing
    // port is refused, never truncated into a plausible one.
    if (!port || *port < 1 || *port > 65535)
      throw FormatException("Invalid " + platform.displayName() + " proxy recovery owner port");
    ports[i] = static_cast<int>(*port);
  }
  return {ports[0], ports[1]};
}

QCoro::Task<void> DesktopProxyState::releaseFromOwnerRecord(const std::string& ownerText, LocalProxyListeners current) {
  ordered_json owner;
  try {
    owner = decode(ownerText);
    if (!owner.is_object()) throw FormatException("Desktop proxy owner is not an object");
  } catch (...) {
    appLog("[MirdCore] Failed to parse proxy owner info: " + errorText(std::current_exception()));
    throw;
  }
  const auto found = owner.find("httpPort");
  const auto port = found == owner.end() ? std::nullopt : portValue(*found);
  // This is a normal return, not a failure, so recoverComposite() goes on to clear the record.
  // Text that is no JSON object throws above and keeps it.
  if (!port || *port < 1 || *port > 65535) co_return;  // no port: nothing can be ours
  co_await config_.platform->releaseOwned({static_cast<int>(*port), current.socksPort});
}

DesktopProxyPlatform* DesktopProxyState::platformNamed(const std::string& name) const {
  // The running platform wins over an entry of the same name in the map. The returned pointer is
  // owned by the configuration.
  if (config_.platform->name() == name) return config_.platform.get();
  const auto other = config_.otherPlatforms.find(name);
  return other == config_.otherPlatforms.end() ? nullptr : other->second.get();
}

QCoro::Task<void> DesktopProxyState::restoreSnapshot(const ordered_json& snapshot, const ordered_json& owner) {
  const std::string named = snapshot.contains("platform") && snapshot["platform"].is_string()
                                ? snapshot["platform"].get<std::string>()
                                : std::string();
  for (const char* name : {"windows", "linux"}) {
    // Either the "platform" word or a member of that name selects the platform, so a snapshot with
    // just a "linux" member still goes to Linux. The first match ends the search, with "windows"
    // tried first.
    if (named != name && !snapshot.contains(name)) continue;
    DesktopProxyPlatform* platform = platformNamed(name);
    if (!platform) throw FormatException(std::string("No ") + name + " proxy restore in this build");
    // The owner must name the platform being restored, which may differ from the running one; a
    // mismatch throws before any setting is touched.
    const LocalProxyListeners ports = parseProxyOwner(owner, *platform);
    if (!snapshot.contains(name) || !snapshot[name].is_object())
      throw FormatException("Missing " + platform->displayName() + " proxy recovery snapshot");
    co_await platform->restore(snapshot, ports);
    co_return;
  }
  if (named == "macos") {
    DesktopProxyPlatform* platform = platformNamed("macos");
    if (!platform) throw FormatException("No macos proxy restore in this build");
    LocalProxyListeners ports;
    try {
      ports = parseProxyOwner(owner, *platform);
    } catch (const FormatException&) {
      // The macOS restore tests ownership on the snapshot's own records.
    }
    co_await platform->restore(snapshot, ports);
  }
  // Any other platform: nothing to do.
}

QCoro::Task<bool> DesktopProxyState::recover(LocalProxyListeners current) {
  // Each stored form is handled by its own branch and ends the call, so older keys are not
  // consulted while a composite record exists.
  if (auto composite = nonEmptyText(kStateKey)) co_return co_await recoverComposite(std::move(*composite), current);
  if (auto owner = nonEmptyText(kOwnerKey)) co_return co_await recoverLegacyOwner(std::move(*owner), current);
  if (nonEmptyText(kLegacySnapshotKey)) {
    appLog("[MirdCore] Orphan legacy snapshot without owner, clearing");
    if (!config_.preferences->remove(kLegacySnapshotKey)) throw StateError("Could not remove the legacy proxy snapshot");
  }
  DesktopProxyPlatform& platform = *config_.platform;
  // With no record there are no user values to give back, so the most that can be done is to
  // switch off a proxy on our current ports. The result stays false even then.
  if (co_await platform.releaseOwned(current))
    appLog("[MirdCore] proxy_orphan_disabled_by_port platform=" + platform.name());
  co_return false;
}

QCoro::Task<bool> DesktopProxyState::recoverComposite(std::string text, LocalProxyListeners current) {
  ordered_json record;
  std::exception_ptr unreadable;
  try {
    record = decode(text);
    if (!record.is_object()) throw FormatException("Composite proxy state is not an object");
  } catch (...) {
    // The error is kept for later because co_await is not allowed inside a catch handler, and the
    // release below has to be awaited.
    unreadable = std::current_exception();
  }
  if (unreadable) {
    const std::string failure = errorText(unreadable);
    appLog("[MirdCore] Corrupt composite proxy state: " + failure);
    config_.journal(kJournalTag, "composite desktop proxy state unreadable: " + failure);
    try {
      // The release comes before clear(): if it throws, the unreadable record stays and the next
      // recovery tries again.
      co_await config_.platform->releaseOwned(current);
    } catch (...) {
      const std::exception_ptr error = std::current_exception();
      appLog("[MirdCore] Safe proxy disable after corrupt composite state failed; keeping recovery debt: " +
             errorText(error) + "\n" + stackOf(error));
      throw;
    }
    clear();
    co_return false;
  }
  try {
    // A missing member becomes JSON null, which fails the is_object() tests. A record with just an
    // owner is therefore released by port, and one with neither throws and stays stored.
    const ordered_json snapshot = record.contains("snapshot") ? record["snapshot"] : ordered_json();
    const ordered_json owner = record.contains("owner") ? record["owner"] : ordered_json();
    if (snapshot.is_object()) {
      co_await restoreSnapshot(snapshot, owner);
    } else if (owner.is_object()) {
      co_await releaseFromOwnerRecord(owner.dump(), current);
    } else {
      throw FormatException("Composite proxy state has neither snapshot nor owner");
    }
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    appLog("[MirdCore] Composite proxy recovery failed: " + errorText(error) + "\n" + stackOf(error));
    throw;
  }
  clear();
  co_return true;
}

QCoro::Task<bool> DesktopProxyState::recoverLegacyOwner(std::string ownerText, LocalProxyListeners current) {
  const ordered_json owner = decode(ownerText);
  // Called for its checks alone: an owner of another platform or with a bad port throws here,
  // before the snapshot is read, and the keys stay.
  parseProxyOwner(owner);
  if (const auto legacy = nonEmptyText(kLegacySnapshotKey)) {
    std::exception_ptr corrupt;
    try {
      const ordered_json snapshot = decode(*legacy);
      if (snapshot.is_object()) {
        co_await restoreSnapshot(snapshot, owner);
      } else {
        co_await releaseFromOwnerRecord(ownerText, current);
      }
    } catch (...) {
      // Only unreadable data falls back to a release by port. Other failures, such as a platform
      // command that failed, are rethrown so that the snapshot survives for a retry.
      if (!isFormatFailure(std::current_exception())) throw;
      corrupt = std::current_exception();
    }
    if (corrupt) {
      appLog("[MirdCore] Corrupt legacy proxy snapshot: " + errorText(corrupt) + "; disabling the owned proxy instead");
      co_await releaseFromOwnerRecord(ownerText, current);
    }
  } else {
    co_await releaseFromOwnerRecord(ownerText, current);
  }
  // Reached after a restore or a release has completed; clearing earlier would drop the user's
  // values if that work then failed.
  clear();
  co_return true;
}

}  // namespace kq
