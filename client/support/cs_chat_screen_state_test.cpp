// The chat page's behaviour over the real service, a scripted panel and the fake clock: the start
// with and without a cached conversation, the poll and its banner, closed sessions, the image
// preparation of sends and retries, paste and the send guards, and the opening context.
#include "client/support/cs_chat_screen_state.h"

#include <gtest/gtest.h>

#include <QtCore/QByteArray>

#include "client/foundation/text/sha256_text.h"
#include "client/support/testing/chat_image_fixtures.h"
#include "client/support/ui/cs_chat_image_shrink.h"
#include "client/support/testing/cs_chat_fixture.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Only the sequence number varies and the text follows from it, 5 giving "m5", so a cache or a
// history page can be written as a plain list of numbers.
CsMessage agent(std::int64_t seq) {
  CsMessage m;
  m.seq = seq;
  m.role = "agent";
  m.text = "m" + std::to_string(seq);
  return m;
}

// A cs.history reply built with the same toJson that the service uses for its cache file. An empty
// list still gives a messages array, so a reply can change the status alone.
Json page(const std::string& status, std::vector<std::int64_t> seqs) {
  Json messages = Json::array();
  for (std::int64_t seq : seqs) messages.push_back(agent(seq).toJson());
  return Json{{"status", status}, {"messages", messages}};
}

// Undoes the base64 of an uploaded image so that tests compare picture bytes. The params must hold
// image_b64, because indexing a const object does not check for a missing key.
std::string decoded(const Json& params) {
  return QByteArray::fromBase64(QByteArray::fromStdString(params["image_b64"].get<std::string>())).toStdString();
}

// Joins the fixture's service and scripted panel to a page whose callbacks only record what the
// screen asked for. The callbacks capture this, so a Screen has to stay where it was built and is
// never copied or moved.
struct Screen : test::ChatFixture {
  test::FakeClock clock;
  int rebuilds = 0;
  int scrolls = 0;
  std::vector<std::string> snacks;
  std::vector<std::string> sendErrors;
  std::string input;
  int clears = 0;
  int textPastes = 0;
  // No value stands for a clipboard without an image, which is where every test starts unless it
  // sets one.
  std::optional<std::string> clipboardImage;
  std::optional<std::string> picked;
  // This and the flows are read when the screen asks for them, not when it is built, so a test may
  // fill them in after construction.
  CsConnectFailure failure;
  std::optional<std::string> flows;
  std::shared_ptr<CsChatScreenState> state;

  // Scripts a panel where everything works: session s1, an open and empty conversation, sends
  // answered with sequence number 1. A test replaces single answers before or after boot, and the
  // next call uses the replacement.
  explicit Screen(std::optional<std::string> nodeName = std::nullopt) {
    openAnswers("s1");
    panel.answers["cs.history"] = [](const Json&) { return Json{{"status", "open"}, {"messages", Json::array()}}; };
    panel.answers["cs.send"] = [](const Json&) { return Json{{"seq", 1}}; };
    panel.answers["cs.send_image"] = [](const Json&) { return Json{{"seq", 1}}; };
    CsChatPage p;
    p.rebuild = [this] { ++rebuilds; };
    p.scrollToBottom = [this] { ++scrolls; };
    // The text of an exception_ptr can only be reached by rethrowing it. Anything not derived from
    // std::exception would leave this callback instead of being recorded.
    p.showSendError = [this](std::exception_ptr e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& error) {
        sendErrors.push_back(error.what());
      }
    };
    p.showSnack = [this](std::string text) { snacks.push_back(std::move(text)); };
    p.inputText = [this] { return input; };
    p.clearInput = [this] {
      input.clear();
      ++clears;
    };
    p.readClipboardImage = [this] { return clipboardImage; };
    p.pasteClipboardText = [this] { ++textPastes; };
    // Returns a copy, so the picked bytes stay set for a second pick.
    p.pickImageFile = [this]() -> QCoro::Task<std::optional<std::string>> { co_return std::optional<std::string>(picked); };
    p.clearImageMemory = [] {};
    p.chineseUi = [] { return false; };
    CsChatContext c;
    c.loginGeneration = [this] { return login; };
    c.osVersion = [] { return std::optional<std::string>("Debian GNU/Linux 12"); };
    c.networkType = [] { return std::optional<std::string>("ethernet"); };
    c.lastConnectFailure = [this] { return failure; };
    // The argument is ignored: the screen gets the same flows whatever it asks for.
    c.recentFlowsJson = [this](std::int64_t) { return flows; };
    c.platform = "linux";
    c.shrinkImage = &shrinkChatImage;
    state = std::make_shared<CsChatScreenState>(service, clock, std::move(c), std::move(p), std::move(nodeName));
  }
  // Runs while the clock, the recorded fields and the fixture still exist, since members and bases
  // are destroyed after this body. A poll timer or callback still active later would reach into
  // destroyed objects.
  ~Screen() { state->dispose(); }
  // Leaves behind what an earlier visit would have: the messages and the remembered session. Both
  // are needed, because the start finds the cached conversation through the last session. Each
  // write is waited for, so boot cannot overtake it.
  void cache(const std::string& uuid, std::vector<std::int64_t> seqs) {
    std::vector<CsMessage> messages;
    for (std::int64_t seq : seqs) messages.push_back(agent(seq));
    test::waitFor(service.saveMessages(uuid, messages));
    test::waitFor(service.rememberSession(uuid));
  }
  // The since value of each history call shows from which message the screen believed it had to
  // catch up.
  std::vector<std::int64_t> sinces() const {
    std::vector<std::int64_t> out;
    for (const Json& call : panel.callsOf("cs.history")) out.push_back(call["since"].get<std::int64_t>());
    return out;
  }
};

