// The WinInet seam's call sequences over scripted wininet, rasapi32 and user32 calls: what the
// per-connection read and write put into the option list, the flags fallback, that every string
// WinInet hands back is freed, the RAS listing's sized retries, and the time-boxed broadcast.
#include "client/system_route/win32/win_inet_calls.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "client/foundation/errors/route_exceptions.h"
#include "client/system_route/win32/utf16_text.h"
#include "client/system_route/windows/registry_value_state.h"

namespace kq::win32 {
namespace {

// One set-option call as WinInet saw it, deep-copied.
struct SetCall {
  std::uint32_t option = 0;
  std::uint32_t length = 0;
  std::uint32_t listSize = 0;
  std::optional<std::string> connection;
  // Starts at a value other than 0, so that the test for 0 passes only if the field was really
  // copied from a list.
  std::uint32_t optionError = 99;
  std::vector<std::uint32_t> optionNumbers;
  std::vector<std::uint32_t> numbers;      // of options 1 and 10
  std::vector<std::string> texts;          // of the string options, in order
  bool nullText = false;                   // a string option passed as a null pointer
};

// One scripted answer of rasEnumEntries. The numbers are returned as they stand, even when they
// contradict the names, which lets a case script a count larger than its buffer.
struct RasStep {
  std::uint32_t result;
  std::uint32_t bytes;
  std::uint32_t count;
  std::vector<std::u16string> names;  // written into the buffer on a sized call
};

// Plays all the native calls at once: it answers from the scripted fields, records what it was
// given and runs its own clock, which moves only by the scripted costs.
class FakeWinInet : public WinInetApi {
 public:
  // ---- per-connection settings by connection ("" for the LAN); a text that is absent comes
  // back as a null pointer ----
  struct Settings {
    std::uint32_t flags = 1;
    std::optional<std::string> server, bypass, autoUrl;
  };
  std::map<std::string, Settings> settings;
  // Refuses just the queries whose first option is the UI flags, so the fallback query that
  // follows can succeed.
  bool rejectFlagsUi = false;
  std::optional<std::uint32_t> readError;  // every read fails with this last error
  bool failWrite = false;

  std::vector<std::vector<std::uint32_t>> queriedOptions;
  std::vector<std::optional<std::string>> queriedConnections;
  std::vector<std::uint32_t> queriedSizes;
  std::vector<SetCall> sets;
  // queryOption adds each string it allocates and freeString takes it out, so whatever is left
  // after a read was not freed.
  std::set<char16_t*> outstanding;  // strings handed out and not yet freed
  int frees = 0;

  // ---- RAS ----
  std::vector<RasStep> rasSteps;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> rasCalls;  // (byte count given, first dwSize) of sized calls
  int rasCallCount = 0;

  // ---- windows and time ----
  std::vector<std::int64_t> windowCosts;  // ms each send takes
  std::int64_t enumerationCost = 0;
  bool failEnumeration = false;
  // Already larger than the whole broadcast budget, so code that used the clock value itself
  // instead of the difference from its start would send nothing.
  std::int64_t now = 5000;
  std::vector<std::pair<void*, std::uint32_t>> sends;
  std::vector<std::string> keys;
  // Queries, option calls, enumerations and sends in the order they came. RAS calls are not noted
  // here.
  std::vector<std::string> order;

