/*
 * Exercises the subscription service over a real preference store, local HTTP servers and a clock
 * that moves only when told to. It covers the load, fetching, merging entries back from backups,
 * the step queue and the choice of a chain exit. Tests that need a list or a chain flag write them
 * to the store first, because the service takes both over when it loads. Outcomes are checked in
 * memory and, where persistence matters, in the store itself or through a second service reading
 * the same store.
 */
#include "client/nodes/user_subscription_service.h"

#include <gtest/gtest.h>

#include "client/foundation/errors/node_exceptions.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/sha256_text.h"
#include "client/nodes/share_links.h"
#include "client/nodes/testing/personal_subscription_parts.h"
#include "tools/test_support/http_server.h"
#include "tools/test_support/log_capture.h"

namespace kq {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;
using test::HttpResponse;

constexpr const char* kValueKey = "secure_user_subscriptions";
// seedBackups writes the record straight into the preferences under this key, so it has to match
// the key the store looks up when it lists restorable backups.
constexpr const char* kBackupKey = "storage_unreadable_v1_user_subscriptions";
// The text after # becomes the node's name, which the tests use to tell this node ("exit") from
// the next one ("other").
constexpr const char* kVless = "vless://11111111-2222-3333-4444-555555555555@exit.test:443?security=none#exit";
constexpr const char* kVlessOther = "vless://11111111-2222-3333-4444-555555555555@other.test:443?security=none#other";
// Parses like the other links and counts as a node, but its transport makes it unfit as a chain
// exit.
constexpr const char* kQuic = "vless://11111111-2222-3333-4444-555555555555@q.test:443?type=quic#quic";

// The service over real parts, with the helpers these tests share.
struct Parts : test::PersonalSubscriptionParts {
  // Whole seconds, the unit in which removal marks and backup records keep their times.
  std::int64_t nowSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  }
  // Two sources, the second holding an earlier exit, loaded with the chain off.
  std::pair<UserSubscriptionSource, UserSubscriptionSource> loadTwoSourcesWithAnOldExit() {
    auto a = source("a", kVless);
    auto b = source("b", kVlessOther);
    b.chainExitNodeKey = "old";
    b.chainExitNodeName = "old exit";
    storeList({a, b});
    // The flag has to be written explicitly. If it were absent, the stored exit of b would turn
    // the chain on at load.
    test::waitFor(store().write("chain_proxy_enabled", "false"));
    test::waitFor(service.ensureLoaded());
    return {a, b};
  }
  // A backup record of the list: the copies sealed for the list's own preference key, primary first.
  void seedBackups(const std::vector<std::vector<UserSubscriptionSource>>& copies,
                   std::optional<std::int64_t> lostSeconds = std::nullopt) {
    // Needs at least one copy, since at(0) throws on an empty list. The first copy becomes the
    // record's main text and the rest go under "more".
    BackupRecordInput input;
    input.field = "user_subscriptions";
    input.raw = store().seal(listText(copies.at(0)), kValueKey);
    input.reason = "decrypt_failed";
    input.now = nowSeconds();
    input.mode = store().modeLabel();
    input.hostClass = "bare";
    ordered_json record = buildBackupRecord(std::nullopt, input);
    ordered_json more = ordered_json::array();
    for (std::size_t i = 1; i < copies.size(); ++i) {
      const std::string raw = store().seal(listText(copies[i]), kValueKey);
      // The hash is taken over the sealed text, not over the plain list inside it.
      more.push_back({{"raw", raw}, {"raw_sha256", sha256Hex(raw)}});
    }
    if (!more.empty()) record["more"] = more;
    if (lostSeconds) record["settled_lost"] = *lostSeconds;
    // A failed ASSERT leaves only this helper. The calling test carries on, without its backup.
    ASSERT_TRUE(process.prefs.setString(kBackupKey, record.dump()));
  }
  std::vector<std::string> ids(const std::vector<UserSubscriptionSource>& sources) {
    std::vector<std::string> out;
    for (const auto& s : sources) out.push_back(s.id);
    return out;
  }
};

