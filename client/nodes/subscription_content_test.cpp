#include "client/nodes/subscription_content.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "client/nodes/node_test_support.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;
using test::base64;
using test::base64UrlUnpadded;

std::vector<std::string> namesOf(const std::vector<ServerNode>& nodes) {
  std::vector<std::string> names;
  for (const auto& node : nodes) names.push_back(node.name());
  return names;
}

struct LogLines {
  std::vector<std::string> lines;
  SubscriptionLog sink() {
    return [this](std::string_view line) { lines.emplace_back(line); };
  }
};

const std::string kVmess = "vmess://" + base64(R"({"ps":"M","add":"m.example","port":443,"id":"u"})");

TEST(SubscriptionBody, ChoosesTheFormAndFiltersNodes) {
  const struct {
    std::string body;
    std::vector<std::string> names;
    std::vector<std::string> log;
  } cases[] = {
      {" \n\t ", {}, {}},
      {"# exported list\n" + kVmess + "\n", {"M"}, {}},
      {"port: 7890\n" + kVmess, {"M"}, {}},
      {"proxies:\n  - {name: A, type: ss, server: s, port: 1}\n  - {name: X, type: mystery}\n"
       "  - {name: VM, type: VMess}\n  - {name: '剩余流量：10 GB', type: ss}\n",
       {"A"},
       {"dropping node \"X\": unsupported protocol \"mystery\"", "dropping node \"VM\": unsupported protocol \"VMess\""}},
      // The clash reading gave nodes, even if all are filtered: no share-link pass.
      {"proxies:\n  - {name: 'Expire: 2027-01-01', type: ss}\n# " + kVmess + "\n", {}, {}},
      {"proxies: [\n" + kVmess, {"M"}, {}},
      {base64(kVmess + "\ntrojan://pw@t.example:443#" + "%E5%AE%98%E7%BD%91%20t.example"), {"M"}, {}},
      {"trojan://pw@t:1#Reset%20day\n" + kVmess + "\n" + kVmess, {"M", "M"}, {}},
  };
  for (const auto& c : cases) {
    LogLines log;
    EXPECT_EQ(namesOf(parseSubscriptionBody(c.body, log.sink())), c.names) << c.body;
    EXPECT_EQ(log.lines, c.log) << c.body;
    EXPECT_EQ(namesOf(parseSubscriptionInWorker(c.body)), c.names) << c.body;
  }
}

TEST(SubscriptionBody, InformationNodes) {
  const struct {
    std::string name;
    bool info;
  } cases[] = {{"剩余流量：100 GB", true}, {"套餐到期：2027-01-01", true}, {"Expires 2027-01-01", true},
               {"官网 example.com", true},  {"TRAFFIC reset", true},        {"距离下次重置 3 天", true},
               {"HK 01 Premium", false},    {"Website-less node", true},    {"日本 02", false}};
  for (const auto& c : cases) {
    const ServerNode node("s", c.name, 1, "trojan", Json::object());
    EXPECT_EQ(isSubscriptionInfoNode(node), c.info) << c.name;
    EXPECT_EQ(shouldDropNode(node, {}), c.info) << c.name;
  }
}

