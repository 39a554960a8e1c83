// The customer-service chat in the real program, as a user meets it: bramo on an X server of its
// own, signed in against the local test panel with the airport's "cs_enabled" on, its widgets
// pressed through the accessibility tree. The top bar's customer-service button opens the chat; a
// typed message and an agent's answer show, a picture the screen probe puts on the clipboard is
// pasted with Ctrl+V and shows as a thumbnail; a restarted program shows its cached conversation
// while the panel holds "cs.open"; a sign-out takes the cache and the chat's keys with it, and the
// next account sees none of it.
//
// Crash rows: bramo SIGKILLed after the upload's journal record (a kill switch preloaded into it),
// while the panel holds the answer of an upload it took, and after a write of the message cache;
// restarted, the same picture pasted again: the panel holds one image message, every upload of it
// sent with the same Idempotency-Key and created-at, and the cache reads back whole. Killed in the
// middle of the sign-out's wipe, the next account finds nothing of the earlier one.
//
// Privacy: the session token reaches the image endpoint only in its Authorization header, and no
// cache file or output line holds it; only the signed-in owner's cache folder exists. The update
// check the shell runs sends only its three parameters. A connect the stand-in core refuses with
// an error echoing secrets of the node's configuration reaches the chat's opening redacted, and no
// output line holds those secrets.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/connection/testing/vmess_node.h"
#include "tools/test_support/shell_process.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/test_panel.h"
#include "tools/test_support/wait.h"
#include "tools/test_support/x_input.h"

namespace kq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::kLabel;
using test::kPushButton;
using test::kTextField;
using Json = nlohmann::ordered_json;

const QString kChat = QStringLiteral("Customer Service");
const QString kInput = QStringLiteral("输入消息…");
const QString kWelcome = QStringLiteral("有什么可以帮您?");
const QString kThumbnail = QStringLiteral("View image");
const QString kProfile = QStringLiteral("Profile");
const QString kSignOut = QStringLiteral("Sign out");
constexpr const char* kStoreName = "shared_preferences.json";
constexpr const char* kImagePath = "/api/v3/client/cs/image";

std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Json readJson(const fs::path& file) { return Json::parse(readText(file), nullptr, false); }

QString q(const std::string& text) { return QString::fromStdString(text); }
QString q(const fs::path& path) { return QString::fromStdString(path.string()); }

