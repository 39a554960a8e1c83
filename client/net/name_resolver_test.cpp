/*
 * Checks how the resolver turns several DNS servers' answers into one address list, and how it
 * caches, invalidates and falls back. The fixture maps server labels such as "ns0" to local UDP
 * ports, so each test chooses the responders by filling the airport's list and the port map.
 * Agreement is tested against dnsmasq instances; timing, rejected datagrams and caching use a
 * scripted socket whose answer can change between lookups. Time moves when a test advances the
 * fake clock, so the order of address changes, advances and lookups is what each expectation rests
 * on.
 */
#include "client/net/name_resolver.h"

#include <gtest/gtest.h>

#include <QtNetwork/QNetworkDatagram>
#include <QtNetwork/QUdpSocket>

#include "tools/test_support/dnsmasq.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Answers = std::vector<std::string>;
using namespace std::chrono_literals;
using test::Dnsmasq;

class TestAirport : public AirportResolverSource {
 public:
  std::string runtimeAirportId() const override { return "AIRPORT_0000000000AB"; }
  std::vector<std::string> dnsList() const override { return servers; }
  std::vector<std::string> servers;
};

// A scripted responder: before the real answer it sends one with another id and one from another
// port; `address` is what it answers.
class ScriptedDns {
 public:
  // Both sockets take a free loopback port. The second exists so that an otherwise correct reply
  // can arrive from a port that was not asked.
  ScriptedDns() {
    socket.bind(QHostAddress::LocalHost, 0);
    other.bind(QHostAddress::LocalHost, 0);
    QObject::connect(&socket, &QUdpSocket::readyRead, [this] {
      while (socket.hasPendingDatagrams()) {
        const QNetworkDatagram q = socket.receiveDatagram();
        // The datagram has already been taken from the queue here, so a silent server still drains
        // its socket and the loop ends.
        if (silent) continue;
        QByteArray reply = q.data();
        // The query is turned into its own reply: 0x81 marks a response with recursion desired,
        // 0x80 adds recursion available with result code 0. The id and question stay as they were
        // sent.
        reply[2] = static_cast<char>(0x81);
        reply[3] = static_cast<char>(0x80);
        reply[7] = reply[5] == 0 ? 0 : 1;  // ANCOUNT
        // With the question last in the packet, its final four bytes are type and class, so the
        // third byte from the end is the low byte of the type: 1 for A, 28 for AAAA. For AAAA the
        // answer count drops to 0.
        const bool isA = reply[reply.size() - 3] == 1;
        if (!isA) reply[7] = 0;
        // One A record: a pointer to the name at offset 12, type 1, class 1, a TTL of 60 seconds
        // and 4 address bytes. The explicit length is needed because the literal contains zero
        // bytes.
        reply += QByteArray("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04", 12);
        reply += QByteArray(address.data(), 4);
        QByteArray foreignId = reply;
        // XOR with a nonzero value changes the byte whatever it was, so this id can't match the
        // query by chance.
        foreignId[0] = static_cast<char>(foreignId[0] ^ 0x5a);
        socket.writeDatagram(foreignId, q.senderAddress(), static_cast<quint16>(q.senderPort()));
        other.writeDatagram(reply, q.senderAddress(), static_cast<quint16>(q.senderPort()));
        if (!foreignOnly) socket.writeDatagram(reply, q.senderAddress(), static_cast<quint16>(q.senderPort()));
        // Counts queries rather than datagrams sent, and rises after the replies are written, so a
        // test waiting on it knows they are on their way.
        ++answered;
      }
    });
  }
  QUdpSocket socket, other;
  std::string address = std::string("\x7f\x00\x01\x01", 4);
  bool silent = false;
  bool foreignOnly = false;
  int answered = 0;
};

struct ResolverFixture : testing::Test {
  test::FakeClock clock;
  TestAirport airport;
  std::map<std::string, quint16> ports;
  // A label missing from the port map yields nullopt, which is how a test makes a server entry
  // unusable. The map is read at lookup time, so ports may be added after the fixture is built.
  NameResolver resolver{clock, airport, "AIRPORT_00000000000A", [this](const std::string& server) -> std::optional<DnsEndpoint> {
                          const auto it = ports.find(server);
                          if (it == ports.end()) return std::nullopt;
                          return DnsEndpoint{"127.0.0.1", it->second};
                        }};
  Answers resolve(const std::string& host, bool useCache = true) { return test::waitFor(resolver.resolve(host, useCache)); }
  void TearDown() override {
    clock.advance(20s);  // lets queries that were not needed end
    test::drainEvents();
  }
};