// The count is taken inside the cs.open answer, while boot is still waiting for it, so 3 proves
// that the cache was shown before the panel replied. The first poll then asks from 5, the highest
// cached number.
TEST(CsChatScreenState, ACachedConversationShowsBeforeTheOpenAndTheSameSessionPollsOnlyNewer) {
  Screen screen;
  screen.cache("s1", {3, 4, 5});
  std::size_t shownAtOpen = 0;
  screen.panel.answers["cs.open"] = [&](const Json&) {
    shownAtOpen = screen.state->messages().size();
    return Json{{"session_uuid", "s1"}};
  };
  test::waitFor(screen.state->boot());
  EXPECT_EQ(shownAtOpen, 3u);
  EXPECT_EQ(screen.sinces(), std::vector<std::int64_t>{5});
  EXPECT_FALSE(screen.state->loading());
  EXPECT_TRUE(screen.state->polling());
}

// The cache belongs to s0 but the panel opens s1. The two cached messages must vanish, and the
// poll must start at 0: asking from 4 would skip the first messages of the new conversation.
TEST(CsChatScreenState, ANewSessionSwitchesToItsOwnCacheAndPollsFromZero) {
  Screen screen;
  screen.cache("s0", {3, 4});
  test::waitFor(screen.state->boot());
  EXPECT_EQ(screen.state->sessionUuid(), "s1");
  EXPECT_TRUE(screen.state->messages().empty());
  EXPECT_EQ(screen.sinces(), std::vector<std::int64_t>{0});
  // Remembered for the next start.
  EXPECT_EQ(test::waitFor(screen.service.lastSession()), "s1");
}

// Both runs end the loading state and start no poll. They differ in what the user sees: the cached
// message without an error, or an empty page with one.
TEST(CsChatScreenState, AFailedOpenKeepsTheCacheQuietOrShowsItsErrorWhenThereIsNone) {
  for (bool cached : {true, false}) {
    Screen screen;
    if (cached) screen.cache("s1", {1});
    screen.panel.answers["cs.open"] = [](const Json&) -> Json { throw StateError("panel down"); };
    test::waitFor(screen.state->boot());
    EXPECT_FALSE(screen.state->loading()) << cached;
    EXPECT_FALSE(screen.state->polling()) << cached;
    EXPECT_EQ(screen.state->messages().size(), cached ? 1u : 0u);
    if (cached) {
      EXPECT_FALSE(screen.state->openError());
    } else {
      ASSERT_TRUE(screen.state->openError());
      // The text is matched by its start and by the presence of a diagnostic code, so the code
      // itself may vary.
      EXPECT_TRUE(screen.state->openError()->starts_with("Support is temporarily unavailable. Please retry later."))
          << *screen.state->openError();
      EXPECT_NE(screen.state->openError()->find("Diagnostic code"), std::string::npos) << *screen.state->openError();
    }
  }
}