class ChatProcessTest : public ::testing::Test {
 protected:
  explicit ChatProcessTest(std::string links = test::vmessShareLink(1) + "\n") : links_(std::move(links)) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(shell_.expectReady());
    fs::create_directories(KQ_SCREENSHOT_DIR);
    shell_.addUser(links_);
    shell_.panel().control("/airports",
                           {{"id", shell_.panel().airportId()}, {"features", {{"cs_enabled", true}}}});
    // A small picture: a paste sends it as it is, below the shrink threshold.
    QProcess convert;
    convert.start(QStringLiteral("convert"), {QStringLiteral("-size"), QStringLiteral("160x120"),
                                              QStringLiteral("gradient:#3060c0-#f0c040"), q(picture())});
    ASSERT_TRUE(convert.waitForFinished(20000) && convert.exitCode() == 0)
        << "ImageMagick's convert failed: " << convert.readAllStandardError().constData();
  }

  void TearDown() override {
    shell_.panel().control("/faults/clear");
    shell_.program().stop();
  }

  fs::path picture() const { return files_.path() / "clipboard.png"; }
  QStringList pictureOnClipboard() const {
    return {QStringLiteral("KQ_TEST_SCREEN_PROBE_CLIPBOARD_IMAGE=") + q(picture())};
  }
  fs::path cacheDir() const { return shell_.storeFile().parent_path() / "cs_cache"; }
  pid_t programPid() { return static_cast<pid_t>(shell_.program().process().processId()); }

  void openChat() {
    ASSERT_NO_FATAL_FAILURE(shell_.press(kChat));
    shell_.expectShown(kTextField, kInput, {}, 30s);
  }

  // Before a click on the field: a synchronous move to where the pointer already is never ends.
  void pointerAway() {
    ASSERT_NO_FATAL_FAILURE(test::xdotool(shell_.x(), {QStringLiteral("mousemove"), QStringLiteral("1"), QStringLiteral("1")}));
  }

  // Typed and sent with Return, as a user does; until the conversation shows it.
  void sendText(const std::string& text) {
    ASSERT_NO_FATAL_FAILURE(pointerAway());
    ASSERT_NO_FATAL_FAILURE(shell_.typeInto(kInput, text));
    ASSERT_NO_FATAL_FAILURE(test::xdotool(shell_.x(), {QStringLiteral("key"), QStringLiteral("Return")}));
    shell_.expectShown(kLabel, q(text), {}, 30s);
  }

  // The clipboard's picture pasted into the message field.
  void pastePicture() {
    ASSERT_NO_FATAL_FAILURE(pointerAway());
    ASSERT_NO_FATAL_FAILURE(shell_.typeInto(kInput, ""));
    ASSERT_NO_FATAL_FAILURE(test::xdotool(shell_.x(), {QStringLiteral("key"), QStringLiteral("ctrl+v")}));
  }

  // The panel's chat sessions of the airport.
  std::vector<Json> sessions() {
    const Json answer = shell_.panel().controlGet("/cs/sessions");
    std::vector<Json> found;
    for (const Json& session : answer["sessions"]) found.push_back(session);
    return found;
  }
  std::string sessionUuid() {
    EXPECT_TRUE(test::waitUntil([&] { return !sessions().empty(); }, 30s)) << "no chat session was opened";
    const std::vector<Json> all = sessions();
    return all.empty() ? std::string() : all.back()["session_uuid"].get<std::string>();
  }
  std::size_t imageMessages() {
    std::size_t images = 0;
    for (const Json& session : sessions())
      for (const Json& message : session["messages"]) images += message["content_type"] == "image" ? 1 : 0;
    return images;
  }

  std::vector<Json> imageRequests(const char* method) {
    std::vector<Json> found;
    for (const Json& entry : test::entriesOnPath(shell_.panel(), kImagePath))
      if (entry["method"] == method) found.push_back(entry);
    return found;
  }

  // The panel holds one image message, and every upload of it carried the same operation.
  void expectOneImageMessageOfOneOperation() {
    EXPECT_TRUE(test::waitUntil([&] { return imageMessages() == 1; }, 30s)) << imageMessages() << " image messages";
    std::set<std::string> operations;
    const std::vector<Json> uploads = imageRequests("POST");
    for (const Json& entry : uploads)
      operations.insert(test::headerOf(entry, "idempotency-key").value_or("(none)") + " at " +
                        test::headerOf(entry, "x-client-operation-created-at").value_or("(none)"));
    EXPECT_GE(uploads.size(), 1u);
    EXPECT_EQ(operations.size(), 1u) << testing::PrintToString(operations);
  }

  // The folders of the cache, one per owner.
  std::set<std::string> owners() const {
    std::set<std::string> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(cacheDir(), error))
      if (entry.is_directory()) found.insert(entry.path().filename().string());
    return found;
  }

  std::vector<std::string> chatKeysInStore() const {
    std::vector<std::string> keys;
    const Json store = readJson(shell_.storeFile());
    if (store.is_object())
      for (const auto& [key, value] : store.items())
        if (key.rfind("cs_", 0) == 0) keys.push_back(key);
    return keys;
  }

  void signOut() {
    ASSERT_NO_FATAL_FAILURE(shell_.press(kProfile));
    ASSERT_NO_FATAL_FAILURE(shell_.press(kSignOut));
  }

  // A new panel user signed in through the sign-in screen shown since `mark`, until the shell shows.
  void signInAsNewUser(qsizetype mark, const std::string& name = "second") {
    const std::string email = name + "-" + std::to_string(::getpid()) + "@example.test";
    const std::string password = name + "-password-" + std::to_string(::getpid());
    shell_.panel().control("/users", {{"email", email}, {"password", password}});
    const QRegularExpression form(QStringLiteral(R"(\[ScreenProbe\] sign-in shown (email=\S+ password=\S+ submit=\S+))"));
    QString placement;
    ASSERT_TRUE(shell_.program().waitForOutputWhere(
        [&] {
          QRegularExpressionMatch last;
          auto matches = form.globalMatch(QString::fromUtf8(shell_.program().output().mid(mark)));
          while (matches.hasNext()) last = matches.next();
          placement = last.captured(1);
          return !placement.isEmpty();
        },
        60s))
        << shell_.program().output().constData();
    const qsizetype signedIn = shell_.program().output().size();
    ASSERT_NO_FATAL_FAILURE(test::signInThrough(shell_.x(), placement, email, password));
    ASSERT_TRUE(shell_.program().waitForOutputWhere(
        [&] { return shell_.program().output().indexOf("[ScreenProbe] shell shown", signedIn) >= 0; }, 60s))
        << shell_.program().output().constData();
  }

  test::TempDir files_;
  // Last: the program ends before the test's files go.
  std::string links_;
  test::ShellProcess shell_{{KQ_BRAMO_PATH, KQ_APP_PATH, KQ_SCREEN_PROBE_APP_PATH, KQ_PANEL_SETTINGS_FILE}};
};