  bool queryOption(std::uint32_t option, void* buffer, std::uint32_t* size) override {
    EXPECT_EQ(option, kInternetOptionPerConnectionOption);
    auto* list = static_cast<PerConnOptionList*>(buffer);
    queriedSizes.push_back(*size);
    // 32 is the size of the list with 64-bit pointers; a 32-bit build would need another number.
    EXPECT_EQ(list->size, 32u);
    EXPECT_EQ(list->optionError, 0u);
    std::vector<std::uint32_t> numbers;
    for (std::uint32_t i = 0; i < list->optionCount; ++i) numbers.push_back(list->options[i].option);
    // Recorded before the refusal below, so the failed attempts show up in the log as well.
    queriedOptions.push_back(numbers);
    queriedConnections.push_back(list->connection ? std::optional(fromUtf16(list->connection)) : std::nullopt);
    order.push_back("query");
    // Returns before any option is filled, so the caller's text pointers stay null and nothing is
    // outstanding.
    if (readError || (rejectFlagsUi && numbers[0] == kPerConnFlagsUi)) return false;
    // A connection that no test has set up gets the default settings, flags 1 and no texts, since
    // operator[] creates the entry.
    const Settings s = settings[list->connection ? fromUtf16(list->connection) : ""];
    list->options[0].value.number = s.flags;
    list->options[1].value.text = handOut(s.server);
    list->options[2].value.text = handOut(s.bypass);
    list->options[3].value.text = handOut(s.autoUrl);
    return true;
  }
  bool setOption(std::uint32_t option, void* buffer, std::uint32_t length) override {
    order.push_back("set " + std::to_string(option));
    SetCall call;
    call.option = option;
    call.length = length;
    // The two change notices pass no buffer; their record keeps its defaults, with an empty list
    // and `optionError` at 99.
    if (auto* list = static_cast<PerConnOptionList*>(buffer)) {
      call.listSize = list->size;
      call.optionError = list->optionError;
      if (list->connection) call.connection = fromUtf16(list->connection);
      for (std::uint32_t i = 0; i < list->optionCount; ++i) {
        const PerConnOption& o = list->options[i];
        call.optionNumbers.push_back(o.option);
        // The union does not say which member is in use, so the option number decides.
        if (o.option == kPerConnFlags || o.option == kPerConnFlagsUi) {
          call.numbers.push_back(o.value.number);
        } else {
          call.nullText = call.nullText || o.value.text == nullptr;
          // The text has to be copied now: the pointer leads into strings local to the write,
          // which are gone when the test looks at the record.
          call.texts.push_back(fromUtf16(o.value.text));
        }
      }
    }
    sets.push_back(call);
    // The call is recorded even when it fails, and `failWrite` leaves the change notices alone.
    return !(failWrite && option == kInternetOptionPerConnectionOption);
  }
  // 87 is what a query refused by `rejectFlagsUi` alone reports; the read then falls back and
  // never shows it.
  std::uint32_t lastError() override { return readError.value_or(87); }
  void freeString(char16_t* text) override {
    // `erase` returns 0 for a pointer that was never handed out or was already freed, so both
    // mistakes fail here.
    EXPECT_EQ(outstanding.erase(text), 1u) << "freed a string WinInet did not hand out";
    delete[] text;
    ++frees;
  }
  std::uint32_t rasEnumEntries(RasEntryName* buffer, std::uint32_t* bytes, std::uint32_t* count) override {
    // `at` throws when the script has run out, so one call too many fails the test instead of
    // getting an invented answer.
    const RasStep step = rasSteps.at(static_cast<std::size_t>(rasCallCount++));
    if (buffer) {
      // Noted before `*bytes` is overwritten below: these are the capacity and structure size the
      // caller sent.
      rasCalls.emplace_back(*bytes, buffer[0].size);
      const std::size_t capacity = *bytes / sizeof(RasEntryName);
      for (std::size_t i = 0; i < step.names.size() && i < capacity; ++i) {
        const std::u16string& name = step.names[i];
        // No terminating 0 is written, so shorter names end correctly only because the caller
        // cleared the buffer. Each unit takes two bytes, hence the factor.
        std::memcpy(buffer[i].entryName, name.data(), std::min<std::size_t>(name.size(), kRasMaxEntryName + 1) * 2);
      }
    }
    *bytes = step.bytes;
    *count = step.count;
    return step.result;
  }
  std::vector<void*> topLevelWindows() override {
    order.push_back("enumerate");
    // The clock moves before the handles are returned, so a broadcast that takes its start time
    // afterwards does not count this cost.
    now += enumerationCost;
    if (failEnumeration) throw WindowsWinInetException("EnumWindows failed: 5");
    std::vector<void*> handles;
    // The handles are only markers, 0x1000 plus the window's index; nothing reads memory through
    // them, and the test uses them to check the order of the sends.
    for (std::size_t i = 0; i < windowCosts.size(); ++i) handles.push_back(reinterpret_cast<void*>(0x1000 + i));
    return handles;
  }
  void sendSettingChange(void* window, const char16_t* key, std::uint32_t timeoutMs) override {
    order.push_back("send");
    sends.emplace_back(window, timeoutMs);
    keys.push_back(fromUtf16(key));
    // `sends` already holds this send, so its last index picks the cost. The full cost is added
    // even when it exceeds the timeout given.
    now += windowCosts.at(sends.size() - 1);
  }
  std::int64_t steadyMilliseconds() override { return now; }