// The login changes while the open is being answered, so the reply belongs to a login that is
// over. The screen must take nothing from it: no session, no error, no poll, and loading stays as
// it was.
TEST(CsChatScreenState, AStartOutlivedByItsLoginEndsSilently) {
  Screen screen;
  screen.panel.answers["cs.open"] = [&](const Json&) {
    ++screen.login;
    return Json{{"session_uuid", "s1"}};
  };
  test::waitFor(screen.state->boot());
  EXPECT_FALSE(screen.state->sessionUuid());
  EXPECT_FALSE(screen.state->openError());
  EXPECT_TRUE(screen.state->loading());
  EXPECT_EQ(screen.panel.count("cs.history"), 0u);
}

// 199 cached and 3 polled messages make 202, so the two oldest go and the list runs from 3 to 202.
// The saved conversation is cut to the same 200, otherwise the cache would grow with each poll.
TEST(CsChatScreenState, MergingKeepsTheLastTwoHundred) {
  Screen screen;
  std::vector<std::int64_t> seqs;
  for (std::int64_t seq = 1; seq <= 199; ++seq) seqs.push_back(seq);
  screen.cache("s1", seqs);
  screen.panel.answers["cs.history"] = [](const Json&) { return page("agent", {200, 201, 202}); };
  test::waitFor(screen.state->boot());
  ASSERT_EQ(screen.state->messages().size(), 200u);
  EXPECT_EQ(screen.state->messages().front().seq, 3);
  EXPECT_EQ(screen.state->messages().back().seq, 202);
  EXPECT_EQ(screen.state->lastSeq(), 202);
  EXPECT_EQ(screen.state->status(), "agent");
  EXPECT_EQ(test::waitFor(screen.service.loadCachedMessages("s1")).size(), 200u);
}

// Only the changes that alter the page may rebuild it: the third failure shows the banner, the
// fourth adds nothing, and the success removes it.
TEST(CsChatScreenState, TheBannerComesWithTheThirdFailedPollAndGoesWithTheNextSuccess) {
  Screen screen;
  test::waitFor(screen.state->boot());
  bool failing = true;
  screen.panel.answers["cs.history"] = [&](const Json&) -> Json {
    if (failing) throw StateError("poll failed");
    return page("open", {});
  };
  // Rebuilds made by the start are left out of the count.
  const int before = screen.rebuilds;
  std::vector<int> rebuildsAfterEach;
  for (int i = 0; i < 4; ++i) {
    screen.clock.advance(3s);
    // Advancing the clock only fires the timer. The poll's coroutine finishes in the event loop,
    // so the counts are right only after draining it.
    test::drainEvents();
    rebuildsAfterEach.push_back(screen.rebuilds - before);
  }
  EXPECT_EQ(rebuildsAfterEach, (std::vector<int>{0, 0, 1, 1}));
  EXPECT_EQ(screen.state->pollFailures(), 4);
  failing = false;
  screen.clock.advance(3s);
  test::drainEvents();
  EXPECT_EQ(screen.state->pollFailures(), 0);
  EXPECT_EQ(screen.rebuilds - before, 2);  // the banner went, although the status did not change
  // One poll from the start, four failed ones and the success make 6, one for each 3 second step.
  EXPECT_EQ(screen.panel.count("cs.history"), 6u);  // no back-off
}

// The session ends through a poll reply, not at the start, so this also shows that a running timer
// is stopped by it.
TEST(CsChatScreenState, AClosedSessionStopsPollingForGoodAndRefusesSends) {
  for (const char* ended : {"resolved", "closed"}) {
    Screen screen;
    test::waitFor(screen.state->boot());
    screen.panel.answers["cs.history"] = [&](const Json&) { return page(ended, {}); };
    screen.clock.advance(3s);
    test::drainEvents();
    EXPECT_TRUE(screen.state->isClosed()) << ended;
    EXPECT_FALSE(screen.state->polling()) << ended;
    // Coming back to the foreground normally restarts the poll, so the pair checks that a closed
    // session is exempt from that.
    screen.state->onAppLifecycleChanged(AppLifecycleState::paused);
    screen.state->onAppLifecycleChanged(AppLifecycleState::resumed);
    EXPECT_FALSE(screen.state->polling()) << ended;
    // Counts calls of every method, so a history poll sneaking in with a refused send would be
    // noticed too.
    const std::size_t calls = screen.panel.calls.size();
    screen.input = "hello";
    screen.clipboardImage = "png";
    test::waitFor(screen.state->sendText());
    test::waitFor(screen.state->sendImage("png"));
    test::waitFor(screen.state->pasteFromClipboard());
    EXPECT_EQ(screen.panel.calls.size(), calls) << ended;
    // A refused image paste must not fall through to pasting text.
    EXPECT_EQ(screen.textPastes, 0) << ended;
  }
}

