/*
 * Takes the current user's Windows proxy through capture, apply, verification, release, restore
 * and observation. The setting lives in two stores, the legacy Internet Settings values and the
 * WinInet per-connection records, and apply and restore have to bring both into line. A capture
 * must come before an apply, which refuses to start without a snapshot holding a LAN record. The
 * apply keeps the records it aims for in applied_, and verification and observation compare the
 * live state with them. Legacy values are read and written directly with reg.exe as the fallback,
 * while WinInet reads run on worker threads.
 */
#include "client/system_route/windows/windows_system_proxy.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "client/foundation/async/when_all.h"
#include "client/foundation/async/worker.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/values/value_readers.h"
#include "client/system_route/windows/reg_query_output.h"
#include "client/system_route/windows/win_inet_workers.h"
#include "client/system_route/windows/windows_proxy_bypass.h"
#include "client/system_route/windows/windows_proxy_ownership.h"
#include "client/system_route/windows/windows_proxy_verify_text.h"
#include "client/system_route/windows/windows_restore_plan.h"

namespace kq {

namespace {

using namespace std::chrono_literals;

// Gives no prefix and no padding, so 26 becomes "1a". Eight digits and the NUL fit the buffer.
std::string hexLower(std::uint32_t value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%x", value);
  return buffer;
}

// Writes a DWORD the way reg.exe prints it, for example 1 as "0x1", so both read paths give the
// same form. Types other than DWORD and REG_EXPAND_SZ are reported as REG_SZ, and unreadable data
// becomes 0 or empty text.
RegistryValueState stateOfRaw(const std::optional<RawRegistryValue>& raw) {
  if (!raw) return absentRegistryValue();
  if (raw->type == kRegDword) return registryValue("REG_DWORD", "0x" + hexLower(raw->asDword().value_or(0)));
  return registryValue(raw->type == kRegExpandSz ? "REG_EXPAND_SZ" : "REG_SZ", raw->asText().value_or(""));
}

bool valueExists(const RegistryValueState& state) { return valueAt(state, "exists") == true; }

std::string inQuotes(const std::string& text) { return "\"" + text + "\""; }

std::optional<std::int64_t> proxyDwordOf(const RegistryValueSet& values, std::string_view name) {
  return parseDwordText(registryValueText(values, name));
}

// The pointer refers into the given vector and holds only while that vector lives unchanged; null
// means there is no LAN record.
const WinInetProxyRecord* firstLan(const std::vector<WinInetProxyRecord>& records) {
  for (const auto& r : records)
    if (r.isLan()) return &r;
  return nullptr;
}

std::string connectionLabel(const std::optional<std::string>& connection) { return connection.value_or("LAN"); }

// Takes name and state by value because the coroutine can outlive the loop iteration that started
// it. Swallowing the failure lets the remaining writes of a rollback go on.
QCoro::Task<void> writeIgnoringFailure(WindowsSystemProxy* self, std::string name, RegistryValueState state) {
  try {
    co_await self->writeInternetSettingsValue(std::move(name), std::move(state));
  } catch (...) {
  }
}

}  // namespace

WindowsSystemProxy::WindowsSystemProxy(WindowsProxyServices services) : services_(std::move(services)) {
  // The clock has to be filled in first, because the default command runner is built on it.
  if (!services_.clock) services_.clock = &Clock::system();
  if (!services_.runCommand) services_.runCommand = systemCommandRunner(*services_.clock);
}

// ---- Internet Settings values ----

QCoro::Task<RegistryValueState> WindowsSystemProxy::readInternetSettingsValue(std::string name) {
  // The text is carried out of the handler because C++ does not allow co_await inside a catch
  // block. The same pattern, a string or flag set in the handler and tested after it, recurs
  // through the methods below.
  std::string failure;
  try {
    co_return stateOfRaw(services_.registry->queryCurrentUser(kInternetSettingsKey, name));
  } catch (...) {
    failure = errorText(std::current_exception());
  }
  appLog("[MirdCore] advapi32 FFI query \"" + name + "\" failed, falling back to reg.exe: " + failure);
  // Queries the whole key and lets the parser look for the name, so a missing value shows up as
  // absent in the output and needs no separate query.
  SystemCommand command{"reg", {"query", std::string(kRegExeInternetSettingsKey)}, "reg query \"" + name + "\"", 3s, {}};
  const SystemCommandResult result = co_await services_.runCommand(std::move(command));
  co_return parseRegQueryValue(decodeCommandOutput(result.standardOutput), name);
}

// Writes the value when the state says it exists and deletes it otherwise. A missing type counts
// as REG_SZ and missing data as empty text. The direct call is tried first, and a failure there
// moves on to reg.exe; a failure of reg.exe reaches the caller.
QCoro::Task<void> WindowsSystemProxy::writeInternetSettingsValue(std::string name, RegistryValueState state) {
  const bool exists = valueExists(state);
  const std::string type = toStringOrNull(valueAt(state, "type")).value_or("REG_SZ");
  const std::string data = toStringOrNull(valueAt(state, "data")).value_or("");
  // The direct calls handle these three types and any deletion. Another type skips them and goes
  // straight to reg.exe.
  const bool bindingType = !exists || type == "REG_DWORD" || type == "REG_SZ" || type == "REG_EXPAND_SZ";
  if (bindingType) {
    std::string failure;
    try {
      if (!exists) {
        services_.registry->deleteInternetSettingsValue(name);
      } else if (type == "REG_DWORD") {
        // Text that does not parse as a DWORD is written as 0.
        services_.registry->writeInternetSettingsDword(
            name, static_cast<std::uint32_t>(parseDwordText(std::string_view(data)).value_or(0)));
      } else {
        services_.registry->writeInternetSettingsString(name, data, type == "REG_EXPAND_SZ" ? kRegExpandSz : kRegSz);
      }
      co_return;
    } catch (...) {
      failure = errorText(std::current_exception());
    }
    appLog("[MirdCore] advapi32 FFI write \"" + name + "\" failed, falling back to reg.exe: " + failure);
  }
  const std::string key(kRegExeInternetSettingsKey);
  // The /f switch overwrites without a prompt, which nobody could answer here.
  if (exists) {
    SystemCommand command{"reg",
                          {"add", key, "/v", name, "/t", type, "/d", regExeDwordData(type, data), "/f"},
                          "Write Windows proxy registry value " + name,
                          kSystemCommandBudget,
                          {}};
    co_await services_.runCommand(std::move(command));
    co_return;
  }
  // reg.exe reports an error when asked to delete a value that is not there, so absence is checked
  // first and counts as done.
  const RegistryValueState current = co_await readInternetSettingsValue(name);
  if (!valueExists(current)) co_return;
  SystemCommand command{
      "reg", {"delete", key, "/v", name, "/f"}, "Delete Windows proxy registry value " + name, kSystemCommandBudget, {}};
  co_await services_.runCommand(std::move(command));
}

// Starts the reads together and pairs the results with the names by index, which relies on whenAll
// keeping the order. Only the views are copied, so the names must point at text that outlives the
// coroutine.
QCoro::Task<RegistryValueSet> WindowsSystemProxy::readValues(std::vector<std::string_view> names) {
  std::vector<QCoro::Task<RegistryValueState>> reads;
  for (auto name : names) reads.push_back(readInternetSettingsValue(std::string(name)));
  std::vector<RegistryValueState> states = co_await whenAll(std::move(reads));
  RegistryValueSet values = RegistryValueSet::object();
  for (std::size_t i = 0; i < names.size(); ++i) values[std::string(names[i])] = std::move(states[i]);
  co_return values;
}

// Tries each value even when another fails, which suits a rollback: as much as possible goes back,
// and the original error is the one the caller reports.
QCoro::Task<void> WindowsSystemProxy::writeValuesIgnoringFailures(RegistryValueSet values) {
  std::vector<QCoro::Task<void>> writes;
  for (const auto& [name, state] : values.items()) writes.push_back(writeIgnoringFailure(this, name, state));
  co_await whenAll(std::move(writes));
}

// ---- Capture ----

QCoro::Task<RegistryValueSet> WindowsSystemProxy::captureWindowsProxyValues(bool withConnections) {
  // The legacy values are read in either mode. With connections, the result also gets the WinInet
  // records and the form they will have once applied, so an apply can later work from the snapshot
  // alone.
  RegistryValueSet values =
      co_await readValues({kLegacyProxyValueNames.begin(), kLegacyProxyValueNames.end()});
  // The short form serves the restore and the observation, which read WinInet themselves.
  if (!withConnections) co_return values;

  struct LiveConnections {
    std::vector<WinInetProxyRecord> records;
    bool incomplete = false;
  };
  auto readAll = [ops = services_.wininet]() {
    LiveConnections live;
    // Stands outside any try block: without the LAN record no apply is possible, so a failure here
    // ends the capture.
    live.records.push_back(ops->readPerConnectionOptions(std::nullopt));
    std::vector<std::string> names;
    try {
      names = ops->enumerateRasEntries();
    } catch (...) {
      // Failing to list the RAS entries still leaves a usable LAN capture. The flag records the
      // gap, and the apply later reports itself as partial because of it.
      live.incomplete = true;
    }
    for (const auto& name : names) {
      try {
        // One unreadable entry is left out and marked as a gap, and the loop goes on to the next.
        live.records.push_back(ops->readPerConnectionOptions(name));
      } catch (...) {
        live.incomplete = true;
      }
    }
    return live;
  };
  const LiveConnections live = co_await runOnWorker(std::move(readAll), "wininet-capture");

  const int httpPort = listeners_.httpPort;
  const int socksPort = listeners_.socksPort;
  // The LAN bypass may differ between the two stores, so both texts feed the applied form: "a" in
  // the registry and "b" in the record give "a;b" as the source.
  const std::string lanSource = registryValueText(values, kProxyOverride) + ";";
  nlohmann::ordered_json connections = nlohmann::ordered_json::array();
  nlohmann::ordered_json appliedConnections = nlohmann::ordered_json::array();
  // Builds two parallel lists from the same records, one to return to and one to apply, so entry n
  // of each describes the same connection.
  for (const auto& record : live.records) {
    connections.push_back(snapshotFormOfRecord(record, httpPort, socksPort).toJson());
    const std::string source = record.isLan() ? lanSource + record.bypass : record.bypass;
    appliedConnections.push_back(appliedFormOfRecord(record, httpPort, source, services_.apiBaseUrls).toJson());
  }
  values["connections"] = std::move(connections);
  values["connectionsIncomplete"] = live.incomplete;
  values["appliedConnections"] = std::move(appliedConnections);
  co_return values;
}

// ---- WinInet writes and notices ----

QCoro::Task<void> WindowsSystemProxy::writeWinInetConnection(WinInetProxyRecord record) {
  // A false result means that the record is written and only the notice failed, so it is logged
  // and not raised. An exception from the write passes on to the caller.
  const bool notified = co_await writeWinInetRecord(services_.wininet, std::move(record));
  if (!notified)
    appLog("[MirdCore] WinInet proxy written; change notification failed. WinInet clients that are already running "
           "pick it up on their next connection.");
}

// Tells running WinInet clients to reload. A failed notice is logged and journalled but not
// raised, because the values themselves are already stored.
QCoro::Task<void> WindowsSystemProxy::refreshWinInetClients() {
  const std::optional<std::string> failure = co_await notifyWinInetSafely(services_.wininet);
  if (!failure) co_return;
  appLog("[MirdCore] WinInet change notification failed: " + *failure +
         ". The proxy registry values are written; already-running WinInet clients pick them up on their next "
         "connection.");
  // The journal is optional, and an exception from it is dropped so that reporting a problem
  // cannot break the operation being reported.
  if (services_.journal) {
    try {
      services_.journal("proxy-refresh", "WinInet change notification failed: " + *failure);
    } catch (...) {
    }
  }
}

// ---- Apply, verify, release ----

QCoro::Task<void> WindowsSystemProxy::setWindowsRoute(bool enable, std::optional<nlohmann::ordered_json> storedSnapshot) {
  if (enable) {
    co_await applyWindowsRoute(std::move(storedSnapshot));
  } else {
    // Releases by the current listener ports, so these must still be the ones the proxy was
    // applied with. The snapshot plays no part here, and the result of the release is not passed
    // on.
    co_await releaseOwnedWindowsProxy(listeners_.httpPort, listeners_.socksPort);
  }
}

// Writes the legacy values first, then the LAN record, then the RAS profiles, and verifies at the
// end. A failed legacy write is rolled back and raised. A failed LAN record write is only
// remembered, and verification decides from the live state. A failed RAS profile marks the apply
// as partial.
QCoro::Task<void> WindowsSystemProxy::applyWindowsRoute(std::optional<nlohmann::ordered_json> storedSnapshot) {
  const int httpPort = listeners_.httpPort;
  const std::string server = "127.0.0.1:" + std::to_string(httpPort);
  // Checked before the first write, because without a snapshot there would be nothing to restore
  // from.
  if (!storedSnapshot || !storedSnapshot->is_object()) throw StateError("Missing pre-write Windows proxy snapshot");
  const nlohmann::ordered_json snapshot = *storedSnapshot;
  const std::vector<WinInetProxyRecord> records = snapshotConnectionRecords(snapshot);
  if (!firstLan(records)) throw StateError("Missing pre-write LAN configuration");
  // Carries over a gap from the capture: profiles that could not be read then are not in the lists
  // below, so this apply cannot cover them.
  connectionsIncomplete_ = valueAt(snapshot, "connectionsIncomplete") == true;

  std::vector<WinInetProxyRecord> applied;
  const auto& stored = valueAt(snapshot, "appliedConnections");
  // The stored applied forms are preferred since their LAN bypass also includes the registry's
  // text. Without them the forms are derived from each record's own bypass.
  if (stored.is_array()) {
    for (const auto& element : stored) applied.push_back(WinInetProxyRecord::fromJson(element));
  } else {
    for (const auto& record : records)
      applied.push_back(appliedFormOfRecord(record, httpPort, record.bypass, services_.apiBaseUrls));
  }
  const WinInetProxyRecord* appliedLan = firstLan(applied);
  // A stored list without the LAN is a damaged record: nothing to apply or verify against.
  if (!appliedLan) throw StateError("Missing pre-write LAN configuration");
  // Set before the first write, since verification and observation take their expected state from
  // here.
  applied_ = applied;
  const WinInetProxyRecord lan = *appliedLan;
  const std::string expectedBypass = lan.bypass;

  // Named: g++ 12 cannot lay out an initializer list inside a co_await expression.
  std::vector<std::string_view> preWriteNames{kAutoConfigUrl, kAutoDetect, kProxyServer, kProxyOverride, kProxyEnable};
  // Read afresh, not taken from the snapshot, so that a rollback returns to the state just before
  // these writes even if it has changed since the capture.
  const RegistryValueSet preWrite = co_await readValues(std::move(preWriteNames));

  // The order matters: automatic configuration goes first, then server and bypass are put in
  // place, and ProxyEnable comes last, so the proxy is not switched on while it still names an old
  // server.
  const std::vector<std::pair<std::string_view, RegistryValueState>> writes{
      {kAutoConfigUrl, absentRegistryValue()},
      {kAutoDetect, registryValue("REG_DWORD", "0")},
      {kProxyServer, registryValue("REG_SZ", server)},
      {kProxyOverride, registryValue("REG_SZ", expectedBypass)},
      {kProxyEnable, registryValue("REG_DWORD", "1")}};
  std::exception_ptr writeError;
  for (const auto& [name, state] : writes) {
    try {
      co_await writeInternetSettingsValue(std::string(name), state);
    } catch (...) {
      writeError = std::current_exception();
    }
    // Stops at the first failure, so ProxyEnable is not set after an earlier value failed.
    if (writeError) break;
  }
  if (writeError) {
    appLog("[MirdCore] Legacy proxy DWORD write failed, rolling back: " + errorText(writeError));
    // Puts back all five values, including ones not reached, and notifies clients before the
    // original error is raised again.
    co_await writeValuesIgnoringFailures(preWrite);
    co_await refreshWinInetClients();
    std::rethrow_exception(writeError);
  }

  std::optional<std::string> winInetFailure;
  try {
    co_await writeWinInetConnection(lan);
  } catch (...) {
    winInetFailure = describeWinInetFailure(std::current_exception());
  }
  if (winInetFailure) {
    appLog("[MirdCore] WinInet per-connection apply failed (retaining Core; verify decides on degradation): " +
           *winInetFailure);
    // The legacy values were written even though the record was not, so clients are told about
    // those.
    co_await refreshWinInetClients();
  }

  // Profiles are independent: a failed one does not stop the next, it only makes the result
  // partial.
  for (const auto& record : applied) {
    if (record.isLan()) continue;
    bool failed = false;
    try {
      co_await writeAndVerifyWinInetConnection(record);
    } catch (...) {
      failed = true;
    }
    if (failed) connectionsIncomplete_ = true;
  }

  // Runs before the partial check, so a wrong LAN setting is reported in detail and not hidden
  // behind the general message about RAS profiles.
  co_await verifyWindowsProxyApplied(expectedBypass, server, winInetFailure);
  if (connectionsIncomplete_) throw StateError("System proxy applied partially; some RAS profiles could not be verified");
}

// Reads both stores up to three times with 120 ms between attempts, which gives late writes by the
// system at most 240 ms of waiting to settle. It returns at the first attempt without a mismatch
// and raises the last attempt's list otherwise.
QCoro::Task<void> WindowsSystemProxy::verifyWindowsProxyApplied(std::string expectedBypass, std::string expectedServer,
                                                                std::optional<std::string> writeFailure) {
  std::vector<std::string> mismatches;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) co_await services_.clock->sleep(120ms);
    const RegistryValueSet values =
        co_await readValues({kLegacyProxyValueNames.begin(), kLegacyProxyValueNames.end()});
    // Starts empty on each attempt, so a mismatch that has gone away is not reported later.
    mismatches.clear();
    const auto enable = proxyDwordOf(values, kProxyEnable);
    if (enable != 1)
      mismatches.push_back("ProxyEnable=" + (enable ? std::to_string(*enable) : std::string("n/a")) + " (expected 1)");
    const std::string liveServer = registryValueText(values, kProxyServer);
    // The server is compared without regard to ASCII case, whereas the bypass below must match
    // exactly.
    if (toLowerAscii(liveServer) != toLowerAscii(expectedServer))
      mismatches.push_back("ProxyServer=" + inQuotes(liveServer) + " (expected " + inQuotes(expectedServer) + ")");
    const std::string liveBypass = registryValueText(values, kProxyOverride);
    if (liveBypass != expectedBypass)
      mismatches.push_back("ProxyOverride=" + inQuotes(liveBypass) + " (expected " + inQuotes(expectedBypass) + ")");
    const std::string autoUrl = registryValueText(values, kAutoConfigUrl);
    // A value that is present but empty sets no script, so it passes.
    if (valueExists(registryValueEntry(values, kAutoConfigUrl)) && !autoUrl.empty())
      mismatches.push_back("AutoConfigURL still set (" + inQuotes(autoUrl) + ")");
    const auto autoDetect = proxyDwordOf(values, kAutoDetect);
    // A missing or unparsable AutoDetect passes; only a number other than 0 is a mismatch.
    if (autoDetect && *autoDetect != 0) mismatches.push_back("AutoDetect=" + std::to_string(*autoDetect) + " (expected 0)");

