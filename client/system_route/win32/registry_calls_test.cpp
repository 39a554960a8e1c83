// The registry seam's call sequence over scripted advapi32 calls: what each result turns into,
// the rights each step asks for, and that an opened key is always closed.
#include "client/system_route/win32/registry_calls.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/errors/route_exceptions.h"
#include "client/system_route/win32/utf16_text.h"

namespace kq::win32 {
namespace {

// A key other than Internet Settings, to show that the subkey argument is passed through.
constexpr std::string_view kScratch = "Software\\Kq\\Scratch";

// An in-memory HKCU with the calls' result codes: a missing key or value is 2, a fetch into a
// buffer that is too small is 234 with the needed size, as advapi32 does.
class FakeAdvapi32 : public RegistryApi {
 public:
  // Holds the key's name rather than a pointer into the map, so each call looks up the current
  // contents and sees changes made in between.
  struct Handle {
    std::string subkey;
  };

  // Subkey, then value name. A subkey with an empty inner map is a key that exists without values,
  // which differs from a missing key.
  std::map<std::string, std::map<std::string, RawRegistryValue>> keys;
  // Result codes forced per step: "open", "probe", "fetch", "set", "delete".
  std::map<std::string, std::int32_t> forced;
  std::optional<std::int32_t> probeResult;  // the probe's result once it has filled in type and size
  // Runs once the probe has reported its size, letting a test change the value before the fetch as
  // another process could.
  std::function<void()> afterProbe;
  // Each call is logged in order, so tests can compare the whole sequence.
  std::vector<std::string> calls;
  // Opens minus closes; anything but 0 after an operation means a leaked or doubly closed key.
  int openKeys = 0;

  std::int32_t openKey(std::uint32_t root, const char16_t* subkey, std::uint32_t access, void** key) override {
    const std::string name = fromUtf16(subkey);
    // Logged before any early return, so a refused open still shows in the sequence.
    calls.push_back("open " + name + " access=" + std::to_string(access) + " root=" + std::to_string(root));
    // A forced failure creates no Handle, so the code under test must not close one.
    if (forced.count("open")) return forced["open"];
    if (root != kHkeyCurrentUser || !keys.count(name)) return kErrorFileNotFound;
    *key = new Handle{name};
    ++openKeys;
    return kErrorSuccess;
  }
  std::int32_t queryValue(void* key, const char16_t* name, std::uint32_t* type, std::uint8_t* data,
                          std::uint32_t* size) override {
    // The same function serves both steps, and a null buffer marks the probe, as in
    // RegQueryValueExW.
    const std::string step = data ? "fetch" : "probe";
    calls.push_back(step + " " + fromUtf16(name));
    if (forced.count(step)) return forced[step];
    auto& values = keys[static_cast<Handle*>(key)->subkey];
    const auto found = values.find(fromUtf16(name));
    if (found == values.end()) return kErrorFileNotFound;
    *type = found->second.type;
    // Taken before afterProbe runs, so the probe reports the old size even if the value is then
    // replaced.
    const auto needed = static_cast<std::uint32_t>(found->second.data.size());
    if (!data) {
      *size = needed;
      if (afterProbe) afterProbe();
      return probeResult.value_or(kErrorSuccess);
    }
    // On entry the size is the buffer's capacity; on return it is the size needed.
    if (*size < needed) {
      *size = needed;
      return kErrorMoreData;
    }
    std::copy(found->second.data.begin(), found->second.data.end(), data);
    *size = needed;
    return kErrorSuccess;
  }
  std::int32_t setValue(void* key, const char16_t* name, std::uint32_t type, const std::uint8_t* data,
                        std::uint32_t size) override {
    // The suffix makes a null buffer visible in the log, where it would otherwise look like any
    // other write.
    calls.push_back("set " + fromUtf16(name) + (data ? "" : " null"));
    if (forced.count("set")) return forced["set"];
    keys[static_cast<Handle*>(key)->subkey][fromUtf16(name)] =
        RawRegistryValue{type, data ? std::vector<std::uint8_t>(data, data + size) : std::vector<std::uint8_t>{}};
    return kErrorSuccess;
  }
  std::int32_t deleteValue(void* key, const char16_t* name) override {
    calls.push_back("delete " + fromUtf16(name));
    if (forced.count("delete")) return forced["delete"];
    // erase returns the number of entries removed, so 0 becomes "not found".
    return keys[static_cast<Handle*>(key)->subkey].erase(fromUtf16(name)) ? kErrorSuccess : kErrorFileNotFound;
  }
  std::int32_t closeKey(void* key) override {
    calls.push_back("close");
    // Frees what openKey allocated; the handle must not be used after this.
    delete static_cast<Handle*>(key);
    --openKeys;
    return kErrorSuccess;
  }
};

// Runs the real sequences of RegistryOverApi with the fake in place of the bound calls, and leaves
// the fake open for tests to arrange and inspect.
class ScriptedRegistry : public RegistryOverApi {
 public:
  FakeAdvapi32 fake;