// Nine seconds are three poll intervals, yet the count stays at the one poll of the start.
// Inactive alone does not bring the poll back. Resumed polls without the clock moving, so the user
// does not wait out an interval for messages missed meanwhile.
TEST(CsChatScreenState, ThePollPausesWhileTheAppIsAwayAndResumesAtOnce) {
  Screen screen;
  test::waitFor(screen.state->boot());
  screen.state->onAppLifecycleChanged(AppLifecycleState::hidden);
  EXPECT_FALSE(screen.state->polling());
  screen.clock.advance(9s);
  test::drainEvents();
  EXPECT_EQ(screen.panel.count("cs.history"), 1u);
  screen.state->onAppLifecycleChanged(AppLifecycleState::inactive);
  EXPECT_FALSE(screen.state->polling());
  screen.state->onAppLifecycleChanged(AppLifecycleState::resumed);
  test::drainEvents();
  EXPECT_EQ(screen.panel.count("cs.history"), 2u);
  EXPECT_TRUE(screen.state->polling());
}

// The limits apply in order: 3 MiB is above 1 MiB and goes out as a smaller JPEG, 900 KiB goes out
// untouched, and 6 MiB that cannot be decoded stays at 6 MiB after the shrink step and is refused
// with a snack.
TEST(CsChatScreenState, ImagesAreShrunkAboveOneMebibyteAndRefusedAboveFourAfterwards) {
  struct Row {
    const char* name;
    std::string bytes;
    // Not read for a refused row, since nothing was sent that could be compared.
    bool sentAsIs;
    bool refused;
  };
  const Row rows[] = {{"3 MiB PNG", test::noisePng(3 * 1024 * 1024), false, false},
                      {"900 KiB PNG", test::noisePng(900 * 1024), true, false},
                      {"6 MiB non-image", test::notAnImage(6 * 1024 * 1024), true, true}};
  for (const Row& row : rows) {
    Screen screen;
    test::waitFor(screen.state->boot());
    test::waitFor(screen.state->sendImage(row.bytes));
    const auto sent = screen.panel.callsOf("cs.send_image");
    if (row.refused) {
      EXPECT_TRUE(sent.empty()) << row.name;
      EXPECT_EQ(screen.snacks, std::vector<std::string>{"图片太大,压缩后仍超过 4MB"}) << row.name;
    } else {
      ASSERT_EQ(sent.size(), 1u) << row.name;
      const std::string bytes = decoded(sent[0]);
      if (row.sentAsIs) {
        // Hashes are compared because a mismatch would otherwise print megabytes of binary data.
        EXPECT_EQ(sha256Hex(bytes), sha256Hex(row.bytes)) << row.name;
      } else {
        EXPECT_EQ(test::pictureFormat(bytes), "jpeg") << row.name;
        EXPECT_LT(bytes.size(), row.bytes.size()) << row.name;
      }
      // The first of the two polls is the one made by boot.
      EXPECT_EQ(screen.panel.count("cs.history"), 2u) << row.name;  // the send is followed by a poll
    }
    EXPECT_FALSE(screen.state->sending()) << row.name;
  }
}