    // The WinInet records are worth a trip to the worker only once the legacy values match.
    if (mismatches.empty()) {
      if (applied_.empty()) throw StateError("No WinInet expectation for the active session");
      const std::vector<std::string> differences = co_await compareWinInetConnections(applied_);
      mismatches.insert(mismatches.end(), differences.begin(), differences.end());
      if (mismatches.empty()) co_return;
    }
  }
  // An earlier write failure serves only to explain a mismatch. If both stores read back as
  // expected, the method has already returned and that failure does not count.
  raiseVerifyMismatch(prependWriteFailure(mismatches, writeFailure));
}

// Returns one line for each connection that differs or cannot be read, and an empty list when all
// agree. A read failure becomes a line too, so one bad profile does not keep the others from being
// checked.
QCoro::Task<std::vector<std::string>> WindowsSystemProxy::compareWinInetConnections(
    std::vector<WinInetProxyRecord> expected) {
  std::vector<std::string> descriptions;
  for (const auto& record : expected) {
    std::optional<WinInetProxyRecord> live;
    std::string failure;
    try {
      live = co_await readOnWorker(services_.wininet, record.connection);
    } catch (...) {
      failure = describeWinInetFailure(std::current_exception());
    }
    if (!live) {
      descriptions.push_back("WinInet connection configuration unreadable (" + failure + ")");
    } else if (!(*live == record)) {
      descriptions.push_back("WinInet connection configuration differs");
    }
  }
  co_return descriptions;
}