using SupportChatProcess = ChatProcessTest;

TEST_F(SupportChatProcess, AConversationShowsIsCachedAcrossARestartAndLeavesWithTheAccount) {
  ASSERT_NO_FATAL_FAILURE(shell_.startSignedIn(pictureOnClipboard()));
  ASSERT_NO_FATAL_FAILURE(openChat());
  shell_.expectShown(kLabel, kWelcome);
  ASSERT_NO_FATAL_FAILURE(sendText("Hello from the desktop"));
  const std::string uuid = sessionUuid();
  ASSERT_FALSE(uuid.empty());

  // An agent's answer shows within one poll (3 s), give or take the tree's own lookups.
  shell_.panel().control("/cs/messages", {{"session_uuid", uuid}, {"role", "agent"}, {"text", "An agent answers"}});
  const auto added = std::chrono::steady_clock::now();
  shell_.expectShown(kLabel, QStringLiteral("An agent answers"), {}, 15s);
  EXPECT_LT(std::chrono::steady_clock::now() - added, 8s);

  ASSERT_NO_FATAL_FAILURE(pastePicture());
  shell_.expectShown(kPushButton, kThumbnail, {}, 30s);
  EXPECT_TRUE(test::waitUntil([&] { return imageMessages() == 1; }, 20s));
  ASSERT_NO_FATAL_FAILURE(test::captureScreen(shell_.x(), fs::path(KQ_SCREENSHOT_DIR) / "support_chat_conversation.png"));

  // Restarted while the panel holds every "cs.open": the conversation comes from the cache.
  shell_.panel().control("/faults", {{"kind", "delay"}, {"hold", true}, {"action", "cs.open"}, {"times", nullptr}});
  ASSERT_NO_FATAL_FAILURE(shell_.restart());
  ASSERT_NO_FATAL_FAILURE(openChat());
  shell_.expectShown(kLabel, QStringLiteral("Hello from the desktop"));
  shell_.expectShown(kLabel, QStringLiteral("An agent answers"));
  shell_.expectShown(kPushButton, kThumbnail);
  EXPECT_GE(shell_.panel().controlGet("/faults/held")["held"].get<int>(), 1) << "the panel answered the open";
  ASSERT_NO_FATAL_FAILURE(test::captureScreen(shell_.x(), fs::path(KQ_SCREENSHOT_DIR) / "support_chat_cached.png"));
  shell_.panel().control("/faults/clear");

  // Signed out: the cache and the chat's keys go with the account.
  const std::set<std::string> before = owners();
  ASSERT_EQ(before.size(), 1u) << testing::PrintToString(before);
  EXPECT_FALSE(chatKeysInStore().empty());
  const qsizetype mark = shell_.program().output().size();
  ASSERT_NO_FATAL_FAILURE(signOut());
  EXPECT_TRUE(test::waitUntil([&] { return owners().empty() && chatKeysInStore().empty(); }, 30s))
      << "left: " << testing::PrintToString(owners()) << " " << testing::PrintToString(chatKeysInStore());

  // Another account sees none of it.
  ASSERT_NO_FATAL_FAILURE(signInAsNewUser(mark));
  ASSERT_NO_FATAL_FAILURE(openChat());
  shell_.expectShown(kLabel, kWelcome);
  shell_.expectGone(kLabel, QStringLiteral("Hello from the desktop"), 5s);
  shell_.expectGone(kPushButton, kThumbnail, 5s);
  for (const std::string& owner : owners()) EXPECT_FALSE(before.count(owner)) << "the earlier account's folder is back";
}