// The failed message must keep the PNG as handed in, not the shrunk JPEG. Otherwise each retry
// would shrink an already shrunk picture again and lose quality, and the three uploads would
// differ.
TEST(CsChatScreenState, ARetriedImageIsPreparedAsItsFirstSendWasAndKeepsTheBytesHandedIn) {
  Screen screen;
  test::waitFor(screen.state->boot());
  const std::string png = test::noisePng(3 * 1024 * 1024);
  std::vector<std::string> uploads;
  bool fail = true;
  screen.panel.answers["cs.send_image"] = [&](const Json& params) -> Json {
    // Recorded before the failure is thrown, so failed attempts are compared as well.
    uploads.push_back(decoded(params));
    if (fail) throw StateError("upload failed");
    return Json{{"seq", 2}};
  };
  test::waitFor(screen.state->sendImage(png));
  ASSERT_EQ(screen.state->messages().size(), 1u);
  // A copy, because the retry takes the failed message out of the list that a reference would
  // point into.
  const CsMessage failed = screen.state->messages().back();
  EXPECT_TRUE(failed.failed);
  EXPECT_EQ(sha256Hex(failed.localImage.value_or("")), sha256Hex(png));
  EXPECT_EQ(screen.sendErrors.size(), 1u);

  test::waitFor(screen.state->retrySend(failed));  // fails again: a new failed message, same bytes
  ASSERT_EQ(screen.state->messages().size(), 1u);
  EXPECT_EQ(sha256Hex(screen.state->messages().back().localImage.value_or("")), sha256Hex(png));
  fail = false;
  test::waitFor(screen.state->retrySend(screen.state->messages().back()));
  // The local message is gone after success, and the scripted history returns nothing to take its
  // place.
  EXPECT_TRUE(screen.state->messages().empty());
  // The first send, the retry that failed and the retry that worked.
  ASSERT_EQ(uploads.size(), 3u);
  for (const std::string& upload : uploads) {
    EXPECT_EQ(sha256Hex(upload), sha256Hex(uploads[0]));
    EXPECT_EQ(test::pictureFormat(upload), "jpeg");
  }
}

// The input is cleared although the send failed. Nothing is lost by that, because the trimmed text
// lives on in the failed message and the retry sends it from there, not from the input.
TEST(CsChatScreenState, AFailedTextBecomesAFailedMessageThatRetriesItsText) {
  Screen screen;
  test::waitFor(screen.state->boot());
  screen.panel.answers["cs.send"] = [](const Json&) -> Json { throw StateError("send failed"); };
  screen.input = "  hello  ";
  test::waitFor(screen.state->sendText());
  EXPECT_EQ(screen.input, "");
  ASSERT_EQ(screen.state->messages().size(), 1u);
  EXPECT_EQ(screen.state->messages()[0].text, "hello");
  EXPECT_EQ(screen.state->messages()[0].role, "user");
  EXPECT_TRUE(screen.state->messages()[0].failed);
  // The sequence number arrives as a string here, and the send must still count as delivered.
  screen.panel.answers["cs.send"] = [](const Json&) { return Json{{"seq", "7"}}; };
  test::waitFor(screen.state->retrySend(screen.state->messages()[0]));
  EXPECT_TRUE(screen.state->messages().empty());
  EXPECT_EQ(screen.panel.callsOf("cs.send").back()["text"], "hello");
  EXPECT_FALSE(screen.state->sending());
}

// The early calls cover what makes a send pointless: no session, only white space, no bytes. None
// of them may reach the panel.
TEST(CsChatScreenState, SendGuards) {
  Screen screen;
  screen.input = "hello";
  test::waitFor(screen.state->sendText());  // no session yet
  test::waitFor(screen.state->boot());
  screen.input = " \t ";
  test::waitFor(screen.state->sendText());
  test::waitFor(screen.state->sendImage(""));
  EXPECT_EQ(screen.panel.count("cs.send") + screen.panel.count("cs.send_image"), 0u);

  // While an image is being shrunk, no other send starts.
  auto image = screen.state->sendImage(test::noisePng(3 * 1024 * 1024));
  // The flag is already set when the call returns its task, before anything waits for it. A flag
  // set only after the shrinking would let a second send slip in.
  EXPECT_TRUE(screen.state->sending());
  screen.input = "hello";
  test::waitFor(screen.state->sendText());
  screen.picked = "png";
  test::waitFor(screen.state->pickImage());
  // A retry takes the same guard as a fresh send, so it is dropped while the image is under way.
  test::waitFor(screen.state->retrySend(CsMessage::localFailed("text", "again", std::nullopt)));
  // The image send is finished before the counts are read. Its own upload is the single
  // cs.send_image call, so the picked file added none.
  test::waitFor(std::move(image));
  EXPECT_EQ(screen.panel.count("cs.send"), 0u);
  EXPECT_EQ(screen.panel.count("cs.send_image"), 1u);
}

// With an image on the clipboard, the typed text stays in the input and is not sent along.
TEST(CsChatScreenState, PasteSendsAClipboardImageElseHandsTheTextToTheInput) {
  Screen screen;
  test::waitFor(screen.state->boot());
  screen.clipboardImage = "png bytes";
  screen.input = "typed";
  test::waitFor(screen.state->pasteFromClipboard());
  EXPECT_EQ(screen.panel.count("cs.send_image"), 1u);
  EXPECT_EQ(screen.textPastes, 0);
  EXPECT_EQ(screen.input, "typed");
  // A missing image and an empty one are treated alike: both hand the paste to the input, which
  // gives two text pastes and no further upload.
  for (std::optional<std::string> none : {std::optional<std::string>(), std::optional<std::string>("")}) {
    screen.clipboardImage = none;
    test::waitFor(screen.state->pasteFromClipboard());
  }
  EXPECT_EQ(screen.textPastes, 2);
  EXPECT_EQ(screen.panel.count("cs.send_image"), 1u);
}