// Needs the whole record to read back equal, flags and bypass included, because a write that
// reports success may still not be what WinInet uses.
QCoro::Task<void> WindowsSystemProxy::writeAndVerifyWinInetConnection(WinInetProxyRecord record) {
  co_await writeWinInetConnection(record);
  const WinInetProxyRecord live = co_await readOnWorker(services_.wininet, record.connection);
  if (!(live == record)) throw StateError("WinInet effective configuration did not read back as applied");
}

// Has no reg.exe fallback, so a registry exception reaches the caller; both callers catch it for
// each blob.
std::optional<RawRegistryValue> WindowsSystemProxy::readBlob(std::string_view name) {
  return services_.registry->queryCurrentUser(kInternetSettingsConnectionsKey, name);
}

// Switches our proxy off without a snapshot and leaves a foreign one alone. The result is true
// only when the proxy was ours and has been disabled and verified. Without an HTTP port there is
// nothing to recognise as ours, and it returns at once.
QCoro::Task<bool> WindowsSystemProxy::releaseOwnedWindowsProxy(std::optional<int> httpPort, int socksPort) {
  if (!httpPort) co_return false;
  const int port = *httpPort;
  // Read before anything is changed: clearing the blobs or the legacy values could remove the very
  // flags that later show whether this record was ours.
  const WinInetProxyRecord liveLan = co_await readOnWorker(services_.wininet, std::nullopt);
  co_await clearOwnedConnectionBlobs(port, socksPort);

  std::vector<std::string_view> legacyNames{kProxyEnable, kProxyServer};
  const RegistryValueSet values = co_await readValues(std::move(legacyNames));
  const std::string server = registryValueText(values, kProxyServer);
  const std::optional<std::int64_t> enable = proxyDwordOf(values, kProxyEnable);
  switch (classifyLegacyProxyRelease(port, enable, server, socksPort)) {
    case WindowsLegacyProxyRelease::disableOwned: {
      // Disabled before the server is deleted, so that the proxy is at no point enabled without a
      // server.
      co_await writeInternetSettingsValue(std::string(kProxyEnable), registryValue("REG_DWORD", "0"));
      if (!server.empty()) co_await writeInternetSettingsValue(std::string(kProxyServer), absentRegistryValue());
      co_await refreshWinInetClients();
      if (recordTargetsOwnedPort(liveLan, port, socksPort)) {
        std::string failure;
        try {
          // A failure here is logged and does not end the release, because the blob pass and the
          // verification below still examine the stored result.
          co_await writeAndVerifyWinInetConnection(releasedRecord(liveLan));
        } catch (...) {
          failure = errorText(std::current_exception());
        }
        if (!failure.empty()) {
          appLog("[MirdCore] WinInet proxy disable failed, falling back to registry refresh only: " + failure);
          co_await refreshWinInetClients();
        }
      }
      // Runs a second time because WinInet stores its connection settings in these blobs and may
      // have rewritten them since the first pass. It has to come before the verification, which
      // fails on a blob that still names our port.
      co_await clearOwnedConnectionBlobs(port, socksPort);
      co_await verifyWindowsProxyReleased(port, socksPort);
      co_return true;
    }
    // Removes just the leftover server and leaves ProxyEnable as it is. The result stays false,
    // since no active proxy was switched off.
    case WindowsLegacyProxyRelease::clearInertOwnedServer:
      co_await writeInternetSettingsValue(std::string(kProxyServer), absentRegistryValue());
      co_await refreshWinInetClients();
      appLog("[MirdCore] proxy_inert_owned_server_cleared platform=windows");
      break;
    case WindowsLegacyProxyRelease::leaveForeign:
      appLog("[MirdCore] proxy_restore_skipped_foreign platform=windows");
      break;
  }
  // The check demands a ProxyEnable other than 1, so it is left out when a foreign proxy is
  // enabled; otherwise that proxy would be reported as a failed release.
  if (enable != 1) co_await verifyWindowsProxyReleased(port, socksPort);
  co_return false;
}