// Two servers holding {1.1, 1.2} and {1.2, 1.3} give their intersection, 1.2. With no common
// address the union is expected, and with three servers two equal answers outvote the third.
TEST_F(ResolverFixture, ConsensusTableAgainstRealDnsServers) {
  // Per server the records it holds; a case's host exists only on the servers of that case.
  std::vector<std::vector<std::string>> records(5);
  struct Case {
    const char* host;
    std::vector<std::vector<std::string>> answers;  // per server ns0, ns1, ...: its addresses
    std::vector<std::string> extra;                  // further server labels of the case
    Answers want;
  } cases[] = {
      {"intersect.test", {{"127.0.1.1", "127.0.1.2"}, {"127.0.1.2", "127.0.1.3"}}, {}, {"127.0.1.2"}},
      {"disagree2.test", {{"127.0.1.1"}, {"127.0.1.3"}}, {}, {"127.0.1.1", "127.0.1.3"}},
      {"majority.test", {{"127.0.1.1"}, {"127.0.1.1"}, {"127.0.1.3"}}, {}, {"127.0.1.1"}},
      {"nomajority.test", {{"127.0.1.1"}, {"127.0.1.2"}, {"127.0.1.3"}}, {}, {"127.0.1.1", "127.0.1.2", "127.0.1.3"}},
      {"single.test", {{"127.0.1.9"}}, {}, {"127.0.1.9"}},
      {"one-empty.test", {{"127.0.1.4"}, {}}, {}, {"127.0.1.4"}},
      {"unusable-entry.test", {{"127.0.1.5"}}, {"not-an-ip"}, {"127.0.1.5"}},
      {"dual.test", {{"127.0.1.6", "fd00::6"}, {"fd00::6", "127.0.1.6"}}, {}, {"127.0.1.6", "fd00::6"}},
  };
  // The records of all cases are gathered per server first, because the servers start once and
  // serve the whole table. Hosts differ by case, so the cases can't disturb one another or hit
  // each other's cache entries.
  for (const auto& c : cases) {
    for (std::size_t s = 0; s < c.answers.size(); ++s) {
      for (const auto& a : c.answers[s]) records[s].push_back(std::string(c.host) + "," + a);
    }
  }
  std::vector<std::unique_ptr<Dnsmasq>> servers;
  for (std::size_t s = 0; s < records.size(); ++s) {
    servers.push_back(std::make_unique<Dnsmasq>(records[s]));
    ports["ns" + std::to_string(s)] = servers.back()->port;
  }
  for (const auto& c : cases) {
    airport.servers = c.extra;
    for (std::size_t s = 0; s < c.answers.size(); ++s) airport.servers.push_back("ns" + std::to_string(s));
    EXPECT_EQ(resolve(c.host), c.want) << c.host;
  }
}

// Three equal answers out of five servers already form a majority that the two silent ones can't
// overturn.
TEST_F(ResolverFixture, MajorityDecidesWithoutWaitingForSlowServers) {
  std::vector<std::unique_ptr<Dnsmasq>> servers;
  for (int s = 0; s < 3; ++s) {
    servers.push_back(std::make_unique<Dnsmasq>(std::vector<std::string>{"fast.test,127.0.1.7"}));
    ports["ns" + std::to_string(s)] = servers.back()->port;
  }
  ScriptedDns slow1, slow2;
  slow1.silent = slow2.silent = true;
  ports["slow1"] = slow1.socket.localPort();
  ports["slow2"] = slow2.socket.localPort();
  airport.servers = {"ns0", "ns1", "ns2", "slow1", "slow2"};
  // The fake clock never moves here: the 3 s query timers of the silent servers cannot fire.
  EXPECT_EQ(resolve("fast.test"), (Answers{"127.0.1.7"}));
}