// The first pick returns no value, as when the dialog is dismissed, and must cause neither an
// upload nor an error. The second is far below 1 MiB, so its bytes arrive unchanged.
TEST(CsChatScreenState, PickedFilesGoThroughTheSendAndNoChoiceIsSilent) {
  Screen screen;
  test::waitFor(screen.state->boot());
  test::waitFor(screen.state->pickImage());
  EXPECT_EQ(screen.panel.count("cs.send_image"), 0u);
  screen.picked = "picked bytes";
  test::waitFor(screen.state->pickImage());
  ASSERT_EQ(screen.panel.count("cs.send_image"), 1u);
  EXPECT_EQ(decoded(screen.panel.callsOf("cs.send_image")[0]), "picked bytes");
  EXPECT_TRUE(screen.sendErrors.empty());
}

// Checks which parts of a connection failure reach the panel with cs.open, and under which keys.
TEST(CsChatScreenState, TheOpeningContextCarriesTheConnectionWithSecretsRedacted) {
  Screen screen;
  screen.failure.nodeName = "Tokyo 1";
  screen.failure.errorClass = "tls_handshake";
  screen.failure.connectionStatus = "connecting";
  // Mixes a bare token, a link with a token in its query and a mail address, so each kind of
  // redaction has something to find.
  screen.failure.message = "dial failed token=abcdef123456 https://sub.example.com/api/v1/client/subscribe?token=s3cr3t mail alice@example.com";
  screen.failure.code = "KQ-C101";
  screen.failure.failedAt = std::chrono::system_clock::time_point(1'767'225'600s);
  screen.flows = R"([{"host":"a"}])";
  test::waitFor(screen.state->boot());
  const Json open = screen.panel.callsOf("cs.open").at(0);
  EXPECT_EQ(open["platform"], "linux");
  EXPECT_EQ(open["device_os_version"], "Debian GNU/Linux 12");
  EXPECT_EQ(open["diag_node_id"], "Tokyo 1");
  EXPECT_EQ(open["diag_last_error_class"], "tls_handshake");
  const Json& diag = open["diag_context"];
  std::vector<std::string> keys;
  // ordered_json keeps the order of insertion, so the comparison fixes the order of the keys as
  // well as their names.
  for (const auto& item : diag.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"node_name", "network_type", "connection_status", "last_error_message",
                                            "diagnostic_code", "failed_at", "recent_flows"}));
  // Connecting is reported as disconnected, since no connection stands at that point.
  EXPECT_EQ(diag["connection_status"], "disconnected");
  // The time goes out as a number of whole seconds since the epoch.
  EXPECT_EQ(diag["failed_at"], 1767225600);
  EXPECT_EQ(diag["recent_flows"], R"([{"host":"a"}])");
  const std::string message = diag["last_error_message"].get<std::string>();
  for (const char* canary : {"abcdef123456", "s3cr3t", "alice@example.com", "sub.example.com/api"})
    EXPECT_EQ(message.find(canary), std::string::npos) << message;
}

// The node name given to the page replaces the one from the failure. Fields left unset in the
// failure produce no key at all, which the exact dump shows. Flows of 8193 characters are dropped
// whole, not cut, while exactly 8192 still pass.
TEST(CsChatScreenState, ThePagesNodeNameWinsAndLongOrEmptyPartsAreLeftOut) {
  Screen screen("Osaka 2");
  screen.failure.nodeName = "Tokyo 1";
  screen.failure.connectionStatus = "connected";
  screen.flows = std::string(8193, 'x');
  const Json diag = screen.state->diagnosticContext(screen.failure);
  EXPECT_EQ(diag.dump(), R"({"node_name":"Osaka 2","network_type":"ethernet","connection_status":"connected"})");
  screen.flows = std::string(8192, 'x');
  EXPECT_TRUE(screen.state->diagnosticContext(screen.failure).contains("recent_flows"));
}

}  // namespace
}  // namespace kq