// Edits the binary connection settings directly, for the case where they still carry our proxy.
// Each blob has its own try block, so a failure on one is logged and the next is still handled.
QCoro::Task<void> WindowsSystemProxy::clearOwnedConnectionBlobs(std::optional<int> httpPort, int socksPort) {
  if (!httpPort) co_return;
  for (auto name : kConnectionBlobNames) {
    const std::string valueName(name);
    try {
      const auto blob = readBlob(valueName);
      // A missing blob or one that names another proxy is left untouched.
      if (!blob || !connectionBlobTargetsOwnedPort(blob->data, *httpPort, socksPort)) continue;
      if (const auto changed = connectionBlobWithProxyDisabled(blob->data)) {
        services_.registry->setValue(*changed, kHkeyCurrentUser, kInternetSettingsConnectionsKey, kRegBinary, valueName);
        appLog("[MirdCore] Windows " + valueName +
               " still advertised our proxy after disable; cleared PROXY_TYPE_PROXY directly");
      }
    } catch (...) {
      appLog("[MirdCore] Windows " + valueName + " proxy clear failed: " + errorText(std::current_exception()));
    }
  }
  // The notice goes out even if no blob was changed.
  co_await refreshWinInetClients();
}

// Raises an error if ProxyEnable is still on, the server is still ours or a connection blob still
// names our port. These are separate checks because each store can keep the proxy alive without
// the others.
QCoro::Task<void> WindowsSystemProxy::verifyWindowsProxyReleased(int httpPort, int socksPort) {
  const RegistryValueState enable = co_await readInternetSettingsValue(std::string(kProxyEnable));
  // A missing or unparsable ProxyEnable passes, as only a number other than 0 counts as on.
  const auto enabled = parseDwordData(valueExists(enable) ? valueAt(enable, "data") : nlohmann::ordered_json());
  if (enabled && *enabled != 0) throw StateError("Windows ProxyEnable is not 0 after disable");
  const RegistryValueState server = co_await readInternetSettingsValue(std::string(kProxyServer));
  const std::string serverText =
      valueExists(server) ? trimmed(toStringOrNull(valueAt(server, "data")).value_or("")) : std::string();
  if (proxyServerTargetsOwnedPort(serverText, httpPort, socksPort))
    throw StateError("Windows ProxyServer still points to owned proxy after disable");
  for (auto name : kConnectionBlobNames) {
    const std::string valueName(name);
    std::optional<RawRegistryValue> blob;
    try {
      blob = readBlob(valueName);
    } catch (...) {
      // An unreadable blob proves nothing either way, so it is logged and skipped, not treated as
      // a failed release.
      appLog("[MirdCore] Windows " + valueName + " read failed during verify: " + errorText(std::current_exception()));
      continue;
    }
    if (blob && connectionBlobTargetsOwnedPort(blob->data, httpPort, socksPort))
      throw StateError("Windows " + valueName +
                       " still advertises our proxy after disable \xE2\x80\x94 browsers would keep dialling a port we "
                       "no longer serve");
  }
}

