/*
 * Reads, writes and announces per-connection proxy settings and lists RAS entries, as sequences of
 * calls on the WinInetApi that api() returns. Names and texts become UTF-16 before a call and are
 * converted back after it. The operations keep no state between them and report refused calls as
 * WindowsWinInetException. A write does not announce itself: notifySettingsChanged is a separate
 * step for the caller to run afterwards.
 */
#include "client/system_route/win32/win_inet_calls.h"

#include <algorithm>
#include <array>
#include <set>

#include "client/foundation/errors/route_exceptions.h"
#include "client/system_route/win32/utf16_text.h"
#include "client/system_route/windows/registry_value_state.h"

namespace kq::win32 {
namespace {

constexpr std::uint32_t kRasEntryBytes = sizeof(RasEntryName);
// Counts the calls with a buffer only; with the sizing call before them, one listing makes at most
// four.
constexpr int kRasSizedAttempts = 3;

// The strings a per-connection read got back (options 1 to 3), freed when the read ends however
// it ends.
class ReturnedStrings {
 public:
  ReturnedStrings(WinInetApi& api, std::array<PerConnOption, 4>& options) : api_(api), options_(options) {}
  ~ReturnedStrings() {
    // Starts at 1 because option 0 holds the flags in the same union: read as a pointer, flags of
    // 3 would be freed as an address.
    for (std::size_t i = 1; i < options_.size(); ++i) {
      if (options_[i].value.text != nullptr) api_.freeString(options_[i].value.text);
      options_[i].value.text = nullptr;
    }
  }
  ReturnedStrings(const ReturnedStrings&) = delete;
  ReturnedStrings& operator=(const ReturnedStrings&) = delete;