TEST(SubscriptionContent, DetectsExpiryAndQuota) {
  using R = SubscriptionAccessReason;
  const std::string exceeded = base64UrlUnpadded("trojan://traffic-exceeded@127.0.0.1:9#Used up\n");
  const struct {
    Json data;
    std::optional<R> expected;
  } cases[] = {
      {{{"subscription_expired", "Yes"}}, R::expired},
      {{{"subscription_expired", "y"}}, std::nullopt},
      {{{"subscription_expired", 1}}, R::expired},
      {{{"subscription_expired", 0}, {"quota_exceeded", true}}, R::quotaExceeded},
      {{{"subscription_expired", " true"}}, std::nullopt},
      {{{"raw", exceeded}}, R::quotaExceeded},
      {{{"raw", base64("ss://subscription-expired@127.0.0.1:9\nss://traffic-exceeded@127.0.0.1:9")}}, R::expired},
      {{{"raw", "not base64 ss://subscription-expired@127.0.0.1:9"}}, R::expired},
      {{{"raw", base64("vless://u@h.example:443")}}, std::nullopt},
      {Json::object(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detectSubscriptionStatus(c.data), c.expected) << c.data.dump();
}

TEST(SubscriptionContent, SourceTextTests) {
  const struct {
    std::string text;
    bool shareLink, sensitive, persistable;
  } cases[] = {
      {"HTTPS://sub.example/api/v1/client/subscribe?format=clash", false, false, true},
      {"https://sub.example/link/abc123?format=clash", false, true, false},
      {"https://sub.example/link", false, false, true},
      {"https://sub.example/s?Token=abc", false, true, false},
      {"https://sub.example/s?x=1&api%5Fkey=%zz", false, true, false},
      {"https://user:pw@sub.example/s", false, false, false},
      {"https:///path", false, false, false},
      {"http://sub.example/s", false, false, false},
      {"http://user:pass@10.0.0.1:8080", true, false, false},
      {"http://user:pass@10.0.0.1:8080/x", false, false, false},
      {"vless://u@h:443", true, false, false},
      {" vless://u@h:443", false, true, false},
      {"SOCKS5://h:1080", true, false, false},
      {"vantel-v2-raw://abc", false, false, false},
      {"https://[::1/x", false, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isShareLinkText(c.text), c.shareLink) << c.text;
    EXPECT_EQ(isSensitiveSubscriptionUrl(c.text), c.sensitive) << c.text;
    EXPECT_EQ(isPersistableSubscriptionUrl(c.text), c.persistable) << c.text;
  }
}

TEST(SubscriptionContent, RedactsEveryCredential) {
  const struct {
    std::string text;
    std::string logged;
  } cases[] = {
      {"https://sub.example/api/v1/client/subscribe?token=abc123&flag=clash",
       "https://sub.example/api/v1/client/subscribe?token=***&flag=clash"},
      {"https://sub.example/s?flag=1&Access_Token=a&password=p&sid=9&key", "https://sub.example/s?flag=1&Access_Token=***&password=***&sid=***&key"},
      {"https://sub.example/link/abc123/clash?format=1", "https://sub.example/link/***/clash?format=1"},
      {"https://u:secret@sub.example:8443/x?token=t#frag", "https://***@sub.example:8443/x?token=***#frag"},
      {"https://sub.example/plain", "https://sub.example/plain"},
      {"vless://uuid-secret@h.example:443?security=reality", "vless://***"},
      {"http://user:pass@10.0.0.1:8080", "http://***"},
      {"https://[bad", "***"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactSubscriptionToken(c.text), c.logged) << c.text;
}

// Content of `units` UTF-16 units: a link, then filler; with `wide` the filler is two-byte
// characters (one unit each), so bytes and units differ.
std::string contentOfUnits(std::size_t units, bool wide) {
  const std::string link = "trojan://pw@t.example:443#T\n";
  const std::string unit = wide ? "\xC3\xA9" : " ";
  std::string filler = unit;
  const std::size_t wanted = (units - link.size()) * unit.size();
  while (filler.size() < wanted) filler += filler;
  filler.resize(wanted);
  return link + filler;
}

TEST(SubscriptionContent, WorkerLimitIsInclusive) {
  int runs = 0;
  const SubscriptionParseRunner counting = [&runs](std::shared_ptr<const std::string>) -> QCoro::Task<std::vector<ServerNode>> {
    ++runs;
    co_return std::vector<ServerNode>{ServerNode("s", "from worker", 1, "trojan", Json::object())};
  };
  LogLines log;
  EXPECT_EQ(namesOf(test::waitFor(parseInWorker(contentOfUnits(kSubscriptionWorkerLimitUnits, false), log.sink(), counting))),
            std::vector<std::string>{"from worker"});
  EXPECT_TRUE(test::waitFor(parseInWorker(contentOfUnits(kSubscriptionWorkerLimitUnits + 1, false), log.sink(), counting)).empty());
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(log.lines, std::vector<std::string>{"subscription too large (20971521 bytes), rejecting"});
}

TEST(SubscriptionContent, FallsBackToTheUiThreadForSmallContentOnly) {
  const SubscriptionParseRunner failing = [](std::shared_ptr<const std::string>) -> QCoro::Task<std::vector<ServerNode>> {
    throw std::runtime_error("worker gone");
    co_return std::vector<ServerNode>();
  };
  const struct {
    std::size_t units;
    std::vector<std::string> names;
    std::vector<std::string> log;
  } cases[] = {
      {kSubscriptionFallbackLimitUnits, {"T"}, {"isolate parse failed, falling back to main thread: worker gone"}},
      {kSubscriptionFallbackLimitUnits + 1,
       {},
       {"isolate parse failed, falling back to main thread: worker gone", "content too large for main thread fallback"}},
  };
  for (const auto& c : cases) {
    LogLines log;
    EXPECT_EQ(namesOf(test::waitFor(parseInWorker(contentOfUnits(c.units, true), log.sink(), failing))), c.names) << c.units;
    EXPECT_EQ(log.lines, c.log) << c.units;
  }
}

TEST(SubscriptionContent, ParsesOnARealWorker) {
  LogLines log;
  const auto nodes = test::waitFor(parseInWorker(kVmess + "\nproxies-like text port: none\n", log.sink()));
  EXPECT_EQ(namesOf(nodes), std::vector<std::string>{"M"});
  EXPECT_TRUE(log.lines.empty());
}

}  // namespace
}  // namespace kq