 protected:
  RegistryApi& api() override { return fake; }
};

// Keeps the message and code after the exception is gone, so that they can be checked outside the
// catch.
struct Failure {
  std::string message;
  long code;
};

template <typename F>
std::optional<Failure> failureOf(F&& call) {
  // Other exception types pass through and fail the test; nullopt means the call returned
  // normally.
  try {
    call();
  } catch (const WindowsRegistryException& e) {
    return Failure{e.message(), e.code()};
  }
  return std::nullopt;
}

TEST(Win32RegistryCalls, ReadTurnsEachResultIntoAValueNoneOrTheNamedFailure) {
  // A row with a message expects a failure, and its value is then not looked at; a row without one
  // expects success, where an empty value means "absent".
  struct Case {
    const char* name;
    std::function<void(FakeAdvapi32&)> arrange;
    std::optional<RawRegistryValue> value;  // when it does not fail
    std::optional<std::string> message;
    long code = 0;
    std::vector<std::string> calls;
  };
  // access=1 is the query right alone, so a read that asked for more would fail the comparison.
  const std::string open = "open " + std::string(kScratch) + " access=1 root=" + std::to_string(kHkeyCurrentUser);
  const std::vector<Case> cases = {
      {"a value", [](FakeAdvapi32& f) { f.keys[std::string(kScratch)]["V"] = {kRegBinary, {1, 2, 3}}; },
       RawRegistryValue{kRegBinary, {1, 2, 3}}, std::nullopt, 0, {open, "probe V", "fetch V", "close"}},
      {"an empty value is read without a fetch", [](FakeAdvapi32& f) { f.keys[std::string(kScratch)]["V"] = {kRegSz, {}}; },
       RawRegistryValue{kRegSz, {}}, std::nullopt, 0, {open, "probe V", "close"}},
      {"a missing key", [](FakeAdvapi32&) {}, std::nullopt, std::nullopt, 0, {open}},
      {"a missing value", [](FakeAdvapi32& f) { f.keys[std::string(kScratch)]; }, std::nullopt, std::nullopt, 0,
       {open, "probe V", "close"}},
      {"the probe may report more data", [](FakeAdvapi32& f) {
         f.keys[std::string(kScratch)]["V"] = {kRegDword, {1, 0, 0, 0}};
         f.probeResult = kErrorMoreData;
       },
       RawRegistryValue{kRegDword, {1, 0, 0, 0}}, std::nullopt, 0, {open, "probe V", "fetch V", "close"}},
      {"a value that shrank after the probe gives the bytes fetched", [](FakeAdvapi32& f) {
         f.keys[std::string(kScratch)]["V"] = {kRegBinary, {1, 2, 3, 4}};
         // The probe reports 4 bytes but the fetch copies 1, so the result must be cut to {9}.
         // Capturing f by reference works because the fake lives until the end of the row's loop
         // pass.
         f.afterProbe = [&f] { f.keys[std::string(kScratch)]["V"] = {kRegBinary, {9}}; };
       },
       RawRegistryValue{kRegBinary, {9}}, std::nullopt, 0, {open, "probe V", "fetch V", "close"}},
      {"a denied open", [](FakeAdvapi32& f) { f.forced["open"] = 5; }, std::nullopt,
       "RegOpenKeyExW(\"Software\\Kq\\Scratch\") failed", 5, {open}},
      {"a failed probe", [](FakeAdvapi32& f) {
         f.keys[std::string(kScratch)]["V"] = {kRegSz, {0x41, 0}};
         // A forced probe returns before type and size are filled in, so the value arranged above
         // must not come back.
         f.forced["probe"] = 6;
       },
       std::nullopt, "RegQueryValueExW(\"V\") probe failed", 6, {open, "probe V", "close"}},
      {"a value that grew after the probe", [](FakeAdvapi32& f) {
         f.keys[std::string(kScratch)]["V"] = {kRegBinary, {1}};
         // The buffer is sized for 1 byte while the fetch needs 4, so the fake answers 234.
         f.afterProbe = [&f] { f.keys[std::string(kScratch)]["V"] = {kRegBinary, {1, 2, 3, 4}}; };
       },
       std::nullopt, "RegQueryValueExW(\"V\") fetch failed", kErrorMoreData, {open, "probe V", "fetch V", "close"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new registry for each row keeps forced results and the call log from leaking into the
    // next.
    ScriptedRegistry registry;
    c.arrange(registry.fake);
    std::optional<RawRegistryValue> value;
    const std::optional<Failure> failure =
        failureOf([&] { value = registry.queryValue(kHkeyCurrentUser, kScratch, "V"); });
    if (c.message) {
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->message, *c.message);
      EXPECT_EQ(failure->code, c.code);
    } else {
      ASSERT_FALSE(failure) << failure->message;
      // Compares presence first, so a value on one side alone is reported and the block below is
      // skipped.
      EXPECT_EQ(value.has_value(), c.value.has_value());
      if (value && c.value) {
        EXPECT_EQ(value->type, c.value->type);
        EXPECT_EQ(value->data, c.value->data);
      }
    }
    // The full list also catches extra, missing or reordered calls, such as a fetch after an empty
    // probe or a close after a failed open.
    EXPECT_EQ(registry.fake.calls, c.calls);
    EXPECT_EQ(registry.fake.openKeys, 0);
  }
}

TEST(Win32RegistryCalls, WritesCarryUtf16NamesAndFailWithoutCreatingAKey) {
  ScriptedRegistry registry;
  // Indexing creates the key without values; the writes below need it to exist.
  registry.fake.keys[std::string(kInternetSettingsKey)];
  registry.writeInternetSettingsString("ProxyServer", "127.0.0.1:21081", kRegSz);
  // The high bit is set, so a detour through a signed number would show up here.
  registry.writeInternetSettingsDword("ProxyEnable", 0x8001001f);
  // Covers two cases at once: a name outside ASCII and a value with no bytes.
  registry.setValue({}, kHkeyCurrentUser, kInternetSettingsKey, kRegSz, "Värde");
  auto& values = registry.fake.keys[std::string(kInternetSettingsKey)];
  EXPECT_EQ(values["ProxyServer"].asText(), "127.0.0.1:21081");
  EXPECT_EQ(values["ProxyServer"].data.size(), 32u);  // 15 units and the NUL, two bytes each
  EXPECT_EQ(values["ProxyEnable"].asDword(), 0x8001001fu);
  EXPECT_EQ(values["Värde"].type, kRegSz);
  EXPECT_EQ(registry.fake.calls.back(), "close");
  // The close comes last, so the write is the entry before it.
  EXPECT_EQ(registry.fake.calls[registry.fake.calls.size() - 2], "set Värde null");  // no bytes: a null buffer
  // access=2 is the set-value right, so writing must not ask for read access as well.
  EXPECT_NE(registry.fake.calls.front().find("access=2"), std::string::npos);
  EXPECT_EQ(registry.fake.openKeys, 0);

  const std::optional<Failure> missingKey =
      failureOf([&] { registry.setValue({1, 0, 0, 0}, kHkeyCurrentUser, kScratch, kRegDword, "V"); });
  ASSERT_TRUE(missingKey);
  EXPECT_EQ(missingKey->message, "RegOpenKeyExW(\"Software\\Kq\\Scratch\", write) failed");
  EXPECT_EQ(missingKey->code, kErrorFileNotFound);
  // The failed write must not have created the key as a side effect.
  EXPECT_FALSE(registry.fake.keys.count(std::string(kScratch)));

  // Stays forced for the rest of the test. The open still succeeds, so the key has to be closed
  // while the exception leaves setValue.
  registry.fake.forced["set"] = 5;
  const std::optional<Failure> denied = failureOf([&] { registry.writeInternetSettingsDword("ProxyEnable", 1); });
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->message, "RegSetValueExW(\"ProxyEnable\") failed");
  EXPECT_EQ(denied->code, 5);
  EXPECT_EQ(registry.fake.openKeys, 0);
}

TEST(Win32RegistryCalls, DeleteSucceedsOnWhatIsAlreadyGoneAndNamesItsFailures) {
  // `gone` tells whether the value must be absent afterwards; rows that expect a failure turn the
  // check off.
  struct Case {
    const char* name;
    std::function<void(FakeAdvapi32&)> arrange;
    std::optional<std::string> message;
    long code = 0;
    bool gone = true;
  };
  const std::string key(kInternetSettingsKey);
  const std::vector<Case> cases = {
      {"a value", [&](FakeAdvapi32& f) { f.keys[key]["ProxyServer"] = {kRegSz, {}}; }, std::nullopt, 0, true},
      {"a missing value", [&](FakeAdvapi32& f) { f.keys[key]; }, std::nullopt, 0, true},
      {"a missing key", [](FakeAdvapi32&) {}, std::nullopt, 0, true},
      {"a denied open", [&](FakeAdvapi32& f) { f.forced["open"] = 5; },
       "RegOpenKeyExW(\"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\", delete) failed", 5, false},
      {"a failed delete", [&](FakeAdvapi32& f) {
         f.keys[key]["ProxyServer"] = {kRegSz, {}};
         // The open succeeds and the delete itself fails, so this row also shows that the key is
         // closed on that path.
         f.forced["delete"] = 1018;
       },
       "RegDeleteValueW(\"ProxyServer\") failed", 1018, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRegistry registry;
    c.arrange(registry.fake);
    const std::optional<Failure> failure = failureOf([&] { registry.deleteInternetSettingsValue("ProxyServer"); });
    if (c.message) {
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->message, *c.message);
      EXPECT_EQ(failure->code, c.code);
    } else {
      EXPECT_FALSE(failure) << failure->message;
    }
    if (c.gone) {
      // The count comes first because indexing a missing key would create it.
      EXPECT_FALSE(registry.fake.keys.count(key) && registry.fake.keys[key].count("ProxyServer"));
    }
    EXPECT_EQ(registry.fake.openKeys, 0);
  }
}

// Binding fails inside api(), before any registry call. The error must arrive with its own type
// for read, write and delete, not wrapped as a WindowsRegistryException.
TEST(Win32RegistryCalls, AnUnbindableAdvapi32ReachesTheCallerUnchanged) {
  class Unbound : public RegistryOverApi {
   protected:
    RegistryApi& api() override { throw ArgumentError("advapi32.dll could not be loaded (126)"); }
  } registry;
  EXPECT_THROW(registry.queryCurrentUser(kInternetSettingsKey, "ProxyEnable"), ArgumentError);
  EXPECT_THROW(registry.writeInternetSettingsDword("ProxyEnable", 1), ArgumentError);
  EXPECT_THROW(registry.deleteInternetSettingsValue("ProxyEnable"), ArgumentError);
}

}  // namespace
}  // namespace kq::win32
