/*
 * Simulates the registry, the WinInet proxy options and reg.exe in memory for tests. The registry
 * calls and the reg.exe commands work on the same map of keys, while LAN and RAS records are held
 * apart. Writing the LAN record also updates the legacy registry values, but writing those values
 * does not change the LAN record. One mutex guards the state. Each simulated call does its work
 * under the lock, releases it, then logs itself and runs the test's hook.
 */
#include "client/system_route/windows/testing/in_memory_windows.h"

#include <algorithm>
#include <cstdio>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/errors/route_exceptions.h"
#include "client/foundation/text/strings.h"

namespace kq::test {

namespace {

constexpr long kAccessDenied = 5;

std::string lower(std::string_view text) { return toLowerAscii(text); }

// Little-endian, the order asDword reads back: 0x102 is stored as 02 01 00 00.
std::vector<std::uint8_t> dwordBytes(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

std::string regTypeName(std::uint32_t type) {
  switch (type) {
    case kRegSz: return "REG_SZ";
    case kRegExpandSz: return "REG_EXPAND_SZ";
    case kRegBinary: return "REG_BINARY";
    case kRegDword: return "REG_DWORD";
    default: return "REG_NONE";
  }
}

// How reg.exe prints a value's data.
std::string regData(const RawRegistryValue& v) {
  if (v.type == kRegDword) {
    char buffer[16];
    // A REG_DWORD whose data is not four bytes long prints as 0x0. The longest text, "0x" with
    // eight digits and the NUL, takes 11 of the 16 bytes.
    std::snprintf(buffer, sizeof buffer, "0x%x", v.asDword().value_or(0));
    return buffer;
  }
  if (v.type == kRegSz || v.type == kRegExpandSz) return v.asText().value_or("");
  // Other types print as upper-case hex pairs without separators, so 0A FF gives "0AFF", the form
  // that "reg add" below reads back.
  std::string hex;
  for (auto b : v.data) {
    char buffer[3];
    std::snprintf(buffer, sizeof buffer, "%02X", b);
    hex += buffer;
  }
  return hex;
}

// Keys are stored under their lower-case path, as keyOf looks them up, so a caller's spelling of a
// subkey does not matter.
const std::string kSettingsKey = toLowerAscii(kInternetSettingsKey);
const std::string kConnectionsKey = toLowerAscii(kInternetSettingsConnectionsKey);

}  // namespace

InMemoryWindows::InMemoryWindows() {
  // Indexing creates both keys empty. Without them setValue would throw, since it does not create
  // a key.
  keys_[kSettingsKey];
  keys_[kConnectionsKey];
}

// ---- arranging ----

void InMemoryWindows::setRaw(const std::string& name, RawRegistryValue value) {
  std::lock_guard lock(mutex_);
  // Indexed by the lower-case name while the given spelling is kept for listings. Indexing also
  // brings the settings key back if it was removed.
  keys_[kSettingsKey][lower(name)] = {name, std::move(value)};
}

// Takes no lock of its own because setRaw does. The arranging methods neither log a call nor run
// the hook.
void InMemoryWindows::setDword(const std::string& name, std::uint32_t value) { setRaw(name, {kRegDword, dwordBytes(value)}); }

void InMemoryWindows::setString(const std::string& name, const std::string& text, std::uint32_t type) {
  setRaw(name, {type, utf8ToUtf16LeWithNul(text)});
}

void InMemoryWindows::removeValue(const std::string& name) {
  std::lock_guard lock(mutex_);
  if (auto* key = keyOf(kInternetSettingsKey)) key->erase(lower(name));
}

// A REG_DWORD comes back in hexadecimal, such as "0x1", so compare it with a decimal state through
// registryValueEquals.
RegistryValueState InMemoryWindows::value(const std::string& name) const {
  std::lock_guard lock(mutex_);
  const auto key = keys_.find(kSettingsKey);
  if (key == keys_.end()) return absentRegistryValue();
  const auto it = key->second.find(lower(name));
  if (it == key->second.end()) return absentRegistryValue();
  const RawRegistryValue& v = it->second.value;
  if (v.type == kRegDword) return registryValue("REG_DWORD", regData(v));
  return registryValue(regTypeName(v.type), regData(v));
}

void InMemoryWindows::setBlob(const std::string& name, ConnectionBlob blob) {
  std::lock_guard lock(mutex_);
  // Stored as an ordinary REG_BINARY value, so queryValue on the connections key finds it too.
  keys_[kConnectionsKey][lower(name)] = {name, {kRegBinary, std::move(blob)}};
}

std::optional<ConnectionBlob> InMemoryWindows::blob(const std::string& name) const {
  std::lock_guard lock(mutex_);
  const auto key = keys_.find(kConnectionsKey);
  if (key == keys_.end()) return std::nullopt;
  const auto it = key->second.find(lower(name));
  if (it == key->second.end()) return std::nullopt;
  return it->second.value.data;
}

// Afterwards queryValue finds nothing, setValue throws and "reg query" fails, until an arranging
// call or a LAN write creates the key again.
void InMemoryWindows::removeInternetSettingsKey() {
  std::lock_guard lock(mutex_);
  keys_.erase(kSettingsKey);
  keys_.erase(kConnectionsKey);
}

void InMemoryWindows::setLan(WinInetProxyRecord record) {
  std::lock_guard lock(mutex_);
  // A record without a connection name stands for the LAN throughout this class, so a name left in
  // by the test is dropped.
  record.connection.reset();
  lan_ = std::move(record);
}

WinInetProxyRecord InMemoryWindows::lan() const {
  std::lock_guard lock(mutex_);
  return lan_;
}

// Replaces the record of the same name in place, so the order of enumeration holds. The record
// needs a connection name, because enumerateRasEntries dereferences it.
void InMemoryWindows::setRas(WinInetProxyRecord record) {
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(ras_.begin(), ras_.end(), [&](const auto& r) { return r.connection == record.connection; });
  if (it != ras_.end()) {
    *it = std::move(record);
  } else {
    ras_.push_back(std::move(record));
  }
}

void InMemoryWindows::removeRas(const std::string& name) {
  std::lock_guard lock(mutex_);
  std::erase_if(ras_, [&](const auto& r) { return r.connection == name; });
}

std::optional<WinInetProxyRecord> InMemoryWindows::ras(const std::string& name) const {
  std::lock_guard lock(mutex_);
  for (const auto& r : ras_)
    if (r.connection == name) return r;
  return std::nullopt;
}

// Overrides the names taken from the stored records, so a test can list a connection that has no
// record and whose read then fails.
void InMemoryWindows::setRasListing(std::vector<std::string> names) {
  std::lock_guard lock(mutex_);
  rasListing_ = std::move(names);
}

// Takes "wininet", "registry" or "reg" for a whole service, or one call as it is logged, such as
// "set:ProxyServer" or "read:LAN". Names match exactly, including case.
void InMemoryWindows::fail(const std::string& what) {
  std::lock_guard lock(mutex_);
  failing_.insert(what);
}

void InMemoryWindows::heal(const std::string& what) {
  std::lock_guard lock(mutex_);
  failing_.erase(what);
}

void InMemoryWindows::onCall(std::function<void(const std::string& call)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

std::vector<std::string> InMemoryWindows::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// The notification count is not reset here.
void InMemoryWindows::clearCalls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
  regCommands_.clear();
}

std::vector<std::vector<std::string>> InMemoryWindows::regCommands() const {
  std::lock_guard lock(mutex_);
  return regCommands_;
}

int InMemoryWindows::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

// Call it with the lock released, since it takes the lock itself. The hook is copied and run
// outside the lock so that it can call back into this object, or even replace itself.
void InMemoryWindows::record(const std::string& call) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
    hook = hook_;
  }
  if (hook) hook(call);
}