using ChatPrivacy = ChatProcessTest;

TEST_F(ChatPrivacy, TheSessionTokenGoesOnlyInTheImageRequestsAuthorizationAndOnlyTheOwnersFilesExist) {
  ASSERT_NO_FATAL_FAILURE(shell_.startSignedIn(pictureOnClipboard()));
  ASSERT_NO_FATAL_FAILURE(openChat());
  ASSERT_NO_FATAL_FAILURE(sendText("A private question"));
  ASSERT_NO_FATAL_FAILURE(pastePicture());
  shell_.expectShown(kPushButton, kThumbnail, {}, 30s);
  ASSERT_TRUE(test::waitUntil([&] { return imageMessages() == 1; }, 20s));
  // A cache that lost its picture fetches it again: a download too.
  shell_.program().stop();
  for (const auto& entry : fs::recursive_directory_iterator(cacheDir()))
    if (entry.path().filename().string().rfind("img_", 0) == 0) fs::remove(entry.path());
  ASSERT_NO_FATAL_FAILURE(shell_.startAgain());
  ASSERT_TRUE(shell_.program().waitForOutput("[ScreenProbe] shell shown", 60s));
  ASSERT_NO_FATAL_FAILURE(openChat());
  shell_.expectShown(kPushButton, kThumbnail, {}, 30s);

  const std::vector<Json> uploads = imageRequests("POST");
  const std::vector<Json> downloads = imageRequests("GET");
  ASSERT_FALSE(uploads.empty());
  ASSERT_FALSE(downloads.empty());
  const std::string bearer = test::headerOf(uploads.front(), "authorization").value_or("");
  ASSERT_EQ(bearer.rfind("Bearer ", 0), 0u) << bearer;
  const std::string token = bearer.substr(7);
  ASSERT_GE(token.size(), 16u);
  const std::string origin = uploads.front()["origin"].dump();
  for (const Json& entry : test::entriesOnPath(shell_.panel(), kImagePath)) {
    EXPECT_EQ(entry["origin"].dump(), origin) << "an image request went elsewhere";
    EXPECT_EQ(test::headerOf(entry, "authorization").value_or(""), "Bearer " + token);
    for (const Json& header : entry["headers"]) {
      if (QString::fromStdString(header[0].get<std::string>()).compare(QStringLiteral("authorization"),
                                                                        Qt::CaseInsensitive) == 0)
        continue;
      EXPECT_EQ(header.dump().find(token), std::string::npos) << "the token in " << header.dump();
    }
    EXPECT_EQ(entry["body"].dump().find(token), std::string::npos) << "the token in an image request's body";
  }

  // Only the owner's folder, private; no cache file or output line holds the token.
  shell_.program().stop();
  const std::set<std::string> folders = owners();
  EXPECT_EQ(folders.size(), 1u) << testing::PrintToString(folders);
  for (const auto& entry : fs::recursive_directory_iterator(cacheDir())) {
    struct stat info {};
    ASSERT_EQ(::stat(entry.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, entry.is_directory() ? 0700u : 0600u) << entry.path();
    if (entry.is_regular_file()) {
      EXPECT_EQ(readText(entry.path()).find(token), std::string::npos) << "the token in " << entry.path();
    }
  }
  EXPECT_EQ(shell_.program().output().indexOf(QByteArray::fromStdString(token)), -1) << "the token in the output";
}

using SupportPrivacy = ChatProcessTest;

// The update check the shell runs after its start: the panel sees exactly its three parameters.
TEST_F(SupportPrivacy, TheUpdateCheckSendsOnlyThePlatformItsVersionCodeAndTheOsText) {
  ASSERT_NO_FATAL_FAILURE(shell_.startSignedIn());
  std::vector<Json> checks;
  ASSERT_TRUE(test::waitUntil([&] { return !(checks = test::entriesOfAction(shell_.panel(), "app.check_update")).empty(); },
                              30s))
      << "no update check reached the panel";
  const Json& request = checks.front()["request"];
  ASSERT_TRUE(request.is_object() && request.contains("p")) << request.dump();
  std::set<std::string> keys;
  for (const auto& [key, value] : request["p"].items()) keys.insert(key);
  EXPECT_EQ(keys, (std::set<std::string>{"platform", "version_code", "os_version"})) << request.dump();
  EXPECT_EQ(request["p"].value("platform", ""), "linux");
  EXPECT_TRUE(request["p"]["version_code"].is_number_integer()) << request.dump();
}

// The account's one node names a transport made of secrets: a token, a subscription address and
// an e-mail. The stand-in core refuses that configuration with an error echoing it, which becomes
// the last connect failure the chat's opening reports.
class ChatConnectFailurePrivacy : public ChatProcessTest {
 protected:
  static constexpr const char* kCanaries[] = {"abcdef123456", "s3cr3t", "alice@example.com", "sub.example.com/api"};

  static std::string canaryLink() {
    const Json link = {{"v", "2"},  {"ps", "Canary"}, {"add", "127.0.0.1"}, {"port", "1"},
                       {"id", test::kStackUuid}, {"aid", "0"},
                       {"net", "token=abcdef123456 https://sub.example.com/api/v1/client/subscribe?token=s3cr3t alice@example.com"},
                       {"type", "none"}, {"tls", ""}};
    return "vmess://" + QByteArray::fromStdString(link.dump()).toBase64().toStdString() + "\n";
  }

  ChatConnectFailurePrivacy() : ChatProcessTest(canaryLink()) {}
};

TEST_F(ChatConnectFailurePrivacy, AFailedConnectsSecretsReachTheOpeningRedactedAndNoOutputLine) {
  // Listeners on ports of this test only: the desktop's proxy is another test's subject.
  const test::StackPorts ports = test::freeStackPorts();
  shell_.writeStore({{"settings_local_http_port", ports.http},
                     {"settings_local_socks_port", ports.socks},
                     {"settings_tunnel_mode", "proxy_only"}});
  ASSERT_NO_FATAL_FAILURE(shell_.startSignedIn());
  ASSERT_NO_FATAL_FAILURE(shell_.press(QStringLiteral("Start secure connection")));
  // The refused start leaves the button offering to start again.
  (void)test::waitUntil([] { return false; }, 5s);
  shell_.expectShown(kPushButton, QStringLiteral("Start secure connection"), {}, 60s);
  ASSERT_NO_FATAL_FAILURE(openChat());
  std::vector<Json> opens;
  ASSERT_TRUE(test::waitUntil([&] { return !(opens = test::entriesOfAction(shell_.panel(), "cs.open")).empty(); }, 30s));
  const Json& request = opens.back()["request"];
  const Json diag = request.is_object() && request.contains("p") ? request["p"].value("diag_context", Json()) : Json();
  ASSERT_TRUE(diag.is_object() && diag.contains("last_error_message")) << request.dump();
  const std::string sent = request.dump();
  // The core's refusal, its echo of the secrets redacted in place.
  const std::string carried = diag["last_error_message"].dump();
  EXPECT_NE(carried.find("not supported"), std::string::npos) << "not the core's refusal: " << sent;
  EXPECT_NE(carried.find("<email-redacted>"), std::string::npos) << "the secrets never reached the failure: " << sent;
  const std::string output = shell_.program().output().toStdString();
  for (const char* canary : kCanaries) {
    EXPECT_EQ(sent.find(canary), std::string::npos) << canary << " in " << sent;
    EXPECT_EQ(output.find(canary), std::string::npos) << canary << " in the program's output";
  }
}

// The kill switch preloaded into a start: armed by a file of the test, it ends bramo right after
// the `killAt`-th rename onto a file named `file`.
class SupportChatKill : public ChatProcessTest {
 protected:
  QStringList killSwitch(const std::string& file, int killAt) const {
    return pictureOnClipboard() + QStringList{
        QStringLiteral("LD_PRELOAD=") + QString::fromUtf8(KQ_WRITE_KILL_PRELOAD_PATH),
        // The sanitizers' runtime then comes after the switch, which needs none of it.
        QStringLiteral("ASAN_OPTIONS=") + qEnvironmentVariable("ASAN_OPTIONS") + QStringLiteral(":verify_asan_link_order=0"),
        QStringLiteral("KQ_TEST_WRITE_KILL_FILE=") + q(file),
        QStringLiteral("KQ_TEST_WRITE_KILL_ARMED=") + q(armed()),
        QStringLiteral("KQ_TEST_WRITE_KILL_KEPT=") + q(kept()),
        QStringLiteral("KQ_TEST_WRITE_KILL_AT=") + QString::number(killAt)};
  }
  fs::path armed() const { return files_.path() / "armed"; }
  fs::path kept() const { return files_.path() / "kept"; }
  void arm() const {
    fs::remove_all(kept());
    fs::create_directories(kept());
    std::ofstream(armed()).put('\n');
  }

  void expectKilled() {
    QProcess& process = shell_.program().process();
    ASSERT_TRUE(process.waitForFinished(60000)) << "not killed\n" << shell_.program().output().constData();
    EXPECT_EQ(process.exitStatus(), QProcess::CrashExit);
    fs::remove(armed());
  }

  // Started again without the switch; until the shell shows.
  void startAgainUnarmed() {
    shell_.useExtraEnvironment(pictureOnClipboard());
    ASSERT_NO_FATAL_FAILURE(shell_.startAgain());
    ASSERT_TRUE(shell_.program().waitForOutput("[ScreenProbe] shell shown", 60s)) << shell_.program().output().constData();
  }
};

TEST_F(SupportChatKill, KilledAfterTheUploadsJournalRecordTheRetrySendsOneImage) {
  ASSERT_NO_FATAL_FAILURE(shell_.startSignedIn(killSwitch(kStoreName, 1)));
  ASSERT_NO_FATAL_FAILURE(openChat());
  ASSERT_NO_FATAL_FAILURE(sendText("Before the picture"));
  const Json store = readJson(shell_.storeFile());
  ASSERT_NO_FATAL_FAILURE(arm());
  ASSERT_NO_FATAL_FAILURE(pastePicture());
  ASSERT_NO_FATAL_FAILURE(expectKilled());
  // The write it died after filed the upload, and nothing was sent.
  const Json filed = readJson(kept() / "1");
  std::string added;
  for (const auto& [key, value] : filed.items())
    if (!store.contains(key) || store[key] != value) added += " " + key;
  EXPECT_NE(added.find("client_mutation"), std::string::npos) << "killed after another write:" << added;
  EXPECT_TRUE(imageRequests("POST").empty());

  ASSERT_NO_FATAL_FAILURE(startAgainUnarmed());
  ASSERT_NO_FATAL_FAILURE(openChat());
  shell_.expectShown(kLabel, QStringLiteral("Before the picture"));
  ASSERT_NO_FATAL_FAILURE(pastePicture());
  shell_.expectShown(kPushButton, kThumbnail, {}, 30s);
  expectOneImageMessageOfOneOperation();
}

TEST_F(SupportChatKill, KilledWhileThePanelHoldsTheUploadsAnswerTheRetryReplaysIt) {
  ASSERT_NO_FATAL_FAILURE(shell_.startSignedIn(pictureOnClipboard()));
  ASSERT_NO_FATAL_FAILURE(openChat());
  ASSERT_NO_FATAL_FAILURE(sendText("Before the picture"));
  const int hold =
      shell_.panel().control("/faults", {{"kind", "delay"}, {"hold", true}, {"path", kImagePath}})["id"].get<int>();
  ASSERT_NO_FATAL_FAILURE(pastePicture());
  ASSERT_TRUE(test::waitUntil([&] { return shell_.panel().controlGet("/faults/held")["held"].get<int>() == 1; }, 30s));
  ::kill(programPid(), SIGKILL);
  ASSERT_TRUE(shell_.program().process().waitForFinished(20000));
  // The panel finishes the upload it took; its answer is lost with the program.
  shell_.panel().control("/faults/release", {{"id", hold}});
  ASSERT_TRUE(test::waitUntil([&] { return imageMessages() == 1; }, 20s));

  ASSERT_NO_FATAL_FAILURE(startAgainUnarmed());
  ASSERT_NO_FATAL_FAILURE(openChat());
  shell_.expectShown(kLabel, QStringLiteral("Before the picture"));
  ASSERT_NO_FATAL_FAILURE(pastePicture());
  ASSERT_TRUE(test::waitUntil([&] { return imageRequests("POST").size() >= 2; }, 30s)) << "the retry was not sent";
  shell_.expectShown(kPushButton, kThumbnail, {}, 30s);
  expectOneImageMessageOfOneOperation();
}

TEST_F(SupportChatKill, KilledAfterACacheWriteTheNextStartReadsTheWholeCache) {
  ASSERT_NO_FATAL_FAILURE(shell_.startSignedIn(pictureOnClipboard()));
  ASSERT_NO_FATAL_FAILURE(openChat());
  ASSERT_NO_FATAL_FAILURE(sendText("Kept in the cache"));
  const std::string uuid = sessionUuid();
  ASSERT_FALSE(uuid.empty());
  shell_.program().stop();

  const std::string messages = "msgs_" + uuid + ".json";
  shell_.useExtraEnvironment(killSwitch(messages, 1));
  ASSERT_NO_FATAL_FAILURE(arm());
  ASSERT_NO_FATAL_FAILURE(shell_.startAgain());
  ASSERT_TRUE(shell_.program().waitForOutput("[ScreenProbe] shell shown", 60s));
  ASSERT_NO_FATAL_FAILURE(openChat());
  // A new message is written to the cache, if the open's own write has not come first.
  if (!shell_.program().process().waitForFinished(8000)) {
    ASSERT_NO_FATAL_FAILURE(pointerAway());
    ASSERT_NO_FATAL_FAILURE(shell_.typeInto(kInput, "Written as it died"));
    ASSERT_NO_FATAL_FAILURE(test::xdotool(shell_.x(), {QStringLiteral("key"), QStringLiteral("Return")}));
  }
  ASSERT_NO_FATAL_FAILURE(expectKilled());
  ASSERT_TRUE(fs::exists(kept() / "1"));
  const Json written = readJson(kept() / "1");
  ASSERT_FALSE(written.is_discarded()) << "a torn cache file: " << readText(kept() / "1");
  EXPECT_NE(written.dump().find("Kept in the cache"), std::string::npos) << written.dump();

  // The next start shows the cached conversation before the panel answers.
  shell_.panel().control("/faults", {{"kind", "delay"}, {"hold", true}, {"action", "cs.open"}, {"times", nullptr}});
  ASSERT_NO_FATAL_FAILURE(startAgainUnarmed());
  ASSERT_NO_FATAL_FAILURE(openChat());
  shell_.expectShown(kLabel, QStringLiteral("Kept in the cache"));
}

// Killed inside the sign-out's wipe: the cache folder is gone, one of the chat's two preferences is
// removed and the other is not. Whatever start comes next, the next account sees nothing of the
// earlier one: neither its folder, nor its last session, nor its messages.
TEST_F(SupportChatKill, KilledDuringTheSignOutWipeTheNextAccountFindsNothingOfTheEarlierOne) {
  ASSERT_NO_FATAL_FAILURE(shell_.startSignedIn(pictureOnClipboard()));
  ASSERT_NO_FATAL_FAILURE(openChat());
  ASSERT_NO_FATAL_FAILURE(sendText("Before the sign-out"));
  const std::set<std::string> before = owners();
  ASSERT_EQ(before.size(), 1u) << testing::PrintToString(before);
  const std::vector<std::string> keys = chatKeysInStore();
  ASSERT_EQ(keys.size(), 2u) << testing::PrintToString(keys);
  const Json store = readJson(shell_.storeFile());
  shell_.program().stop();

  // Started with the switch set to the wipe's first preference removal, whichever key goes first.
  QStringList environment = killSwitch(kStoreName, 0);
  environment << QStringLiteral("KQ_TEST_WRITE_KILL_LACKING=\"") + q(keys[0]) + QStringLiteral("\"|\"") + q(keys[1]) +
                     QStringLiteral("\"");
  shell_.useExtraEnvironment(environment);
  ASSERT_NO_FATAL_FAILURE(shell_.startAgain());
  ASSERT_TRUE(shell_.program().waitForOutput("[ScreenProbe] shell shown", 60s)) << shell_.program().output().constData();
  // Armed once the profile shows: opening it writes the store too.
  ASSERT_NO_FATAL_FAILURE(shell_.press(kProfile));
  shell_.expectShown(kPushButton, kSignOut);
  ASSERT_NO_FATAL_FAILURE(arm());
  ASSERT_NO_FATAL_FAILURE(shell_.press(kSignOut));
  ASSERT_NO_FATAL_FAILURE(expectKilled());
  const Json written = readJson(shell_.storeFile());
  std::size_t left = 0;
  for (const std::string& key : keys) left += written.is_object() && written.contains(key) ? 1 : 0;
  EXPECT_EQ(left, 1u) << "killed after another write: " << written.dump();
  EXPECT_TRUE(owners().empty()) << testing::PrintToString(owners());

  // Started again: still signed in (the credentials go after the wipe) or at the sign-in screen.
  shell_.useExtraEnvironment(pictureOnClipboard());
  ASSERT_NO_FATAL_FAILURE(shell_.startAgain());
  ASSERT_TRUE(shell_.program().waitForOutputWhere(
      [&] {
        const QByteArray& output = shell_.program().output();
        return output.contains("[ScreenProbe] shell shown") || output.contains("[ScreenProbe] sign-in shown");
      },
      60s))
      << shell_.program().output().constData();
  qsizetype mark = 0;
  if (!shell_.program().output().contains("[ScreenProbe] sign-in shown")) {
    mark = shell_.program().output().size();
    ASSERT_NO_FATAL_FAILURE(signOut());
  }
  ASSERT_NO_FATAL_FAILURE(signInAsNewUser(mark));
  ASSERT_NO_FATAL_FAILURE(openChat());
  shell_.expectShown(kLabel, kWelcome);
  shell_.expectGone(kLabel, QStringLiteral("Before the sign-out"), 5s);
  for (const std::string& owner : owners()) EXPECT_FALSE(before.count(owner)) << "the earlier account's folder is back";
  const Json now = readJson(shell_.storeFile());
  for (const std::string& key : keys) {
    if (key.rfind("cs_last_session_uuid_", 0) == 0) {
      EXPECT_FALSE(now.contains(key)) << key;
    }
    if (now.contains(key)) {
      EXPECT_NE(now[key], store[key]) << key << " still names the earlier account";
    }
  }
}

}  // namespace
}  // namespace kq
