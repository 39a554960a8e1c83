// The chat service over a real preferences file and folder and a scripted panel: the owner digest,
// the cache's file names and modes, the owner switch, the adoption of an earlier version's files,
// the account wipe, the strict replies and the image cache.
#include "client/support/cs_chat_service.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "client/foundation/errors/account_exceptions.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/support/testing/cs_chat_fixture.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/thrown_message.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Makes the parent folders first, so a test can plant a file in a cache folder the service has not
// created yet. The temporary stream closes at the end of its statement, so the text is written out
// before the next step reads it.
void writeFile(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// A file that is missing or can't be opened reads as empty text, so comparing with a non-empty
// text also proves that the file exists.
std::string readFile(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Keeps only the nine read, write and execute bits, so that a set-id or sticky bit can't upset an
// exact comparison.
fs::perms modeOf(const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; }

using Chat = test::ChatFixture;

// Role and time are fixed so that a saved file can be compared byte by byte; content_type keeps
// its default, which the saved text shows as "text".
CsMessage message(std::int64_t seq, const std::string& text) {
  CsMessage m;
  m.seq = seq;
  m.role = "agent";
  m.text = text;
  m.created_at = "2026-12-01T10:00:00Z";
  return m;
}

TEST(CsOwnerDigest, IsTheHashOfTheCompactPair) {
  EXPECT_EQ(csOwnerDigest("a1", "42"), "8218f6ec5b89f8188fd8cd0a6469f565249870afcdf7538e52ee929a01905d82");
  EXPECT_EQ(csOwnerDigest("机场", "7"), "c94613d0668567669cd06191948615cf8e2e29240c651482e355ce406239f888");
  // Joined plainly, both pairs would be "a1". The digest must therefore keep the border between
  // airport and user, or two accounts could share one cache folder.
  EXPECT_NE(csOwnerDigest("a", "1"), csOwnerDigest("a1", ""));
}

TEST(CsChatService, CacheFileNamesKeepOnlySafeCharacters) {
  // The replacement goes byte by byte: "é" is two bytes in UTF-8 and so gives two underscores,
  // while "../x" loses both dots and the slash and can't lead out of the folder. An empty uuid
  // still gives a usable name, "msgs_.json".
  const std::pair<std::string, std::string> rows[] = {
      {"abc-DEF_09", "abc-DEF_09"}, {"a/b:c", "a_b_c"}, {"../x", "___x"}, {"é", "__"}, {"", ""}};
  for (const auto& [uuid, name] : rows) {
    EXPECT_EQ(CsChatService::messagesFile("d", uuid), fs::path("d") / ("msgs_" + name + ".json")) << uuid;
    EXPECT_EQ(CsChatService::imageFile("d", uuid, 12), fs::path("d") / ("img_" + name + "_12")) << uuid;
  }
}

TEST(CsChatService, WithoutAUserIdNothingIsCachedAndTheChatStillWorks) {
  Chat chat;
  // Without a user id there is no owner digest to name a folder or key with, so the cache calls
  // below have to end quietly at their defaults.
  chat.user.reset();
  chat.panel.answers["cs.send"] = [](const Json&) { return Json{{"seq", 3}}; };
  EXPECT_FALSE(chat.service.cacheScope());
  test::waitFor(chat.service.rememberSession("s1"));
  test::waitFor(chat.service.saveMessages("s1", {message(1, "hi")}));
  EXPECT_FALSE(test::waitFor(chat.service.lastSession()));
  EXPECT_TRUE(test::waitFor(chat.service.loadCachedMessages("s1")).empty());
  // Even the root folder must not appear, and no key may be written: the two saves above left no
  // trace.
  EXPECT_FALSE(fs::exists(chat.root()));
  EXPECT_EQ(chat.prefs.keys(), std::vector<std::string>{});
  // Sending needs no cache scope, so the panel's seq still comes back.
  EXPECT_EQ(test::waitFor(chat.service.sendText("s1", "hello")), 3);
}

TEST(CsChatService, KeepsTheConversationInPrivateAtomicFiles) {
  Chat chat;
  test::waitFor(chat.service.saveMessages("s/1", {message(1, "a"), message(2, "b")}));
  // The slash of "s/1" becomes an underscore in the file name, whereas the session key further
  // down keeps the uuid as it was given.
  const fs::path file = chat.ownerDir() / "msgs_s_1.json";
  EXPECT_EQ(readFile(file), R"([{"seq":1,"role":"agent","content_type":"text","text":"a","created_at":"2026-12-01T10:00:00Z"},)"
                            R"({"seq":2,"role":"agent","content_type":"text","text":"b","created_at":"2026-12-01T10:00:00Z"}])");
  EXPECT_EQ(modeOf(chat.root()), fs::perms::owner_all);
  EXPECT_EQ(modeOf(chat.ownerDir()), fs::perms::owner_all);
  EXPECT_EQ(modeOf(file), fs::perms::owner_read | fs::perms::owner_write);
  // The first cache operation also records the owner, which later operations compare with their
  // own.
  EXPECT_EQ(chat.prefs.getString("cs_cache_owner"), chat.owner());
  const auto loaded = test::waitFor(chat.service.loadCachedMessages("s:1"));  // shares the file
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[1].text, "b");

  test::waitFor(chat.service.rememberSession("s/1"));
  EXPECT_EQ(chat.prefs.getString("cs_last_session_uuid_" + chat.owner()), "s/1");
  EXPECT_EQ(test::waitFor(chat.service.lastSession()), "s/1");
  // An empty stored uuid counts as no session; otherwise the chat page would ask for the history
  // of a session without a name.
  ASSERT_TRUE(chat.prefs.setString("cs_last_session_uuid_" + chat.owner(), ""));
  EXPECT_FALSE(test::waitFor(chat.service.lastSession()));
}

TEST(CsChatService, ADamagedOrForeignCacheFileReadsAsEmpty) {
  // In turn: an empty file, an array cut short, an object in place of the array, a seq given as
  // text, an element that is no object, and bytes that are not UTF-8. Each must give an empty list
  // and no exception.
  for (const char* text : {"", "[{\"seq\":1}", "{\"seq\":1}", "[{\"seq\":\"1\"}]", "[1]", "\xff\xfe"}) {
    Chat chat;
    writeFile(chat.ownerDir() / "msgs_s1.json", text);
    EXPECT_TRUE(test::waitFor(chat.service.loadCachedMessages("s1")).empty()) << text;
  }
}

TEST(CsChatService, AnotherRecordedOwnerLosesTheWholeCacheAndItsKeys) {
  struct Row {
    const char* name;
    std::optional<std::string> recorded;  // "self" for this owner
    bool wiped;
  };
  // Only a recorded owner that differs causes a wipe. With none recorded the files stay, since
  // they may come from an earlier version and be adopted when their session is opened.
  const Row rows[] = {{"no owner recorded", std::nullopt, false},
                      {"the same owner", std::string("self"), false},
                      {"another airport's owner", csOwnerDigest("a2", "42"), true},
                      {"another user's owner", csOwnerDigest("a1", "43"), true}};
  for (const Row& row : rows) {
    Chat chat;
    if (row.recorded) {
      ASSERT_TRUE(chat.prefs.setString("cs_cache_owner", *row.recorded == "self" ? chat.owner() : *row.recorded));
    }
    // The suffix "x" is no owner's digest, so its removal shows that the session keys are found by
    // their prefix and not by the owner that wrote them.
    ASSERT_TRUE(chat.prefs.setString("cs_last_session_uuid_x", "old"));
    ASSERT_TRUE(chat.prefs.setString("cs_last_session_uuid", "old"));
    ASSERT_TRUE(chat.prefs.setString("remember_email", "keep"));
    writeFile(chat.root() / "msgs_other.json", "[]");
    // This message lies in the current owner's own folder, so an empty result below can come only
    // from the wipe, which takes that folder along with the rest.
    writeFile(chat.ownerDir() / "msgs_s1.json", R"([{"seq":1}])");

    const auto loaded = test::waitFor(chat.service.loadCachedMessages("s1"));
    EXPECT_EQ(loaded.empty(), row.wiped) << row.name;
    EXPECT_EQ(fs::exists(chat.root() / "msgs_other.json"), !row.wiped) << row.name;
    EXPECT_EQ(chat.prefs.contains("cs_last_session_uuid_x"), !row.wiped) << row.name;
    EXPECT_EQ(chat.prefs.contains("cs_last_session_uuid"), !row.wiped) << row.name;
    EXPECT_TRUE(chat.prefs.contains("remember_email")) << row.name;
    // Whatever was recorded before, the current owner is on record afterwards and its folder
    // exists, so the next operation finds nothing to wipe.
    EXPECT_EQ(chat.prefs.getString("cs_cache_owner"), chat.owner()) << row.name;
    EXPECT_TRUE(fs::is_directory(chat.ownerDir())) << row.name;
  }
}

TEST(CsChatService, AnotherOwnersFolderLeftByACutShortWipeIsRemoved) {
  Chat chat;
  // The folder of another user at the same airport, with no owner recorded: comparing the recorded
  // owner can't find it, so the root itself has to be searched for foreign owner folders.
  const fs::path stale = chat.root() / csOwnerDigest("a1", "7");
  writeFile(stale / "msgs_s1.json", R"([{"seq":1,"text":"someone else's"}])");
  // A file that is no owner folder must outlive that search.
  writeFile(chat.root() / "notes", "kept");
  EXPECT_TRUE(test::waitFor(chat.service.loadCachedMessages("s1")).empty());
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(chat.root() / "notes"));
}

TEST(CsChatService, OpeningASessionAdoptsItsFilesOfAnEarlierVersion) {
  Chat chat;
  chat.openAnswers("s:1");
  writeFile(chat.root() / "msgs_s_1.json", R"([{"seq":1,"text":"old"}])");
  writeFile(chat.root() / "img_s_1_4", "old image");
  // Image 5 exists in both places. The owner's copy wins and the root copy is deleted, so adoption
  // doesn't overwrite what the account already holds.
  writeFile(chat.root() / "img_s_1_5", "root copy");
  writeFile(chat.ownerDir() / "img_s_1_5", "owner copy");
  // The part after "img_s_1_" must be a number for the file to count as an image of this session,
  // so "x" stays where it is.
  writeFile(chat.root() / "img_s_1_x", "no seq");
  // Files of a session that is not being opened stay in the root until that session is opened
  // itself.
  writeFile(chat.root() / "msgs_s2.json", "[]");
  writeFile(chat.root() / "img_s2_1", "other session");
  ASSERT_TRUE(chat.prefs.setString("cs_last_session_uuid", "s:1"));

  EXPECT_EQ(test::waitFor(chat.service.openSession({})), "s:1");
  EXPECT_EQ(readFile(chat.ownerDir() / "msgs_s_1.json"), R"([{"seq":1,"text":"old"}])");
  EXPECT_EQ(readFile(chat.ownerDir() / "img_s_1_4"), "old image");
  EXPECT_EQ(readFile(chat.ownerDir() / "img_s_1_5"), "owner copy");
  for (const char* gone : {"msgs_s_1.json", "img_s_1_4", "img_s_1_5"}) EXPECT_FALSE(fs::exists(chat.root() / gone)) << gone;
  for (const char* kept : {"img_s_1_x", "msgs_s2.json", "img_s2_1"}) EXPECT_TRUE(fs::exists(chat.root() / kept)) << kept;
  EXPECT_FALSE(chat.prefs.contains("cs_last_session_uuid"));
  // The planted file had the process's default mode, so adoption has to tighten it to 0600 and not
  // merely move it.
  EXPECT_EQ(modeOf(chat.ownerDir() / "img_s_1_4"), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(CsChatService, OpenSendsTheGivenContextAndNeedsASessionUuid) {
  Chat chat;
  chat.openAnswers("s1");
  CsOpenRequest request;
  request.platform = "windows";
  request.osVersion = "Debian 12";
  request.nodeName = "Tokyo 1";
  request.lastErrorClass = "timeout";
  request.diagContext = Json{{"node_name", "Tokyo 1"}};
  EXPECT_EQ(test::waitFor(chat.service.openSession(request)), "s1");
  ASSERT_EQ(chat.panel.calls.size(), 1u);
  // The app version depends on the build, so it is overwritten with "v" before the text
  // comparison. Assigning to an existing key of an ordered_json keeps its place, so the order of
  // the fields is still checked.
  Json sent = chat.panel.calls[0].second;
  ASSERT_TRUE(sent.contains("app_version"));
  sent["app_version"] = "v";
  EXPECT_EQ(sent.dump(), R"({"platform":"windows","app_version":"v","device_os_version":"Debian 12",)"
                         R"("diag_node_id":"Tokyo 1","diag_last_error_class":"timeout","diag_context":{"node_name":"Tokyo 1"}})");
  test::waitFor(chat.service.openSession({}));
  EXPECT_EQ(chat.panel.calls[1].second.size(), 1u);  // the app version alone

  // A missing, null or empty uuid means that the panel opened no session and gives the open's own
  // failure text. A uuid of the wrong type is a malformed reply and gives a FormatException.
  const std::pair<const char*, bool> replies[] = {{R"({})", true}, {R"({"session_uuid":null})", true},
                                                  {R"({"session_uuid":""})", true}, {R"({"session_uuid":5})", false}};
  for (const auto& [reply, noSession] : replies) {
    chat.panel.answers["cs.open"] = [reply = std::string(reply)](const Json&) { return Json::parse(reply); };
    if (noSession) {
      EXPECT_EQ(test::thrownMessage<StateError>([&] { test::waitFor(chat.service.openSession({})); }), "开客服会话失败") << reply;
    } else {
      EXPECT_THROW(test::waitFor(chat.service.openSession({})), FormatException) << reply;
    }
  }
}

TEST(CsChatService, AnOpenWhoseAccountChangedMeanwhileFails) {
  Chat chat;
  // The reply itself is good, so the failure can come only from comparing the login generation
  // before and after the panel call.
  chat.panel.answers["cs.open"] = [&](const Json&) {
    chat.login = 2;  // signed in again while the open was on its way
    return Json{{"session_uuid", "s1"}};
  };
  EXPECT_THROW(test::waitFor(chat.service.openSession({})), UserDataSupersededException);
}

TEST(CsChatService, PanelImagesAreCheckedDecodedAndCached) {
  Chat chat;
  // One seq for each kind of reply: valid base64, broken base64, empty text, a wrong type, and for
  // every other seq an object without the field.
  chat.panel.answers["cs.get_image"] = [](const Json& params) {
    if (params["seq"] == 1) return Json{{"image_b64", "aW1hZ2U="}};
    if (params["seq"] == 2) return Json{{"image_b64", "not base64!"}};
    if (params["seq"] == 3) return Json{{"image_b64", ""}};
    if (params["seq"] == 4) return Json{{"image_b64", 4}};
    return Json::object();
  };
  EXPECT_EQ(test::waitFor(chat.service.loadImage("s1", 1)), "image");
  EXPECT_EQ(readFile(chat.ownerDir() / "img_s1_1"), "image");
  EXPECT_EQ(test::waitFor(chat.service.loadImage("s1", 1)), "image");
  EXPECT_EQ(chat.panel.count("cs.get_image"), 1u);  // the second came from the cache
  for (std::int64_t seq : {2, 3, 5}) {
    EXPECT_FALSE(test::waitFor(chat.service.loadImage("s1", seq))) << seq;
    // A reply without a usable image must leave no file, or the next load would take that file for
    // the image.
    EXPECT_FALSE(fs::exists(CsChatService::imageFile(chat.ownerDir(), "s1", seq))) << seq;
  }
  // A number in place of the text breaks the reply's format and throws, unlike broken base64,
  // which counts as no image.
  EXPECT_THROW(test::waitFor(chat.service.loadImage("s1", 4)), FormatException);
  // Several at once: only what the cache holds, nothing asked of the panel.
  const std::map<std::int64_t, std::string> cached = test::waitFor(chat.service.loadCachedImages("s1", {1, 2, 6}));
  EXPECT_EQ(cached, (std::map<std::int64_t, std::string>{{1, "image"}}));
  // Seqs 1, 2, 3, 5 and 4 each asked the panel once, which makes five; the repeated load of 1 and
  // the load of several added none.
  EXPECT_EQ(chat.panel.count("cs.get_image"), 5u);

  // The panel echoes the base64 text as its seq, so this checks both the encoding that was sent
  // and the handling of a seq that is no number.
  chat.panel.answers["cs.send_image"] = [](const Json& params) { return Json{{"seq", params["image_b64"]}}; };
  EXPECT_EQ(test::waitFor(chat.service.sendImage("s1", "png")), 0);  // a text seq counts as none
  EXPECT_EQ(chat.panel.calls.back().second.dump(), R"({"session_uuid":"s1","image_b64":"cG5n"})");
}

TEST(CsChatService, V3ImagesGoThroughTheTransportWithTheLoginGeneration) {
  Chat chat;
  chat.v3 = true;
  chat.login = 5;
  chat.downloadAnswer = "v3 bytes";
  EXPECT_EQ(test::waitFor(chat.service.sendImage("s1", "12345")), 5);
  EXPECT_EQ(test::waitFor(chat.service.loadImage("s1", 9)), "v3 bytes");
  ASSERT_EQ(chat.downloads.size(), 1u);
  // The download gets the login generation along with uuid and seq, so that the transport can
  // refuse work begun under another login.
  EXPECT_EQ(chat.downloads[0], std::make_tuple(std::string("s1"), std::int64_t{9}, std::int64_t{5}));
  EXPECT_EQ(readFile(chat.ownerDir() / "img_s1_9"), "v3 bytes");
  chat.downloadAnswer.reset();
  EXPECT_FALSE(test::waitFor(chat.service.loadImage("s1", 10)));
  // Neither the upload nor the two downloads may fall back to the panel's actions, not even when
  // the transport has no image.
  EXPECT_TRUE(chat.panel.calls.empty());
}

TEST(CsChatService, AnImageArrivingForAnEarlierLoginIsDropped) {
  Chat chat;
  // The login moves on while the panel answers. The image decodes well but belongs to the earlier
  // login, so it is neither returned nor stored.
  chat.panel.answers["cs.get_image"] = [&](const Json&) {
    chat.login = 2;
    return Json{{"image_b64", "aW1hZ2U="}};
  };
  EXPECT_FALSE(test::waitFor(chat.service.loadImage("s1", 1)));
  EXPECT_FALSE(fs::exists(chat.root() / csOwnerDigest("a1", "42") / "img_s1_1"));
}

TEST(CsChatService, AResetDuringACacheReadWipesAfterItAndFailsItsScope) {
  Chat chat;
  test::waitFor(chat.service.saveMessages("s1", {message(1, "a")}));
  test::waitFor(chat.service.rememberSession("s1"));
  // The read is started but not awaited, so the reset overtakes it. Raising the account generation
  // at once makes the read's scope stale, and the read gives an empty list although the file holds
  // a message.
  auto read = chat.service.loadCachedMessages("s1");
  auto reset = chat.service.resetForAccountChange();
  EXPECT_TRUE(test::waitFor(std::move(read)).empty());
  test::waitFor(std::move(reset));
  EXPECT_FALSE(fs::exists(chat.root()));
  EXPECT_FALSE(chat.prefs.contains("cs_cache_owner"));
  EXPECT_FALSE(chat.prefs.contains("cs_last_session_uuid_" + chat.owner()));
  // The same account afterwards starts from nothing.
  EXPECT_TRUE(test::waitFor(chat.service.loadCachedMessages("s1")).empty());
  EXPECT_FALSE(test::waitFor(chat.service.lastSession()));
}

TEST(CsChatService, AnAccountChangeWipesTheChatKeysAndTheCacheFolder) {
  test::TempDir dir;
  PreferencesStore prefs(dir.file("shared_preferences.json"));
  struct Key {
    const char* name;
    bool removed;
  };
  // Session keys go by prefix, with or without a suffix, but the owner key goes only by its exact
  // name: "cs_cache_owner2" stays, and so does "cs_last_session", which is shorter than the
  // prefix.
  const Key keys[] = {{"cs_last_session_uuid", true},  {"cs_last_session_uuid_x", true},
                      {"cs_last_session_uuid_0f3a", true}, {"cs_cache_owner", true},
                      {"cs_cache_owner2", false},         {"cs_last_session", false},
                      {"remember_email", false}};
  for (const Key& key : keys) ASSERT_TRUE(prefs.setString(key.name, "v"));
  writeFile(dir.path() / "cs_cache" / "0f3a" / "msgs_s1.json", "[]");
  writeFile(dir.path() / "cs_cache" / "img_s1_3", "bytes");
  // A neighbour whose name merely begins like the cache folder's must survive the wipe.
  writeFile(dir.path() / "cs_cache_other" / "keep", "x");

  // Built without sources, so there is no user id and no scope: the wipe must not depend on
  // either.
  CsChatService chat(prefs, dir.path());
  test::waitFor(chat.resetForAccountChange());
  EXPECT_EQ(chat.accountGeneration(), 1);
  prefs.reload();
  for (const Key& key : keys) EXPECT_EQ(prefs.contains(key.name), !key.removed) << key.name;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "cs_cache"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "cs_cache_other" / "keep"));

  // Nothing left to wipe: the change still completes.
  test::waitFor(chat.resetForAccountChange());
  EXPECT_EQ(chat.accountGeneration(), 2);
}

TEST(CsChatService, ADamagedPreferencesFileNeitherFailsTheChangeNorKeepsTheFolder) {
  test::TempDir dir;
  // This text is not valid JSON, so the chat's keys can't be found in it. Removing the folder must
  // not depend on removing the keys.
  writeFile(dir.file("shared_preferences.json"), "{ damaged");
  writeFile(dir.path() / "cs_cache" / "msgs_s1.json", "[]");
  PreferencesStore prefs(dir.file("shared_preferences.json"));
  CsChatService chat(prefs, dir.path());
  EXPECT_NO_THROW(test::waitFor(chat.resetForAccountChange()));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "cs_cache"));
  std::ifstream damaged(dir.file("shared_preferences.json"));
  // The damaged file keeps its text; the wipe must not replace it with a fresh one, which would
  // lose the other settings in it.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(damaged), {}), "{ damaged");
}

}  // namespace
}  // namespace kq