TEST_F(ResolverFixture, ForeignDatagramsAreIgnoredUntilTheTimer) {
  ScriptedDns dns;
  dns.foreignOnly = true;
  ports["ns"] = dns.socket.localPort();
  airport.servers = {"ns"};
  // Started without waiting, so that the clock can be advanced while both queries are still open.
  auto task = resolver.resolve("nowhere.invalid");
  ASSERT_TRUE(test::waitUntil([&] { return dns.answered == 2; }));  // A and AAAA got only foreign answers
  test::drainEvents();
  clock.advance(3s);  // no accepted answer: both queries end empty, then the system resolver finds nothing
  EXPECT_EQ(test::waitFor(std::move(task)), Answers{});
}

TEST_F(ResolverFixture, CacheKeysLifetimesAndInvalidation) {
  ScriptedDns dns;
  ports["ns"] = dns.socket.localPort();
  // Trimming, dropping the empty entry and removing the duplicate leave a single server, "ns".
  airport.servers = {" ns ", "ns", ""};
  EXPECT_EQ(resolve("Cache.Test."), (Answers{"127.0.1.1"}));
  dns.address = std::string("\x7f\x00\x01\x02", 4);
  EXPECT_EQ(resolve("cache.test"), (Answers{"127.0.1.1"}));  // same entry: trimmed, de-duplicated servers
  EXPECT_EQ(resolve("cache.test", false), (Answers{"127.0.1.2"}));
  dns.address = std::string("\x7f\x00\x01\x03", 4);
  clock.advance(119s);
  EXPECT_EQ(resolve("cache.test"), (Answers{"127.0.1.2"}));
  // Now 121 seconds after the last store, past the 120 second lifetime, so the server is asked
  // again.
  clock.advance(2s);
  EXPECT_EQ(resolve("cache.test"), (Answers{"127.0.1.3"}));
  dns.address = std::string("\x7f\x00\x01\x04", 4);
  // Invalidation must normalize the host as lookups do: case and surrounding dots make no
  // difference.
  resolver.invalidateHost(".CACHE.test.");
  EXPECT_EQ(resolve("cache.test"), (Answers{"127.0.1.4"}));
}

TEST_F(ResolverFixture, InvalidationDuringALookupKeepsItsResultOutOfTheCache) {
  ScriptedDns dns;
  ports["ns"] = dns.socket.localPort();
  airport.servers = {"ns"};
  auto first = resolver.resolve("race.test");
  auto joined = resolver.resolve("race.test");
  resolver.invalidateHost("race.test");
  EXPECT_EQ(test::waitFor(std::move(first)), (Answers{"127.0.1.1"}));
  EXPECT_EQ(test::waitFor(std::move(joined)), (Answers{"127.0.1.1"}));
  dns.address = std::string("\x7f\x00\x01\x02", 4);
  EXPECT_EQ(resolve("race.test"), (Answers{"127.0.1.2"}));
}

TEST_F(ResolverFixture, LiteralsAndSystemFallback) {
  for (const char* literal : {"127.0.0.1", "999.1.1.1", "::1"}) EXPECT_EQ(resolve(literal), Answers{literal});
  EXPECT_FALSE(NameResolver::isIpLiteral("1.2.3"));
  const Answers local = resolve("localhost");  // no airport resolvers: the system's lookup, IPv4 first
  ASSERT_FALSE(local.empty());
  EXPECT_EQ(local.front(), "127.0.0.1");
}

TEST(NameResolverConsensus, EarlyDecisionNeedsACertainMajority) {
  using Slot = std::optional<Answers>;
  const Answers a{"a"}, b{"b"};
  // Three of five is more than half whatever the open slots bring. In the next case the best
  // answer has two of five, so the decision must wait.
  EXPECT_EQ(NameResolver::earlyConsensus({a, a, a, std::nullopt, std::nullopt}, "h"), a);
  EXPECT_EQ(NameResolver::earlyConsensus({a, a, b, std::nullopt, std::nullopt}, "h"), std::nullopt);
  EXPECT_EQ(NameResolver::earlyConsensus({a, a, std::nullopt}, "h"), std::nullopt);  // fewer than 3 answers
  // The explicit Slot marks a server that answered with nothing; plain braces would make an empty
  // optional, meaning no answer yet. With every slot filled and no majority, the union is
  // returned.
  EXPECT_EQ(NameResolver::earlyConsensus({a, b, Slot(Answers{})}, "h"), (Answers{"a", "b"}));
}

}  // namespace
}  // namespace kq