 private:
  // Keeps absent and empty apart: an absent text is a null pointer, while an empty one is a real
  // allocation of a single 0 unit that must be freed too.
  char16_t* handOut(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    const std::u16string units = toUtf16(*text);
    auto* copy = new char16_t[units.size() + 1];
    std::copy(units.begin(), units.end(), copy);
    copy[units.size()] = u'\0';
    outstanding.insert(copy);
    return copy;
  }
};

// Runs the real sequences of WinInetOverApi over the fake, with the same object for every thread
// and no binding step.
class ScriptedWinInet : public WinInetOverApi {
 public:
  FakeWinInet fake;
  ~ScriptedWinInet() override {
    // Strings a failed test left behind are released here, so the failure shows as an expectation
    // and not as a leak as well.
    for (char16_t* text : fake.outstanding) delete[] text;
  }

 protected:
  WinInetApi& api() override { return fake; }
};

// Returns the message of the expected exception type; other types pass through and fail the test.
// The text for no failure matches none of the expected messages, so a missing throw is noticed.
std::string inetFailureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const WindowsWinInetException& e) {
    return e.message();
  }
  return "(no failure)";
}

// The order counts, since whole vectors are compared: the read takes the flags from the first slot
// and the three texts from the slots after it.
const std::vector<std::uint32_t> kUiRead{kPerConnFlagsUi, kPerConnProxyServer, kPerConnProxyBypass, kPerConnAutoconfigUrl};
const std::vector<std::uint32_t> kPlainRead{kPerConnFlags, kPerConnProxyServer, kPerConnProxyBypass, kPerConnAutoconfigUrl};