// Reads failing_ without locking, so callers hold mutex_. A failure of the whole service is tested
// before that of the single call, and the error types differ: ArgumentError for the former, the
// service's own exception for the latter.
void InMemoryWindows::throwIfFailing(const std::string& what, bool wininet) const {
  if (wininet) {
    if (failing_.count("wininet")) throw ArgumentError("Failed to load dynamic library 'wininet.dll'");
    if (!failing_.count(what)) return;
    if (what.rfind("write:", 0) == 0)
      throw WindowsWinInetException("InternetSetOptionW(INTERNET_OPTION_PER_CONNECTION_OPTION) returned FALSE");
    if (what == "enumerate") throw WindowsWinInetException("RAS enumeration failed: 632");
    if (what == "notify") throw WindowsWinInetException("EnumWindows failed");
    throw WindowsWinInetException("WinInet proxy read failed: 87");
  }
  if (failing_.count("registry")) throw ArgumentError("Failed to lookup symbol 'RegOpenKeyExW'");
  if (!failing_.count(what)) return;
  // Split at the first colon: "set:ProxyServer" gives the kind "set" and the name "ProxyServer".
  const auto colon = what.find(':');
  const std::string kind = what.substr(0, colon), name = what.substr(colon + 1);
  if (kind == "query") throw WindowsRegistryException("RegQueryValueExW(\"" + name + "\") probe failed", kAccessDenied);
  if (kind == "set") throw WindowsRegistryException("RegSetValueExW(\"" + name + "\") failed", kAccessDenied);
  throw WindowsRegistryException("RegDeleteValueW(\"" + name + "\") failed", kAccessDenied);
}