// ---- Restore ----

QCoro::Task<void> WindowsSystemProxy::restoreWindowsSnapshot(nlohmann::ordered_json snapshot, int httpPort,
                                                             int socksPort) {
  // The reference points into the snapshot parameter, which the coroutine keeps until it ends.
  const auto& windows = valueAt(snapshot, "windows");
  if (!windows.is_object()) throw FormatException("Missing Windows proxy recovery snapshot");
  RegistryValueSet sanitised = sanitiseWindowsSnapshot(windows, httpPort, services_.apiBaseUrls, socksPort);
  co_await restoreWindowsProxy(std::move(sanitised), httpPort, socksPort);
}

// Restores in three stages: plan each connection from its live state, write the WinInet records,
// then write the legacy values. State is read again before each write, so a change made by the
// user in the meantime stops that write. A failure on one connection is logged and counted, the
// others continue, and the sum is raised at the end.
QCoro::Task<void> WindowsSystemProxy::restoreWindowsProxy(RegistryValueSet sanitised, int httpPort, int socksPort) {
  const RegistryValueSet s = std::move(sanitised);
  const std::vector<WinInetProxyRecord> records = snapshotConnectionRecords(s);
  {
    // The LAN has an empty connection and is a key like any other, so two LAN records count as a
    // duplicate. The check comes before any write.
    std::set<std::optional<std::string>> seen;
    bool duplicate = false;
    for (const auto& r : records) duplicate = duplicate || !seen.insert(r.connection).second;
    if (duplicate || !firstLan(records)) throw FormatException("Incomplete or duplicate proxy connection snapshot");
  }
  std::vector<WinInetProxyRecord> appliedList;
  if (const auto& stored = valueAt(s, "appliedConnections"); stored.is_array())
    for (const auto& element : stored) appliedList.push_back(WinInetProxyRecord::fromJson(element));

  // Unset means that the listing failed, and then no profile is skipped. An empty list is
  // different: it says there are no RAS entries, so each RAS record is skipped.
  std::optional<std::vector<std::string>> rasNames;
  try {
    rasNames = co_await enumerateRasOnWorker(services_.wininet);
  } catch (...) {
    rasNames.reset();
  }
  // The reference state for planning: both later stages compare fresh reads with it to notice
  // edits.
  const RegistryValueSet v = co_await captureWindowsProxyValues(false);

  // Keeps the live record next to the planned one so that the write stage can tell whether it has
  // changed since planning.
  struct PlannedWrite {
    WinInetProxyRecord live;
    WinInetProxyRecord write;
  };
  std::vector<PlannedWrite> writes;
  std::vector<std::string> failures;
  // Stays unset unless the LAN was planned, and is dropped if the LAN write fails, so the legacy
  // values are not moved on their own.
  std::optional<RegistryValueSet> legacyPlan;

  for (const auto& snapshotRecord : records) {
    const bool lan = snapshotRecord.isLan();
    if (!lan && rasNames &&
        std::find(rasNames->begin(), rasNames->end(), *snapshotRecord.connection) == rasNames->end())
      continue;  // the RAS entry was deleted since the capture
    std::string failure;
    try {
      const WinInetProxyRecord live = co_await readOnWorker(services_.wininet, snapshotRecord.connection);
      // If the snapshot itself points at our port, going back to it would leave the user with a
      // port we no longer serve, so its released form becomes the target.
      const WinInetProxyRecord target = recordTargetsOwnedPort(snapshotRecord, httpPort, socksPort)
                                            ? releasedRecord(snapshotRecord)
                                            : snapshotRecord;
      const auto appliedIt = std::find_if(appliedList.begin(), appliedList.end(),
                                          [&](const auto& a) { return a.connection == snapshotRecord.connection; });
      // Without a stored applied form it is rebuilt from the snapshot record and the current API
      // hosts.
      const WinInetProxyRecord applied =
          appliedIt != appliedList.end()
              ? *appliedIt
              : appliedRecord(snapshotRecord, httpPort, mergeProxyBypass(snapshotRecord.bypass, services_.apiBaseUrls));
      std::optional<WinInetProxyRecord> write;
      if (lan) {
        // For the LAN both results come from one plan, because record and legacy values describe
        // the same setting. The record may be absent while the legacy plan is present.
        LanRestorePlan plan =
            planLanRestore(applied, target, s, live, v, httpPort, services_.apiBaseUrls, socksPort);
        legacyPlan = std::move(plan.legacy);
        write = std::move(plan.record);
      } else {
        write = planConnectionRestore(applied, target, live, httpPort, socksPort);
      }
      if (write) writes.push_back({live, *write});
    } catch (...) {
      failure = errorText(std::current_exception());
    }
    if (!failure.empty()) {
      appLog("[MirdCore] Windows proxy restore planning failed for " + connectionLabel(snapshotRecord.connection) +
             ": " + failure);
      failures.push_back(failure);
      if (lan) legacyPlan.reset();
    }
  }

  std::optional<WinInetProxyRecord> writtenLan;
  for (const auto& planned : writes) {
    const bool lan = planned.write.isLan();
    std::string failure;
    try {
      // Writing the LAN record also changes the legacy values, so an edit made there since
      // planning has to be found before the write; afterwards the two could not be told apart.
      if (lan) {
        const RegistryValueSet now = co_await captureWindowsProxyValues(false);
        for (auto name : kLegacyProxyValueNames)
          if (!registryValueEquals(registryValueEntry(now, name), registryValueEntry(v, name)))
            throw StateError("Legacy configuration changed during native restore planning");
      }
      const WinInetProxyRecord live = co_await readOnWorker(services_.wininet, planned.write.connection);
      // A record that has changed since planning belongs to someone else now, and the plan no
      // longer fits it.
      if (!(live == planned.live)) throw StateError("WinInet configuration changed during restore");
      co_await writeAndVerifyWinInetConnection(planned.write);
      // Set only after the read-back has matched, since the legacy stage treats this record's
      // values as our own.
      if (lan) writtenLan = planned.write;
    } catch (...) {
      failure = errorText(std::current_exception());
    }
    if (!failure.empty()) {
      appLog("[MirdCore] Windows proxy restore failed for " + connectionLabel(planned.write.connection) + ": " +
             failure);
      failures.push_back(failure);
      if (lan) legacyPlan.reset();
    }
  }

  // Comes last so that the legacy values also correct whatever the LAN write left in them.
  if (legacyPlan) {
    std::string failure;
    try {
      co_await applyLegacyRestorePlan(*legacyPlan, v, writtenLan);
    } catch (...) {
      failure = errorText(std::current_exception());
    }
    if (!failure.empty()) {
      appLog("[MirdCore] Windows legacy proxy restore failed: " + failure);
      failures.push_back(failure);
    }
  }
  // A LAN failure counts once, as it also drops the legacy plan: one failed LAN and one failed RAS
  // profile give 2.
  if (!failures.empty())
    throw StateError("WinInet restore unconfirmed for " + std::to_string(failures.size()) + " connection(s)");
}