// Each case runs one read on a fresh fake and checks the result, the options asked for in each
// attempt, and that no string is left unfreed, also after a failure.
TEST(Win32WinInetCalls, ReadAsksForTheFourOptionsFallsBackToPlainFlagsAndFreesWhatItGets) {
  struct Case {
    const char* name;
    std::optional<std::string> connection;
    FakeWinInet::Settings settings;
    bool rejectFlagsUi = false;
    std::optional<std::uint32_t> readError;
    std::optional<WinInetProxyRecord> expected;
    std::string failure;
    std::vector<std::vector<std::uint32_t>> asked;
  };
  // An absent text and an empty one must both come back as an empty string. When both reads are
  // refused, the scripted code 1168 has to appear in the message after two attempts.
  const std::vector<Case> cases = {
      {"the LAN", std::nullopt, {3, "127.0.0.1:21081", "<local>", "http://pac/p.pac"}, false, std::nullopt,
       WinInetProxyRecord{std::nullopt, 3, "127.0.0.1:21081", "<local>", "http://pac/p.pac"}, "", {kUiRead}},
      {"a RAS entry with a non-ASCII name and no texts set", "VPN Büro 代理", {9, std::nullopt, std::nullopt, std::nullopt},
       false, std::nullopt, WinInetProxyRecord{"VPN Büro 代理", 9, "", "", ""}, "", {kUiRead}},
      {"no UI flags option", std::nullopt, {1, "", "a;b", std::nullopt}, true, std::nullopt,
       WinInetProxyRecord{std::nullopt, 1, "", "a;b", ""}, "", {kUiRead, kPlainRead}},
      {"both reads refused", "Dial-up", {}, false, 1168u, std::nullopt, "WinInet proxy read failed: 1168",
       {kUiRead, kPlainRead}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedWinInet wininet;
    // The LAN is stored under the empty name, the same key the fake looks up when the list has no
    // connection.
    wininet.fake.settings[c.connection.value_or("")] = c.settings;
    wininet.fake.rejectFlagsUi = c.rejectFlagsUi;
    wininet.fake.readError = c.readError;
    if (c.expected) {
      EXPECT_EQ(wininet.readPerConnectionOptions(c.connection), *c.expected);
    } else {
      EXPECT_EQ(inetFailureOf([&] { wininet.readPerConnectionOptions(c.connection); }), c.failure);
    }
    EXPECT_EQ(wininet.fake.queriedOptions, c.asked);
    // The fallback attempt must name the same connection and pass the full size again, not what
    // the first attempt left behind.
    for (std::size_t i = 0; i < c.asked.size(); ++i) {
      EXPECT_EQ(wininet.fake.queriedConnections[i], c.connection);
      EXPECT_EQ(wininet.fake.queriedSizes[i], 32u);
    }
    EXPECT_TRUE(wininet.fake.outstanding.empty()) << wininet.fake.outstanding.size() << " strings not freed";
  }
}

// Writes once for a named connection and once for the LAN, with different texts left empty, to
// show that an empty text still goes out as a pointer to an empty string.
TEST(Win32WinInetCalls, WriteSetsBothFlagsAndThreeTextsNeverNull) {
  ScriptedWinInet wininet;
  wininet.writePerConnectionOptions(WinInetProxyRecord{"Office VPN", 3, "127.0.0.1:21081", "", ""});
  wininet.writePerConnectionOptions(WinInetProxyRecord{std::nullopt, 13, "", "<local>;intranet", "http://pac/ü"});
  ASSERT_EQ(wininet.fake.sets.size(), 2u);
  const std::vector<std::uint32_t> written{kPerConnFlags, kPerConnFlagsUi, kPerConnProxyServer, kPerConnProxyBypass,
                                           kPerConnAutoconfigUrl};
  for (const SetCall& call : wininet.fake.sets) {
    EXPECT_EQ(call.option, kInternetOptionPerConnectionOption);
    EXPECT_EQ(call.length, 32u);
    EXPECT_EQ(call.listSize, 32u);
    EXPECT_EQ(call.optionError, 0u);
    EXPECT_EQ(call.optionNumbers, written);
    EXPECT_FALSE(call.nullText);
  }
  EXPECT_EQ(wininet.fake.sets[0].connection, "Office VPN");
  // The record carries one flags value, and the same number must arrive under both flags options.
  EXPECT_EQ(wininet.fake.sets[0].numbers, (std::vector<std::uint32_t>{3, 3}));
  EXPECT_EQ(wininet.fake.sets[0].texts, (std::vector<std::string>{"127.0.0.1:21081", "", ""}));
  EXPECT_EQ(wininet.fake.sets[1].connection, std::nullopt);
  EXPECT_EQ(wininet.fake.sets[1].numbers, (std::vector<std::uint32_t>{13, 13}));
  EXPECT_EQ(wininet.fake.sets[1].texts, (std::vector<std::string>{"", "<local>;intranet", "http://pac/ü"}));

  // Set only after the checks above, so the two earlier writes succeed and the third one, with a
  // default record, must throw.
  wininet.fake.failWrite = true;
  EXPECT_EQ(inetFailureOf([&] { wininet.writePerConnectionOptions(WinInetProxyRecord{}); }),
            "InternetSetOptionW(INTERNET_OPTION_PER_CONNECTION_OPTION) returned FALSE");
}

TEST(Win32WinInetCalls, RasListingSizesRetriesAndKeepsEachNameOnce) {
  const std::uint32_t entry = sizeof(RasEntryName);
  // 257 units, one more than the longest name RAS allows, so reading up to a terminating 0 would
  // run on into the fields behind it.
  const std::u16string longest(kRasMaxEntryName + 1, u'x');  // fills the field with no 0 unit
  struct Case {
    const char* name;
    std::vector<RasStep> steps;
    std::vector<std::string> names;
    std::string failure;  // empty: the listing succeeds
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sized;
  };
  // The first step of each case answers the sizing call and the later ones the sized calls. In the
  // case that keeps changing, the buffer grows from one entry to two and then three, and the third
  // refusal ends the listing. Rounding up is tested with one byte more than an entry, which must
  // give a buffer of two.
  const std::vector<Case> cases = {
      {"no entries", {{0, 0, 0, {}}}, {}, "", {}},
      {"two entries", {{603, 2 * entry, 2, {}}, {0, 2 * entry, 2, {u"VPN", u"Büro"}}}, {"VPN", "Büro"}, "",
       {{2 * entry, entry}}},
      {"a byte count between entry sizes is rounded up", {{603, entry + 1, 2, {}}, {0, 2 * entry, 2, {u"A", u"B"}}},
       {"A", "B"}, "", {{2 * entry, entry}}},
      {"repeated and empty names are dropped", {{603, 4 * entry, 4, {}}, {0, 4 * entry, 4, {u"A", u"", u"A", u"B"}}},
       {"A", "B"}, "", {{4 * entry, entry}}},
      {"a name that fills its field", {{603, entry, 1, {}}, {0, entry, 1, {longest}}},
       {std::string(kRasMaxEntryName + 1, 'x')}, "", {{entry, entry}}},
      {"an entry added while listing", {{603, entry, 1, {}}, {603, 2 * entry, 2, {}}, {0, 2 * entry, 2, {u"A", u"B"}}},
       {"A", "B"}, "", {{entry, entry}, {2 * entry, entry}}},
      {"entries changing on every sized call",
       {{603, entry, 1, {}}, {603, 2 * entry, 2, {}}, {603, 3 * entry, 3, {}}, {603, 4 * entry, 4, {}}}, {},
       "RAS entries changed repeatedly during read", {{entry, entry}, {2 * entry, entry}, {3 * entry, entry}}},
      {"a sizing failure", {{632, 0, 0, {}}}, {}, "RAS enumeration failed: 632", {}},
      {"a sized call failure", {{603, entry, 1, {}}, {5, entry, 1, {}}}, {}, "RAS enumeration failed: 5",
       {{entry, entry}}},
      {"no byte count", {{603, 0, 1, {}}}, {}, "RAS enumeration failed: 603", {}},
      {"more than 4 MiB", {{603, kRasListingByteLimit + 1, 1, {}}}, {}, "RAS enumeration failed: 603", {}},
      {"more entries than the buffer holds", {{603, entry, 1, {}}, {0, entry, 2, {u"A"}}}, {}, "Invalid RAS count",
       {{entry, entry}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedWinInet wininet;
    wininet.fake.rasSteps = c.steps;
    if (c.failure.empty()) {
      EXPECT_EQ(wininet.enumerateRasEntries(), c.names);
    } else {
      EXPECT_EQ(inetFailureOf([&] { wininet.enumerateRasEntries(); }), c.failure);
    }
    // Each pair shows the bytes offered, always whole entries, and the structure size in the first
    // entry. Cases that fail on the sizing answer must make no sized call.
    EXPECT_EQ(wininet.fake.rasCalls, c.sized);
    // The added one is the sizing call, which `rasCalls` does not record.
    EXPECT_EQ(wininet.fake.rasCallCount, static_cast<int>(c.sized.size()) + 1);
  }
}

// Checks the timeout given to each window and the order of the whole notice, using the fake clock
// so that no real time passes.
TEST(Win32WinInetCalls, NoticeReloadsAroundABroadcastBoundedInAllAndPerWindow) {
  struct Case {
    const char* name;
    std::int64_t enumerationCost;
    std::vector<std::int64_t> windowCosts;
    std::vector<std::uint32_t> timeouts;
  };
  // Costs of 400, 400 and 200 leave 1000, 600 and 200 ms before the first three sends, so each
  // gets the full 50; then nothing remains and the fourth window is skipped. After a cost of 970
  // the next window gets the last 30.
  const std::vector<Case> cases = {
      {"no windows", 0, {}, {}},
      {"quick windows", 0, {1, 1, 1}, {50, 50, 50}},
      {"the enumeration's own time is not counted", 5000, {10, 10}, {50, 50}},
      {"the last 30 ms", 0, {970, 5}, {50, 30}},
      {"the budget runs out", 0, {400, 400, 200, 1}, {50, 50, 50}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedWinInet wininet;
    wininet.fake.enumerationCost = c.enumerationCost;
    wininet.fake.windowCosts = c.windowCosts;
    wininet.notifySettingsChanged();
    std::vector<std::uint32_t> timeouts;
    for (const auto& send : wininet.fake.sends) timeouts.push_back(send.second);
    EXPECT_EQ(timeouts, c.timeouts);
    for (std::size_t i = 0; i < wininet.fake.sends.size(); ++i)
      EXPECT_EQ(wininet.fake.sends[i].first, reinterpret_cast<void*>(0x1000 + i));
    for (const std::string& key : wininet.fake.keys) EXPECT_EQ(key, kInternetSettingsKey);
    // 39 announces the change and 37 asks for a refresh; the pair must come both before the
    // enumeration and after the last send, even with no windows at all.
    std::vector<std::string> expected{"set 39", "set 37", "enumerate"};
    expected.insert(expected.end(), c.timeouts.size(), "send");
    expected.insert(expected.end(), {"set 39", "set 37"});
    EXPECT_EQ(wininet.fake.order, expected);
    for (const SetCall& call : wininet.fake.sets) EXPECT_EQ(call.length, 0u);
  }

  // A failed enumeration must reach the caller, and the order then ends at "enumerate": no sends
  // and no second pair.
  ScriptedWinInet failing;
  failing.fake.failEnumeration = true;
  EXPECT_EQ(inetFailureOf([&] { failing.notifySettingsChanged(); }), "EnumWindows failed: 5");
  EXPECT_EQ(failing.fake.order, (std::vector<std::string>{"set 39", "set 37", "enumerate"}));
}

}  // namespace
}  // namespace kq::win32