// A core that supports chaining over TCP. Tests pass it to get beyond the core check; a
// default-constructed capability stands for a core without support.
OutboundChainCapability supportingCore() {
  return OutboundChainCapability::parse(ordered_json{{"outbound_chain",
                                                      {{"schema_version", "1.0"},
                                                       {"supported", true},
                                                       {"config_field", "proxySettings.tag"},
                                                       {"max_hops", 2},
                                                       {"tcp", true},
                                                       {"udp", false},
                                                       {"fail_closed", true}}}});
}

// ---- loading and saving ------------------------------------------------------------------------

TEST(UserSubscriptionLoad, ConcurrentCallersShareOneLoadAndGuardedOperationsWaitForIt) {
  Parts p;
  auto a = p.source("a", "https://a.test/sub");
  // Written as "[entry, 5]": each load logs its one skipped entry.
  test::waitFor(p.store().write("user_subscriptions", "[" + a.toJson().dump() + ",5]"));
  // Before the first load the memory holds no list, so a save now would replace the stored one
  // with nothing. It has to throw instead.
  EXPECT_THROW(test::waitFor(p.service.save()), StateError);
  // Capturing starts before the first call, so the count below covers all three calls to
  // ensureLoaded.
  test::LogCapture logs;
  auto first = p.service.ensureLoaded();
  auto second = p.service.ensureLoaded();
  test::waitFor(std::move(first));
  test::waitFor(std::move(second));
  test::waitFor(p.service.ensureLoaded());
  // The number in the message is the zero-based position: 5 sits at index 1. One message for three
  // calls means the overlapping pair shared a load and the later call did not start another.
  EXPECT_EQ(logs.count("skipping malformed subscription entry 1"), 1u);
  EXPECT_EQ(p.ids(p.service.sources()), std::vector<std::string>{"a"});
  // A save writes what was loaded, never the malformed entry.
  auto b = p.source("b", "vless://x@b.test:443");
  test::waitFor(p.service.addSource(b));
  EXPECT_EQ(p.storedIds(), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(p.service.chainEnabled());
}

TEST(UserSubscriptionLoad, TheChainFlagDecidesTheChainStateAtLoad) {
  // flagAfter shows whether the load wrote the flag. Only the row with no flag but a stored exit
  // changes it, from absent to "true"; unreadable text is left as it was.
  struct Case {
    const char* name;
    std::optional<std::string> flag;  // none: absent
    bool exitStored;
    bool enabled;
    bool unverified;
    std::optional<std::string> flagAfter;
  } cases[] = {
      {"absent, no exit", std::nullopt, false, false, false, std::nullopt},
      {"absent, an exit stored", std::nullopt, true, true, false, "true"},
      {"false beats a stored exit", "false", true, false, false, "false"},
      {"true", "true", false, true, false, "true"},
      {"unreadable text", "yes", true, true, true, "yes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parts p;
    auto a = p.source("a", "https://a.test/sub");
    if (c.exitStored) a.chainExitNodeKey = "k";
    p.storeList({a});
    if (c.flag) test::waitFor(p.store().write("chain_proxy_enabled", *c.flag));
    test::waitFor(p.service.ensureLoaded());
    EXPECT_EQ(p.service.chainEnabled(), c.enabled);
    EXPECT_EQ(p.service.chainIntentUnverified(), c.unverified);
    EXPECT_EQ(test::waitFor(p.store().read("chain_proxy_enabled")), c.flagAfter);
    // An enabled chain without a stored exit is not host owned, but an unverified one is, whether
    // or not an exit is stored.
    EXPECT_EQ(p.service.chainExitIsHostOwned(), c.unverified || (c.enabled && c.exitStored));
  }
}

// ---- fetching ----------------------------------------------------------------------------------

TEST(UserSubscriptionFetch, DownloadsRecordOnlyWhatA2xxAnswerBrings) {
  Parts p;
  test::HttpServer server(test::TlsServerOptions{p.ca.issue()});
  // The spaces around the address check that it is trimmed before the request.
  auto s = p.source("s", " " + server.url("/sub") + " ");
  // Leading spaces must not keep this text from being recognised as pasted links.
  auto links = p.source("l", std::string("  ") + kVless + "\n" + kVlessOther);
  p.storeList({s, links});
  test::waitFor(p.service.ensureLoaded());

  const std::string body = std::string(kVless) + "\n" + kVlessOther + "\n" + kQuic;
  server.enqueue(HttpResponse::text(200, body));
  EXPECT_EQ(test::waitFor(p.service.fetchAndParse(s)).size(), 3u);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("User-Agent"), "ClashForWindows/0.20.39");
  // The clock stands still until advance is called, so reading it after the fetch gives the very
  // time the service recorded.
  const auto fetchedAt = p.now();
  EXPECT_EQ(p.service.sources()[0].nodeCount, 3);
  EXPECT_EQ(p.service.sources()[0].lastUpdatedAt, fetchedAt);
  EXPECT_EQ(p.service.personalExitCandidates().size(), 3u);

  // The rows share one service and run in order. The first three must leave the 3 nodes and the
  // old time alone. The last clears the nodes, so a row placed after it would start from 0. An
  // empty body counts as no answer, while a body with text but no nodes is an answer and replaces
  // the list.
  struct Case {
    const char* name;
    HttpResponse answer;
    bool fails;
    int nodeCount;  // afterwards
    bool updated;
    std::size_t candidates;
  } cases[] = {
      {"error status with a subscription body", HttpResponse::text(503, std::string(kVless)), true, 3, false, 3},
      {"not found", HttpResponse::text(404, "Not Found"), true, 3, false, 3},
      {"empty body", HttpResponse::text(200, ""), false, 3, false, 3},
      {"a body without nodes", HttpResponse::text(200, "nothing to see"), false, 0, true, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this step a new update time would equal fetchedAt, and the check could not tell an
    // update from none.
    p.clock.advance(1s);
    server.enqueue(c.answer);
    test::LogCapture logs;
    if (c.fails) {
      // A failed download is both logged under the source's name and passed on to the caller.
      EXPECT_THROW(test::waitFor(p.service.fetchAndParse(s)), HttpException);
      EXPECT_EQ(logs.count("[UserSubscriptionService] Failed to fetch subscription name-s: "), 1u);
    } else {
      EXPECT_NO_THROW(test::waitFor(p.service.fetchAndParse(s)));
    }
    EXPECT_EQ(p.service.sources()[0].nodeCount, c.nodeCount);
    EXPECT_EQ(p.service.sources()[0].lastUpdatedAt, c.updated ? p.now() : fetchedAt);
    EXPECT_EQ(p.service.personalExitCandidates().size(), c.candidates);
  }

  // Pasted links are parsed without a request; the counters reach the store.
  const std::size_t before = server.requests().size();
  EXPECT_EQ(test::waitFor(p.service.fetchAndParse(links)).size(), 2u);
  EXPECT_EQ(server.requests().size(), before);
  // A second service sees only what was saved: 2 nodes for the pasted links, and 0 for the first
  // source after the last row of the table.
  UserSubscriptionService reread(p.store(), p.http, p.clock);
  test::waitFor(reread.ensureLoaded());
  EXPECT_EQ(reread.sources()[1].nodeCount, 2);
  EXPECT_EQ(reread.sources()[0].nodeCount, 0);
}

TEST(UserSubscriptionFetch, RefreshAllKeepsTheNodesOfAFailingSource) {
  Parts p;
  test::HttpServer server;
  // The fixed route serves /ok on each refresh, which leaves the queued answers to /flaky.
  server.on("GET", "/ok", [](const test::HttpRequest&) { return HttpResponse::text(200, kVless); });
  auto good = p.source("g", server.url("/ok"));
  auto flaky = p.source("f", server.url("/flaky"));
  p.storeList({good, flaky});
  test::waitFor(p.service.ensureLoaded());
  server.enqueue(HttpResponse::text(200, std::string(kVlessOther) + "\n" + kVless));
  // One node from the first source and two from the second.
  EXPECT_EQ(test::waitFor(p.service.refreshAll()).size(), 3u);
  server.enqueue(HttpResponse::text(500, ""));
  test::LogCapture logs;
  const auto nodes = test::waitFor(p.service.refreshAll());
  ASSERT_EQ(nodes.size(), 3u);
  // Index 0 is the node of the good source. Index 1 is the first node of the flaky one, still held
  // from the earlier refresh although this download got a 500.
  EXPECT_EQ(nodes[1].name(), "other");
  EXPECT_EQ(logs.count("[UserSubscriptionService] Refresh failed for name-f: "), 1u);
}

// ---- merge-restore -----------------------------------------------------------------------------

TEST(UserSubscriptionMerge, CopiesMergeOnceAndRemovedEntriesStayRemoved) {
  Parts p;
  auto current = p.source("a", "https://a.test/sub");
  p.storeList({current});
  // Another id with the same address once trimmed, so it counts as a duplicate of a and is not
  // merged.
  auto sameUrl = p.source("b", "  https://a.test/sub ");
  auto c = p.source("c", "https://c.test/");
  c.chainExitNodeKey = "key-c";
  c.chainExitNodeName = "exit c";
  c.nodeCount = 4;
  // The last argument is the entry's age in seconds. d was added 600 seconds ago and marked
  // removed 300 seconds ago, so it stays out. e was marked removed 30 seconds ago but added 10
  // seconds ago, so it comes back.
  auto removed = p.source("d", "https://d.test/", 600);
  auto reAdded = p.source("e", "https://e.test/", 10);
  auto f = p.source("f", "https://f.test/");
  f.chainExitNodeKey = "key-f";
  // Primary copy first, as the store lists them; the extra copy is visited first.
  p.seedBackups({{current, sameUrl, c, removed, reAdded}, {c, f}});
  // d was removed after it was added; e was added after its (url) removal.
  ASSERT_TRUE(test::waitFor(p.store().settleOwnerMergedValue("user_subscriptions", "id:d", p.nowSeconds() - 300)));
  ASSERT_TRUE(test::waitFor(p.store().settleOwnerMergedValue("user_subscriptions", "url:https://e.test/",
                                                              p.nowSeconds() - 30)));
  test::LogCapture logs;
  test::waitFor(p.service.ensureLoaded());
  const auto sources = p.service.sources();
  // The extra copy gives c and f, which explains the message for 2. The primary copy then adds
  // only e, the message for 1: a, b and c are already present by id or address, and d is marked as
  // removed. Merged entries are appended, hence this order.
  EXPECT_EQ(p.ids(sources), (std::vector<std::string>{"a", "c", "f", "e"}));
  EXPECT_EQ(sources[1].chainExitNodeKey, "key-c");
  EXPECT_EQ(sources[1].nodeCount, 4);
  EXPECT_FALSE(sources[2].chainExitNodeKey);  // a second exit never comes back
  EXPECT_EQ(p.storedIds(), (std::vector<std::string>{"a", "c", "f", "e"}));
  EXPECT_EQ(logs.count("Merged 2 subscription(s) back from a storage backup"), 1u);
  EXPECT_EQ(logs.count("Merged 1 subscription(s) back from a storage backup"), 1u);
  // Both copies were consumed: a second pass finds nothing.
  EXPECT_TRUE(test::waitFor(p.store().listRestorableBackups("user_subscriptions")).empty());
  test::waitFor(p.service.runBackgroundMergeRestore());
  EXPECT_EQ(p.service.sources().size(), 4u);
}

TEST(UserSubscriptionMerge, ForeignRemovalsHoldTheCopyAndRemovalsAreNoted) {
  Parts p;
  auto current = p.source("a", "https://a.test/sub", 1000);
  p.storeList({current});
  auto old = p.source("old", "https://old.test/", 500);
  auto fresh = p.source("new", "https://new.test/", 10);
  // The record carries a lost time 100 seconds back. The entry added 500 seconds ago lies before
  // it, so it may have been removed without a trace and is held. The entry added 10 seconds ago
  // lies after it and is merged.
  p.seedBackups({{old, fresh}}, p.nowSeconds() - 100);
  test::LogCapture logs;
  test::waitFor(p.service.ensureLoaded());
  EXPECT_EQ(p.ids(p.service.sources()), (std::vector<std::string>{"a", "new"}));
  EXPECT_EQ(logs.count("Merge-restore held 1 entr(ies)"), 1u);
  EXPECT_EQ(p.process.status.warningCount("merge_held[user_subscriptions]"), 1);
  int events = 0;
  for (const auto& e : p.store().readDiagOutbox()) {
    // The outbox may hold other events as well, so only those with this reason are counted.
    if (e["reason"] != "merge_held") continue;
    ++events;
    EXPECT_EQ(e["fields"], (ordered_json{{"key", "user_subscriptions"}, {"entries", 1}, {"notes", 1}}));
  }
  EXPECT_EQ(events, 1);
  // The held copy stays to be offered again; what was taken from it is not taken twice.
  ASSERT_EQ(test::waitFor(p.store().listRestorableBackups("user_subscriptions")).size(), 1u);
  // The copy is still on offer, so this pass meets "new" again and must not add it twice.
  test::waitFor(p.service.runBackgroundMergeRestore());
  EXPECT_EQ(p.ids(p.service.sources()), (std::vector<std::string>{"a", "new"}));

  // Removing notes both tags at the later of now and the entry's own time.
  test::waitFor(p.service.removeSource("new"));
  EXPECT_EQ(p.storedIds(), std::vector<std::string>{"a"});
  const SettleView view = test::waitFor(p.store().readSettledMarkers("user_subscriptions"));
  for (const char* tag : {"id:new", "url:https://new.test/"}) {
    // Marks are stored under digests of a tag, not under the tag itself. The check for an empty
    // list has to come before digests[0].
    const auto digests = view.tagsFor(tag);
    ASSERT_FALSE(digests.empty());
    EXPECT_EQ(view.settled.at(digests[0]), p.nowSeconds()) << tag;
  }
}

// ---- the step queue ----------------------------------------------------------------------------

QCoro::Task<int> step(std::vector<std::string>& order, std::string name, SharedTask<void> gate, bool fail) {
  // The name and the gate are taken by value because the coroutine may still be suspended after
  // its caller's temporaries are gone. order is a reference and must outlive each step.
  co_await gate;
  order.push_back(name);
  if (fail) throw StateError(name + " failed");
  // The name is pushed before a failing step throws, so failed steps count too. That is why the
  // third step returns 3 and not 2.
  co_return static_cast<int>(order.size());
}

TEST(UserSubscriptionQueue, StepsRunInOrderWhateverTheOutcomeBefore) {
  Parts p;
  std::vector<std::string> order;
  Completer<void> gate;
  Completer<void> open;
  // Completed in advance, so that nothing but the queue holds back the second and third steps.
  open.complete();
  auto first = p.service.enqueue([&] { return step(order, "first", gate.future(), false); });
  auto second = p.service.enqueue([&] { return step(order, "second", open.future(), true); });
  auto third = p.service.enqueue([&] { return step(order, "third", open.future(), false); });
  // Gives the later steps a chance to run too early; an empty order afterwards shows that they
  // waited for the first.
  test::drainEvents();
  EXPECT_TRUE(order.empty());
  gate.complete();
  EXPECT_EQ(test::waitFor(std::move(first)), 1);
  // The error reaches only the caller who queued this step, and the third step still runs.
  EXPECT_THROW(test::waitFor(std::move(second)), StateError);
  EXPECT_EQ(test::waitFor(std::move(third)), 3);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third"}));
}

// ---- the chain exit ----------------------------------------------------------------------------

TEST(UserSubscriptionChain, ExitStatusChecksInItsOrder) {
  const auto exitNode = parseShareLinks(kVless).at(0);
  const auto quicNode = parseShareLinks(kQuic).at(0);
  setNodeOutboundBuilder(&CoreOutboundBuilder::buildForNode);
  const std::string exitKey = *chainExitKey(exitNode);
  const OutboundChainCapability unsupported;
  // The rows are built so that a later check would fail too. The first has neither a readable flag
  // nor an exit nor a supporting core, and must report the flag. The second lacks both exit and
  // core, and must report the exit. None of the first three may cause a download.
  struct Case {
    const char* name;
    std::optional<std::string> flag;
    std::optional<std::string> key;  // the stored exit key
    OutboundChainCapability capability;
    std::vector<HttpResponse> answers;  // the source's downloads
    std::string error;                  // "" : the exit is found
    std::size_t requests;
  } cases[] = {
      {"unverified before anything else", "yes", std::nullopt, unsupported, {}, "chain_intent_unverified", 0},
      {"no exit before the core", "true", std::nullopt, unsupported, {}, "chain_exit_unavailable: Chain proxy is enabled", 0},
      {"core unsupported", "true", exitKey, unsupported, {}, "chain_core_unsupported", 0},
      {"found again by one fetch", "true", exitKey, supportingCore(), {HttpResponse::text(200, kVless)}, "", 1},
      {"gone after the fetch", "true", exitKey, supportingCore(), {HttpResponse::text(200, kVlessOther)},
       "chain_exit_unavailable: The selected personal chain exit no longer exists.", 1},
      {"fetch fails", "true", exitKey, supportingCore(), {HttpResponse::text(502, kVless)},
       "chain_exit_unavailable: Unable to refresh the selected personal chain exit: ", 1},
      {"a quic exit", "true", *chainExitKey(quicNode), supportingCore(), {HttpResponse::text(200, kQuic)},
       "chain_exit_protocol_unsupported: The selected personal node is not a supported TCP chain exit.", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parts p;
    test::HttpServer server;
    // Each row has its own server and service, so request counts and held nodes do not carry over.
    for (const auto& answer : c.answers) server.enqueue(answer);
    auto s = p.source("s", server.url("/sub"));
    s.chainExitNodeKey = c.key;
    p.storeList({s});
    // Every row sets a flag, so the dereference is valid. A row without one would need a check
    // here.
    test::waitFor(p.store().write("chain_proxy_enabled", *c.flag));
    if (c.error.empty()) {
      const auto exit = test::waitFor(p.service.chainExitStatus(c.capability));
      ASSERT_TRUE(exit);
      EXPECT_EQ(exit->name(), "exit");
      // Held in memory now: a second resolution needs no download.
      EXPECT_TRUE(test::waitFor(p.service.chainExitStatus(c.capability)));
    } else {
      try {
        test::waitFor(p.service.chainExitStatus(c.capability));
        ADD_FAILURE() << "no error";
      } catch (const ChainProxyError& e) {
        // Compares the beginning only, since some messages go on with the cause of the failure.
        EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
      }
    }
    // For the row that finds the exit this also covers the second call, which must not raise the
    // count above 1.
    EXPECT_EQ(server.requests().size(), c.requests);
  }
  // With the chain off the result is empty and no error is thrown, even for a core that supports
  // chaining.
  Parts off;
  test::waitFor(off.store().write("chain_proxy_enabled", "false"));
  EXPECT_FALSE(test::waitFor(off.service.chainExitStatus(supportingCore())));
}

TEST(UserSubscriptionChain, SelectingAndDisabling) {
  Parts p;
  const auto [a, b] = p.loadTwoSourcesWithAnOldExit();
  const auto hysteria = parseShareLinks("hysteria2://pw@h.test:443#hy");
  ASSERT_EQ(hysteria.size(), 1u);
  try {
    // The choice runs as a queued step, so it cannot interleave with other queued work.
    test::waitFor(p.service.enqueue([&] { return p.service.selectChainExit(a, hysteria[0]); }));
    ADD_FAILURE();
  } catch (const ChainProxyError& e) {
    EXPECT_STREQ(e.what(), "chain_exit_protocol_unsupported: Selected personal node is not a supported TCP chain exit.");
  }
  // A refused node must leave the stored flag untouched.
  EXPECT_EQ(test::waitFor(p.store().read("chain_proxy_enabled")), "false");

  const auto exit = parseShareLinks(kVless).at(0);
  test::waitFor(p.service.enqueue([&] { return p.service.selectChainExit(a, exit); }));
  EXPECT_TRUE(p.service.chainEnabled());
  EXPECT_TRUE(p.service.chainExitIsHostOwned());
  UserSubscriptionService reread(p.store(), p.http, p.clock);
  test::waitFor(reread.ensureLoaded());
  // The exit moves from b to a. Choosing one clears the exit held by the other source, so the
  // stored list has a single one.
  EXPECT_EQ(reread.sources()[0].chainExitNodeKey, chainExitKey(exit));
  EXPECT_EQ(reread.sources()[0].chainExitNodeName, "exit");
  EXPECT_FALSE(reread.sources()[1].chainExitNodeKey);
  EXPECT_TRUE(reread.chainEnabled());

  test::waitFor(p.service.enqueue([&] { return p.service.disableChain(); }));
  EXPECT_FALSE(p.service.chainExitIsHostOwned());
  EXPECT_EQ(test::waitFor(p.store().read("chain_proxy_enabled")), "false");
  // Disabling clears the exit but keeps the sources themselves.
  EXPECT_EQ(p.storedIds(), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(UserSubscriptionService::decodeStored(test::waitFor(p.store().read("user_subscriptions")))[0]
                   .chainExitNodeKey);
}

TEST(UserSubscriptionChain, AFailedSaveRollsTheChoiceBack) {
  Parts p;
  const auto [a, b] = p.loadTwoSourcesWithAnOldExit();
  // An exit with a very long name: the flag still fits the capped file, the list does not.
  auto exit = parseShareLinks(std::string(kVless)).at(0);
  // Rebuilt field by field with a new name, which selecting the node would store as
  // chainExitNodeName.
  exit = ServerNode(exit.server(), std::string(40000, 'n'), exit.port(), exit.protocol(), exit.settings(), exit.uuid(),
                    exit.alterId(), exit.network(), exit.security());
  // Going from "false" to "true" fits in the 4000 spare bytes, but a name of 40000 characters does
  // not. Writing the flag can therefore succeed while writing the list fails, the case that needs
  // a rollback.
  const auto size = std::filesystem::file_size(p.dir.file("shared_preferences.json"));
  {
    // The cap lasts for this block only, and the step finishes inside it, so the rollback has to
    // work while the file is still capped.
    const test::FileSizeCap cap(size + 4000);
    EXPECT_ANY_THROW(test::waitFor(p.service.enqueue([&] { return p.service.selectChainExit(a, exit); })));
  }
  EXPECT_FALSE(p.service.chainEnabled());
  EXPECT_FALSE(p.service.chainIntentUnverified());
  EXPECT_EQ(test::waitFor(p.store().read("chain_proxy_enabled")), "false");
  const auto sources = p.service.sources();
  EXPECT_FALSE(sources[0].chainExitNodeKey);
  // Undoing the choice also means giving b its earlier exit back, not just clearing the new one
  // from a.
  EXPECT_EQ(sources[1].chainExitNodeKey, "old");
  EXPECT_EQ(sources[1].chainExitNodeName, "old exit");
}

}  // namespace
}  // namespace kq