// Writes the planned legacy values, but only over values it can account for. It works from one
// fresh read and compares each value with the plan, with the state at planning time and with the
// image of the LAN record just written.
QCoro::Task<void> WindowsSystemProxy::applyLegacyRestorePlan(RegistryValueSet planned, RegistryValueSet liveAtPlanning,
                                                             std::optional<WinInetProxyRecord> writtenLan) {
  const RegistryValueSet w = std::move(planned);
  const RegistryValueSet v = std::move(liveAtPlanning);
  const RegistryValueSet f = co_await captureWindowsProxyValues(false);
  // Writing the WinInet LAN setting rewrites these values too, so its image counts as ours.
  const RegistryValueSet image = writtenLan ? registryImageOfRecord(*writtenLan) : RegistryValueSet::object();
  // For example, if ProxyEnable was 1 at planning and the plan says 0, either is accepted. For
  // another value, only a match with the written LAN record's image makes it acceptable.
  auto acceptable = [&](std::string_view name) {
    const RegistryValueState now = registryValueEntry(f, name);
    const std::string key(name);
    return registryValueEquals(now, registryValueEntry(w, name)) || registryValueEquals(now, registryValueEntry(v, name)) ||
           (image.contains(key) && registryValueEquals(now, image[key]));
  };
  // These two decide who owns the proxy, so a foreign change to either ends the method before
  // anything is written.
  if (!acceptable(kProxyEnable) || !acceptable(kProxyServer))
    throw StateError("Legacy proxy ownership changed during restore");
  bool changed = false;
  // Keeps ProxyEnable last, as the apply does, so that server and bypass are in place before the
  // switch changes.
  for (auto name : {kAutoConfigUrl, kAutoDetect, kProxyServer, kProxyOverride, kProxyEnable}) {
    const RegistryValueState wanted = registryValueEntry(w, name);
    if (registryValueEquals(registryValueEntry(f, name), wanted)) continue;
    if (acceptable(name)) {
      co_await writeInternetSettingsValue(std::string(name), wanted);
    } else {
      // Only the URL, auto-detect and bypass can get here, since the other two passed the check
      // above. The foreign value stays and the rest is still written.
      changed = true;
    }
  }
  // Sent before the error below, because some values may have been written.
  co_await refreshWinInetClients();
  if (changed) throw StateError("Legacy automatic proxy/bypass changed during restore");
}