// The pointer leads into guarded state, so use it only while mutex_ is held.
InMemoryWindows::Values* InMemoryWindows::keyOf(std::string_view subkey) {
  const auto it = keys_.find(lower(subkey));
  return it == keys_.end() ? nullptr : &it->second;
}

// ---- WindowsRegistry ----

std::optional<RawRegistryValue> InMemoryWindows::queryValue(std::uint32_t root, std::string_view subkey,
                                                            std::string_view name) {
  std::optional<RawRegistryValue> result;
  {
    std::lock_guard lock(mutex_);
    // Throws before record is reached, so a failed registry or WinInet call does not appear in
    // calls().
    throwIfFailing("query:" + std::string(name), false);
    if (root != kHkeyCurrentUser) throw WindowsRegistryException("RegOpenKeyExW(\"" + std::string(subkey) + "\") failed", 6);
    if (auto* key = keyOf(subkey)) {
      const auto it = key->find(lower(name));
      // A missing key or value is an empty result and not an error.
      if (it != key->end()) result = it->second.value;
    }
  }
  // The result was copied under the lock, so a change the hook makes shows only in the next query.
  record("query:" + std::string(name));
  return result;
}

void InMemoryWindows::setValue(const std::vector<std::uint8_t>& bytes, std::uint32_t root, std::string_view subkey,
                               std::uint32_t type, std::string_view name) {
  {
    std::lock_guard lock(mutex_);
    throwIfFailing("set:" + std::string(name), false);
    // Another root is treated like a missing key; both end in the same open failure.
    auto* key = root == kHkeyCurrentUser ? keyOf(subkey) : nullptr;
    if (!key) throw WindowsRegistryException("RegOpenKeyExW(\"" + std::string(subkey) + "\", write) failed", 2);
    (*key)[lower(name)] = {std::string(name), {type, bytes}};
  }
  record("set:" + std::string(name));
}

