// The credential store over a real preferences file and secure store: the setters and their memos,
// the migration of the plain credentials older versions left (only into an empty store, leftovers
// removed, a run the locked store refused tried again), the legacy record, and the full wipe in the
// legacy transport and against the test panel's signed-in key bundle.
#include "client/account/session/api_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "client/account/session/session_credentials.h"
#include "client/account/testing/auth_client.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/errors/storage_exceptions.h"
#include "client/secure_storage/secure_storage_test_support.h"
#include "client/support/cs_chat_service.h"
#include "tools/test_support/debug_console.h"
#include "tools/test_support/test_panel.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
using Text = std::optional<std::string>;
using Mode = ClientBootstrapTransportMode;

constexpr const char* kAirport = "AIRPORT_00000000000A";

// A legacy installation in `dir`: the store over a real preferences file, the chat beside it, and
// memos of its own (those of one process).
class Installation {
 public:
  explicit Installation(const test::TempDir& dir, const HardwareIdOutcome& smbios = test::ScriptedMachine::absent())
      : dir(dir.path()), process(file, clock, smbios) {
    keys.setIdentityStorage(process.store.get(), &scope);
  }
  bool start() {
    try {
      test::waitFor(process.store->ensureInitialized());
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  // Another instance over the same memos.
  ApiConfig config(std::optional<Mode> mode = Mode::legacy) {
    return ApiConfig({mode, *process.store, process.prefs, keys, &chat, memos});
  }
  Text secure(const std::string& key) { return test::waitFor(process.store->read(key)); }
  bool plain(const std::string& key) {
    process.prefs.reload();
    return process.prefs.contains(key);
  }
  void seedPlain(const json& values) {
    test::seedPreferences(file, values);
    process.prefs.reload();
  }

  std::filesystem::path dir;
  std::filesystem::path file = dir / "shared_preferences.json";
  test::FakeClock clock;
  test::StoreProcess process;
  test::FixedIdentityScope scope{{"https://panel.test", "", kAirport}};
  KeyManager keys{Mode::legacy, clock};
  CsChatService chat{process.prefs, dir};
  std::shared_ptr<ApiConfigMemos> memos = std::make_shared<ApiConfigMemos>();
};

TEST(ApiConfig, SettersSealTheValueAndAnEmptyOneRemovesTheSecureAndThePlainCopy) {
  struct Case {
    const char* name;
    const char* entry;
    const char* plainKey;
    std::function<QCoro::Task<void>(ApiConfig&, Text)> set;
    std::function<QCoro::Task<Text>(ApiConfig&)> get;
    bool memoised;
  };
  const Case cases[] = {
      {"API token", "auth_api_token", "api_token", [](ApiConfig& c, Text v) { return c.setApiToken(std::move(v)); },
       [](ApiConfig& c) { return c.getApiToken(); }, true},
      {"auth data", "auth_api_auth_data", "api_auth_data",
       [](ApiConfig& c, Text v) { return c.setAuthData(std::move(v)); }, [](ApiConfig& c) { return c.getAuthData(); },
       true},
      {"panel cookie", "auth_panel_cookie", "panel_cookie",
       [](ApiConfig& c, Text v) { return c.setPanelCookie(std::move(v)); },
       [](ApiConfig& c) { return c.getPanelCookie(); }, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    test::TempDir dir;
    Installation at(dir);
    ASSERT_TRUE(at.start());
    ApiConfig config = at.config();
    test::waitFor(k.set(config, "value-1"));
    EXPECT_EQ(at.secure(k.entry), "value-1");
    EXPECT_NE(test::storedText(at.file, std::string("secure_") + k.entry)->find("ENCv3:"), std::string::npos);

    // The memo is the instances' shared word; the cookie is read afresh every time.
    test::waitFor(at.process.store->remove(k.entry));
    ApiConfig other = at.config();
    EXPECT_EQ(test::waitFor(k.get(other)), k.memoised ? Text("value-1") : Text());

    for (const Text& cleared : {Text(""), Text()}) {
      test::waitFor(k.set(config, "value-2"));
      at.seedPlain({{k.plainKey, "older"}});
      test::waitFor(k.set(config, cleared));
      EXPECT_EQ(at.secure(k.entry), std::nullopt);
      EXPECT_FALSE(at.plain(k.plainKey));
      EXPECT_EQ(test::waitFor(k.get(other)), std::nullopt);
    }
  }
}

TEST(ApiConfig, PlainCredentialsMoveOnlyIntoAStoreWithoutAnApiTokenAndLeftoversGo) {
  struct Case {
    const char* name;
    json plain;
    Text sealedToken;  // the sealed API token before the migration
    json after;        // secure entry -> value (null: absent); plain key -> still there
    bool migrates;     // the debug console's two lines
  };
  const json every{{"api_token", "tok-old"}, {"api_auth_data", "data-old"}, {"panel_cookie", "cookie-old"}};
  const Case cases[] = {
      {"all three into an empty store", every, std::nullopt,
       {{"auth_api_token", "tok-old"}, {"auth_api_auth_data", "data-old"}, {"auth_panel_cookie", "cookie-old"},
        {"api_token", false}, {"api_auth_data", false}, {"panel_cookie", false}},
       true},
      {"without a plain API token nothing moves", {{"api_auth_data", "data-old"}, {"panel_cookie", "cookie-old"}},
       std::nullopt,
       {{"auth_api_auth_data", nullptr}, {"auth_panel_cookie", nullptr}, {"api_auth_data", true},
        {"panel_cookie", true}},
       false},
      {"an empty plain value is not copied", {{"api_token", "tok-old"}, {"api_auth_data", ""}}, std::nullopt,
       {{"auth_api_token", "tok-old"}, {"auth_api_auth_data", nullptr}, {"api_token", false}, {"api_auth_data", true}},
       true},
      {"a sealed token is kept and the plain leftovers go", every, "tok-new",
       {{"auth_api_token", "tok-new"}, {"auth_api_auth_data", nullptr}, {"auth_panel_cookie", nullptr},
        {"api_token", false}, {"api_auth_data", false}, {"panel_cookie", false}},
       false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    test::TempDir dir;
    Installation at(dir);
    ASSERT_TRUE(at.start());
    if (k.sealedToken) test::waitFor(at.process.store->write("auth_api_token", *k.sealedToken));
    at.seedPlain(k.plain);
    at.seedPlain({{"v2_session_token", "v2-plain"}});
    ApiConfig config = at.config();
    test::DebugConsole console;
    // Plain credentials no longer hold the legacy session token back: reading it migrates them.
    EXPECT_EQ(test::waitFor(config.getSessionToken()), std::nullopt);
    for (auto it = k.after.begin(); it != k.after.end(); ++it) {
      if (it->is_boolean()) EXPECT_EQ(at.plain(it.key()), it->get<bool>()) << it.key();
      else EXPECT_EQ(at.secure(it.key()), it->is_null() ? Text() : Text(it->get<std::string>())) << it.key();
    }
    // The V2 session token has no plain copy to take over.
    EXPECT_TRUE(at.plain("v2_session_token"));
    const std::vector<std::string> lines{"[ApiConfig] Migrating auth data to secure storage...",
                                         "[ApiConfig] Migration completed"};
    EXPECT_EQ(console.lines(), k.migrates ? lines : std::vector<std::string>{});
  }
}

TEST(ApiConfig, AMigrationTheLockedStoreRefusedRunsAgainOnceItOpensAndThenNoMore) {
  test::TempDir dir;
  {
    Installation first(dir);
    ASSERT_TRUE(first.start());
  }
  test::seedPreferences(dir.file("shared_preferences.json"),
                        {{"storage_meta_v1_udid_expected", "1"}, {"api_token", "tok-old"}, {"panel_cookie", "c-old"}});
  // The hardware id this installation saw before cannot be read: the store stays locked, so nothing
  // may leave the plain keys yet. The read itself fails as the locked store's reads do.
  Installation at(dir, test::ScriptedMachine::failed());
  ASSERT_FALSE(at.start());
  ApiConfig config = at.config();
  {
    test::DebugConsole console;
    EXPECT_THROW(test::waitFor(config.getApiToken()), SecureStorageLockedException);
    EXPECT_TRUE(at.plain("api_token"));
    EXPECT_TRUE(at.plain("panel_cookie"));
    ASSERT_EQ(console.lines().size(), 1u);
    EXPECT_TRUE(console.lines()[0].starts_with("[ApiConfig] Migration error: SecureStorageLockedException"))
        << console.lines()[0];
  }

  at.process.machine.smbios = test::ScriptedMachine::ok();
  ASSERT_TRUE(at.start());
  EXPECT_EQ(test::waitFor(config.getApiToken()), "tok-old");
  EXPECT_EQ(test::waitFor(at.config().getPanelCookie()), "c-old");
  EXPECT_FALSE(at.plain("api_token"));
  EXPECT_FALSE(at.plain("panel_cookie"));

  // Done for this process: what shows up in plain text later is not taken over.
  at.seedPlain({{"api_auth_data", "data-late"}});
  EXPECT_EQ(test::waitFor(config.getAuthData()), std::nullopt);
  EXPECT_TRUE(at.plain("api_auth_data"));
}

TEST(ApiConfig, TheLegacyRecordIsReadAndReplacedWhole) {
  test::TempDir dir;
  Installation at(dir);
  ASSERT_TRUE(at.start());
  ApiConfig config = at.config();
  const ApiCredentials before{"data-1", "cookie-1", "tok-1", "v2-1"};
  test::waitFor(config.writeAll(before));
  EXPECT_EQ(test::waitFor(at.config().readAll()), before);
  EXPECT_EQ(at.secure("auth_v2_session_token"), "v2-1");

  // What the legacy token sign-in writes: only the new session token, the rest goes.
  test::waitFor(config.writeAll({std::nullopt, std::nullopt, std::nullopt, "v2-2"}));
  EXPECT_EQ(test::waitFor(at.config().readAll()), (ApiCredentials{std::nullopt, std::nullopt, std::nullopt, "v2-2"}));
  for (const char* entry : {"auth_api_token", "auth_api_auth_data", "auth_panel_cookie"})
    EXPECT_EQ(at.secure(entry), std::nullopt) << entry;
}

TEST(ApiConfig, ClearAllWipesTheChatThenEveryCredentialAndStopsAtTheFirstFailure) {
  test::TempDir dir;
  Installation at(dir);
  ASSERT_TRUE(at.start());
  ApiConfig config = at.config();
  test::waitFor(config.writeAll({"data-1", "cookie-1", "tok-1", "v2-1"}));
  std::filesystem::create_directories(dir.path() / "cs_cache");
  const json plain{{"api_token", "a"}, {"api_auth_data", "b"}, {"panel_cookie", "c"}, {"v2_session_token", "d"},
                   {"cs_cache_owner", "owner"}};
  // Without a transport mode the bundle's session cannot be cleared: the chat is wiped by then,
  // nothing after it is.
  at.seedPlain(plain);
  try {
    test::waitFor(at.config(std::nullopt).clearAll());
    ADD_FAILURE() << "cleared without a transport mode";
  } catch (const StateError& e) {
    EXPECT_EQ(e.message(), "invalid client transport mode");
  }
  EXPECT_FALSE(at.plain("cs_cache_owner"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "cs_cache"));
  EXPECT_EQ(at.secure("auth_api_token"), "tok-1");
  EXPECT_TRUE(at.plain("api_token"));

  test::waitFor(config.clearAll());
  for (const char* entry : {"auth_api_token", "auth_api_auth_data", "auth_panel_cookie", "auth_v2_session_token"})
    EXPECT_EQ(at.secure(entry), std::nullopt) << entry;
  for (auto it = plain.begin(); it != plain.end(); ++it) EXPECT_FALSE(at.plain(it.key())) << it.key();
  // The memos went too: no instance answers the old values.
  EXPECT_EQ(test::waitFor(at.config().readAll()), ApiCredentials{});
}

TEST(ApiConfig, ClearAllOfASignedInV3InstallationKeepsTheAccountOwnerAndDropsTheSession) {
  test::TestPanel panel;
  test::TempDir dir;
  test::FakeClock clock;
  clock.setNow(std::chrono::system_clock::now());
  panel.control("/users", {{"email", "ada@example.test"}, {"password", "secret-1"}});
  test::AuthClient client{{panel.origins()[0], panel.caPem(), panel.airportId()}, dir.file("p.json"), clock};
  const json data = client.signIn("ada@example.test", "secret-1");
  const json signedIn = *client.bundle();
  SecureStorage& store = client.store();
  test::waitFor(store.write("auth_api_token", "tok-1"));
  client.identity.store.prefs.setString("cs_last_session_uuid_x", "s1");
  CsChatService chat{client.identity.store.prefs, dir.path()};
  ApiConfig config({Mode::v3Required, store, client.identity.store.prefs, client.identity.keys, &chat,
                    std::make_shared<ApiConfigMemos>()});
  ASSERT_EQ(test::waitFor(config.getSessionToken()), data["s"]);

  test::waitFor(config.clearAll());
  const json cleared = *client.bundle();
  EXPECT_TRUE(cleared["session_token"].is_null());
  EXPECT_TRUE(cleared["refresh_credential"].is_null());
  EXPECT_EQ(cleared["account_owner"], signedIn["account_owner"]);
  EXPECT_EQ(cleared["key_info"], signedIn["key_info"]);
  EXPECT_EQ(test::waitFor(client.identity.keys.sessionToken()), std::nullopt);
  EXPECT_EQ(test::waitFor(config.getSessionToken()), std::nullopt);
  EXPECT_EQ(test::waitFor(store.read("auth_api_token")), std::nullopt);
  EXPECT_FALSE(client.identity.store.prefs.contains("cs_last_session_uuid_x"));
  EXPECT_EQ(chat.accountGeneration(), 1);
}

}  // namespace
}  // namespace kq