// ---- Observation ----

SystemProxyObservation compareLiveConnections(WinInetOperations& ops, const std::vector<WinInetProxyRecord>& applied) {
  // Blocks on WinInet and RAS calls, so it belongs on a worker. Walks the live entries, which
  // means that an applied profile deleted since then is not a mismatch.
  const std::vector<std::string> names = ops.enumerateRasEntries();
  for (const auto& name : names) {
    const bool covered =
        std::any_of(applied.begin(), applied.end(), [&](const auto& a) { return a.connection == name; });
    // A profile added after the apply does not go through our proxy, so the setup no longer covers
    // everything.
    if (!covered) return SystemProxyObservation::mismatch;
  }
  const WinInetProxyRecord* lan = firstLan(applied);
  if (lan && !(ops.readPerConnectionOptions(std::nullopt) == *lan)) return SystemProxyObservation::mismatch;
  for (const auto& name : names) {
    const auto it = std::find_if(applied.begin(), applied.end(), [&](const auto& a) { return a.connection == name; });
    // The iterator is valid because the first loop has already found an applied record for each of
    // these names.
    if (!(ops.readPerConnectionOptions(name) == *it)) return SystemProxyObservation::mismatch;
  }
  return SystemProxyObservation::healthy;
}

// Reports on the live state without changing it. With no applied records, or none for the LAN,
// there is nothing to compare with and the answer is unknown, not mismatch.
QCoro::Task<SystemProxyObservation> WindowsSystemProxy::observeSystemProxy() {
  // A local copy, because applied_ can change while this coroutine waits.
  const std::vector<WinInetProxyRecord> applied = applied_;
  if (applied.empty()) co_return SystemProxyObservation::unknown;
  const WinInetProxyRecord* lan = firstLan(applied);
  if (!lan) co_return SystemProxyObservation::unknown;
  const WinInetProxyRecord appliedLan = *lan;
  const RegistryValueSet values = co_await captureWindowsProxyValues(false);
  // The registry is compared first; a difference there settles the answer without a worker call.
  if (!(recordFromRegistryValues(values) == appliedLan)) co_return SystemProxyObservation::mismatch;
  // Holds its own copies of the operations handle and the records, so the worker does not reach
  // into this object.
  auto compare = [ops = services_.wininet, applied] { return compareLiveConnections(*ops, applied); };
  co_return co_await runOnWorker(std::move(compare), "proxy-observe");
}

}  // namespace kq