void InMemoryWindows::deleteValue(std::uint32_t root, std::string_view name) {
  {
    std::lock_guard lock(mutex_);
    throwIfFailing("delete:" + std::string(name), false);
    if (root != kHkeyCurrentUser) throw WindowsRegistryException("RegDeleteValueW(\"" + std::string(name) + "\") failed", 6);
    // Deleting a value that is not there succeeds silently, unlike "reg delete" below. There is no
    // subkey argument: the Internet Settings key is meant.
    if (auto* key = keyOf(kInternetSettingsKey)) key->erase(lower(name));
  }
  record("delete:" + std::string(name));
}

// ---- WinInetOperations ----

WinInetProxyRecord InMemoryWindows::readPerConnectionOptions(const std::optional<std::string>& connection) {
  const std::string label = connection.value_or("LAN");
  WinInetProxyRecord result;
  {
    std::lock_guard lock(mutex_);
    throwIfFailing("read:" + label, true);
    if (!connection) {
      result = lan_;
    } else {
      const auto it = std::find_if(ras_.begin(), ras_.end(), [&](const auto& r) { return r.connection == connection; });
      // An unknown connection gives the same error as an injected read failure.
      if (it == ras_.end()) throw WindowsWinInetException("WinInet proxy read failed: 87");
      result = *it;
    }
  }
  record("read:" + label);
  return result;
}

void InMemoryWindows::writePerConnectionOptions(const WinInetProxyRecord& written) {
  const std::string label = written.connection.value_or("LAN");
  {
    std::lock_guard lock(mutex_);
    throwIfFailing("write:" + label, true);
    if (!written.connection) {
      lan_ = written;
      // WinInet keeps the LAN's legacy values in step with its own settings.
      Values& values = keys_[kSettingsKey];
      // Uses the same image as the production conversion. A direct-only record therefore sets
      // ProxyEnable to 0 and erases AutoConfigURL, while ProxyServer is written even if empty.
      const RegistryValueSet image = registryImageOfRecord(written);
      for (const auto& [name, state] : image.items()) {
        if (state["exists"] != true) {
          values.erase(lower(name));
        } else if (state["type"] == "REG_DWORD") {
          values[lower(name)] = {name, {kRegDword, dwordBytes(state["data"] == "1" ? 1 : 0)}};
        } else {
          values[lower(name)] = {name, {kRegSz, utf8ToUtf16LeWithNul(state["data"].get<std::string>())}};
        }
      }
    } else {
      // Only an existing connection can be written; adding one takes setRas. The legacy values are
      // left alone, as they mirror the LAN only.
      const auto it = std::find_if(ras_.begin(), ras_.end(), [&](const auto& r) { return r.connection == written.connection; });
      if (it == ras_.end())
        throw WindowsWinInetException("InternetSetOptionW(INTERNET_OPTION_PER_CONNECTION_OPTION) returned FALSE");
      *it = written;
    }
  }
  record("write:" + label);
}

std::vector<std::string> InMemoryWindows::enumerateRasEntries() {
  std::vector<std::string> names;
  {
    std::lock_guard lock(mutex_);
    throwIfFailing("enumerate", true);
    if (rasListing_) {
      names = *rasListing_;
    } else {
      for (const auto& r : ras_) names.push_back(*r.connection);
    }
  }
  record("enumerate");
  return names;
}

void InMemoryWindows::notifySettingsChanged() {
  {
    std::lock_guard lock(mutex_);
    throwIfFailing("notify", true);
    // Counted before the hook runs, so a hook on "notify" already sees the new count.
    ++notifications_;
  }
  record("notify");
}

// ---- reg.exe ----

SystemCommandRunner InMemoryWindows::regExe() {
  // The lambda is not a coroutine itself; it passes this and the moved command to the member
  // coroutine, so no captured state has to outlive the call. The InMemoryWindows object must
  // outlive the runner.
  return [this](SystemCommand command) { return runRegCommand(std::move(command)); };
}