 private:
  WinInetApi& api_;
  std::array<PerConnOption, 4>& options_;
};

// Copies nothing: the list points into the caller's name and option array, and both must outlive
// the call that receives it.
PerConnOptionList optionList(std::u16string* connection, PerConnOption* options, std::uint32_t count) {
  PerConnOptionList list{};
  list.size = sizeof(PerConnOptionList);
  list.connection = connection ? connection->data() : nullptr;
  list.optionCount = count;
  list.optionError = 0;
  list.options = options;
  return list;
}

PerConnOption numberOption(std::uint32_t option, std::uint32_t number) {
  PerConnOption o{};
  o.option = option;
  o.value.number = number;
  return o;
}

// The option borrows the buffer of `text`, so the string must stay alive and unchanged until the
// call has returned.
PerConnOption textOption(std::uint32_t option, std::u16string& text) {
  PerConnOption o{};
  o.option = option;
  o.value.text = text.data();  // never null: an empty text is an empty string
  return o;
}

[[noreturn]] void rasFailed(std::uint32_t result) {
  throw WindowsWinInetException("RAS enumeration failed: " + std::to_string(result));
}

}  // namespace

WinInetProxyRecord WinInetOverApi::readPerConnectionOptions(const std::optional<std::string>& connection) {
  WinInetApi& calls = api();
  std::optional<std::u16string> name;
  if (connection) name = toUtf16(*connection);
  // Older systems lack the UI flags option; the plain flags are asked for then.
  for (const std::uint32_t flagsOption : {kPerConnFlagsUi, kPerConnFlags}) {
    // The braces null every `text`, so after a refused query that filled in nothing there is
    // nothing to free.
    std::array<PerConnOption, 4> options{};
    options[0].option = flagsOption;
    options[1].option = kPerConnProxyServer;
    options[2].option = kPerConnProxyBypass;
    options[3].option = kPerConnAutoconfigUrl;
    PerConnOptionList list = optionList(name ? &*name : nullptr, options.data(), 4);
    std::uint32_t size = sizeof(PerConnOptionList);
    const bool ok = calls.queryOption(kInternetOptionPerConnectionOption, &list, &size);
    // Taken at once, because freeing the strings may change the thread's last error.
    const std::uint32_t error = ok ? 0 : calls.lastError();
    // Declared after `options`, so it is destroyed first, while the array still exists. It also
    // covers a conversion below that throws.
    const ReturnedStrings returned(calls, options);
    if (!ok) {
      // Any failure of the first attempt leads to the second, whatever its code; only the second
      // attempt's code is reported.
      if (flagsOption == kPerConnFlagsUi) continue;
      throw WindowsWinInetException("WinInet proxy read failed: " + std::to_string(error));
    }
    WinInetProxyRecord record;
    record.connection = connection;
    record.flags = options[0].value.number;
    record.server = fromUtf16(options[1].value.text);
    record.bypass = fromUtf16(options[2].value.text);
    record.autoUrl = fromUtf16(options[3].value.text);
    return record;
  }
  throw WindowsWinInetException("WinInet proxy read failed: 0");  // not reached: the last attempt throws
}

void WinInetOverApi::writePerConnectionOptions(const WinInetProxyRecord& record) {
  WinInetApi& calls = api();
  std::optional<std::u16string> name;
  if (record.connection) name = toUtf16(*record.connection);
  std::u16string server = toUtf16(record.server);
  std::u16string bypass = toUtf16(record.bypass);
  std::u16string autoUrl = toUtf16(record.autoUrl);
  // Both flags options get the same number, since a read may take its flags from either.
  std::array<PerConnOption, 5> options{numberOption(kPerConnFlags, record.flags),
                                       numberOption(kPerConnFlagsUi, record.flags),
                                       textOption(kPerConnProxyServer, server), textOption(kPerConnProxyBypass, bypass),
                                       textOption(kPerConnAutoconfigUrl, autoUrl)};
  PerConnOptionList list = optionList(name ? &*name : nullptr, options.data(), 5);
  if (!calls.setOption(kInternetOptionPerConnectionOption, &list, sizeof(PerConnOptionList)))
    throw WindowsWinInetException("InternetSetOptionW(INTERNET_OPTION_PER_CONNECTION_OPTION) returned FALSE");
}

std::vector<std::string> WinInetOverApi::enumerateRasEntries() {
  WinInetApi& calls = api();
  std::uint32_t bytes = 0;
  std::uint32_t count = 0;
  std::uint32_t result = calls.rasEnumEntries(nullptr, &bytes, &count);
  std::vector<RasEntryName> entries;
  bool listed = false;
  // Entries added between the sizing call and the sized one make the buffer too small again.
  for (int attempt = 0; attempt < kRasSizedAttempts && !listed; ++attempt) {
    // The checks at the top judge the call before them, first the sizing call and then the last
    // sized one. A sized call that fails with 5 on the first attempt is therefore thrown at the
    // start of the second.
    if (result == 0 && count == 0) return {};
    if (result != kErrorBufferTooSmall) rasFailed(result);
    // Zero bytes would give an empty vector and make `entries[0]` invalid. The upper limit bounds
    // the allocation and keeps the rounding below from overflowing.
    if (bytes == 0 || bytes > kRasListingByteLimit) rasFailed(kErrorBufferTooSmall);
    // Rounds up to whole entries: with 1048 bytes per entry, 1049 gives (1049 + 1047) / 1048 = 2.
    const std::uint32_t n = (bytes + kRasEntryBytes - 1) / kRasEntryBytes;
    entries.assign(n, RasEntryName{});
    // RAS reads the structure size from the first entry only, and `assign` has just cleared it
    // along with any names left by an earlier attempt.
    entries[0].size = kRasEntryBytes;
    bytes = n * kRasEntryBytes;
    result = calls.rasEnumEntries(entries.data(), &bytes, &count);
    listed = result == 0;
  }
  if (!listed) throw WindowsWinInetException("RAS entries changed repeatedly during read");
  // The loop below indexes by `count`, so a count above the buffer's entries would read past its
  // end.
  if (count > entries.size()) throw WindowsWinInetException("Invalid RAS count");

  std::vector<std::string> names;
  std::set<std::string> seen;
  for (std::uint32_t i = 0; i < count; ++i) {
    const char16_t* entry = entries[i].entryName;
    // The length is capped at the field's 257 units because a name may fill it without a
    // terminating 0.
    std::string name = fromUtf16(entry, boundedUtf16Length(entry, kRasMaxEntryName + 1));
    if (name.empty() || !seen.insert(name).second) continue;
    names.push_back(std::move(name));
  }
  return names;
}

void WinInetOverApi::notifySettingsChanged() {
  WinInetApi& calls = api();
  // What the option calls return does not matter: the settings are written either way.
  calls.setOption(kInternetOptionSettingsChanged, nullptr, 0);
  calls.setOption(kInternetOptionRefresh, nullptr, 0);
  broadcastSettingChange(calls);
  // Reached only when the broadcast returns: an exception from the window enumeration skips this
  // second pair.
  calls.setOption(kInternetOptionSettingsChanged, nullptr, 0);
  calls.setOption(kInternetOptionRefresh, nullptr, 0);
}

void broadcastSettingChange(WinInetApi& calls) {
  const std::vector<void*> windows = calls.topLevelWindows();
  const std::int64_t start = calls.steadyMilliseconds();
  const std::u16string key = toUtf16(kInternetSettingsKey);
  for (void* window : windows) {
    const std::int64_t remaining = kBroadcastBudgetMs - (calls.steadyMilliseconds() - start);
    // Must come before the cast below: a remainder of -5 would turn into a timeout of more than
    // four billion milliseconds.
    if (remaining <= 0) break;
    // With 970 ms spent, 30 remain and the window gets 30 ms instead of 50.
    calls.sendSettingChange(window, key.c_str(),
                            static_cast<std::uint32_t>(std::min(remaining, kBroadcastWindowTimeoutMs)));
  }
}

}  // namespace kq::win32