QCoro::Task<SystemCommandResult> InMemoryWindows::runRegCommand(SystemCommand command) {
  {
    const std::vector<std::string> args = command.arguments;
    const std::string label = command.label;
    std::string out;
    bool failed = false;
    {
      std::lock_guard lock(mutex_);
      std::vector<std::string> line{command.executable};
      line.insert(line.end(), args.begin(), args.end());
      // Stored before any check, so regCommands() shows refused commands too.
      regCommands_.push_back(line);
      // The size test must come before args[1] is read. Only the HKCU Internet Settings path is
      // accepted, without regard to case.
      failed = failing_.count("reg") > 0 || command.executable != "reg" || args.size() < 2 ||
               lower(args[1]) != lower(kRegExeInternetSettingsKey);
      auto option = [&](const std::string& flag) -> std::optional<std::string> {
        // Starts after the verb and the key, and stops one short of the end so that a flag in last
        // place counts as having no value.
        for (std::size_t i = 2; i + 1 < args.size(); ++i)
          if (args[i] == flag) return args[i + 1];
        return std::nullopt;
      };
      Values* key = keyOf(kInternetSettingsKey);
      if (!failed && args[0] == "query") {
        if (!key) {
          failed = true;
        } else {
          // Four spaces separate the columns, which parseRegQueryValue needs, as it splits at two
          // or more blanks. The closing line names the subkey, so a reader has to skip lines that
          // are not values.
          out = "\r\nHKEY_CURRENT_USER\\" + std::string(kInternetSettingsKey) + "\r\n";
          for (const auto& [_, v] : *key)
            out += "    " + v.name + "    " + regTypeName(v.value.type) + "    " + regData(v.value) + "\r\n";
          out += "\r\nHKEY_CURRENT_USER\\" + std::string(kInternetSettingsConnectionsKey) + "\r\n";
        }
      } else if (!failed && args[0] == "add") {
        const auto name = option("/v");
        const auto type = option("/t");
        // A missing /d counts as empty text: fine for a string type, but a REG_DWORD then fails
        // because stoul throws on it.
        const auto data = option("/d").value_or("");
        if (!key || !name || !type) {
          failed = true;
        } else if (*type == "REG_DWORD") {
          // Base 0 lets the prefix choose, so "0x10" stores 16 and "10" stores 10.
          try {
            (*key)[lower(*name)] = {*name, {kRegDword, dwordBytes(static_cast<std::uint32_t>(std::stoul(data, nullptr, 0)))}};
          } catch (const std::exception&) {
            failed = true;
          }
        } else if (*type == "REG_SZ" || *type == "REG_EXPAND_SZ") {
          (*key)[lower(*name)] = {*name, {*type == "REG_SZ" ? kRegSz : kRegExpandSz, utf8ToUtf16LeWithNul(data)}};
        } else if (*type == "REG_BINARY" && data.size() % 2 == 0) {
          std::vector<std::uint8_t> bytes;
          // Two digits make one byte, so "0AFF" gives 0A and FF; the even-length test above keeps
          // the pairs whole.
          for (std::size_t i = 0; i < data.size(); i += 2) bytes.push_back(static_cast<std::uint8_t>(std::stoul(data.substr(i, 2), nullptr, 16)));
          (*key)[lower(*name)] = {*name, {kRegBinary, bytes}};
        } else {
          failed = true;
        }
      } else if (!failed && args[0] == "delete") {
        const auto name = option("/v");
        // As with a missing key or /v, a value that does not exist makes the command fail.
        failed = !key || !name || key->erase(lower(*name)) == 0;
      } else {
        failed = true;
      }
    }
    // Logged for failed commands as well, unlike the registry and WinInet calls, and only once the
    // lock is released, because record locks again.
    record("reg " + (args.empty() ? std::string() : args[0]));
    if (failed)
      throw SystemCommandFailure("reg", args, label + ", exit=1, stderr=ERROR: The operation failed.", 1, "",
                                 "ERROR: The operation failed.");
    co_return SystemCommandResult{0, out, ""};
  }
}

}  // namespace kq::test
