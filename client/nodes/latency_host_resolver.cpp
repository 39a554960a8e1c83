/*
 * Turns node host names into IPv4 addresses for the latency test. resolveAll starts one lookup per
 * distinct host and collects the answers; each lookup takes an IP literal as it is, then asks the
 * system resolver, then the direct servers stage by stage. A direct query is one UDP exchange
 * whose outcome, from reply, socket error or time limit, lands in a shared Answer that the waiting
 * coroutine reads. A failed lookup leaves its host out of the map. The resolver object must
 * outlive the lookups it started, since they use its setup and clock.
 */
#include "client/nodes/latency_host_resolver.h"

#include <algorithm>
#include <coroutine>
#include <memory>
#include <set>
#include <utility>

#include <QtCore/QtDebug>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QUdpSocket>

#include "client/foundation/async/detached.h"
#include "client/foundation/async/timeout.h"
#include "client/foundation/async/ui_dispatch.h"
#include "client/foundation/async/when_all.h"
#include "client/foundation/text/strings.h"
#include "client/net/dns_message.h"
#include "client/net/name_resolver.h"

namespace kq {

namespace {

void debugLine(const std::string& line) { qDebug("%s", line.c_str()); }

// setAddress accepts IPv6 text as well, hence the separate check of the protocol.
std::optional<QHostAddress> ipv4(const std::string& text) {
  QHostAddress address;
  if (!address.setAddress(QString::fromStdString(text)) || address.protocol() != QAbstractSocket::IPv4Protocol) {
    return std::nullopt;
  }
  return address;
}

// An answer that arrives once: the first settle wins, the waiter resumes from the event loop (never
// inside a socket signal that the resumed code may end by closing the socket).
struct Answer {
  std::optional<std::string> value;
  // Kept apart from `value` because an empty value is also a final outcome.
  bool settled = false;
  std::coroutine_handle<> waiter;
  void settle(std::optional<std::string> v) {
    if (settled) return;
    settled = true;
    value = std::move(v);
    // The handle is taken out before posting, so it is resumed once at most. With nobody waiting
    // yet the value just stays, and await_ready then skips the suspension.
    if (auto w = std::exchange(waiter, nullptr)) detail::postToUiThread([w] { w.resume(); });
  }
};

struct AnswerWait {
  std::shared_ptr<Answer> answer;
  bool await_ready() const noexcept { return answer->settled; }
  void await_suspend(std::coroutine_handle<> w) {
    detail::ensureUiDispatcher();  // the resumption is posted to it
    answer->waiter = w;
  }
  std::optional<std::string> await_resume() const { return answer->value; }
};

// The first address of a stage wins; the stage gives nothing once every server gave nothing.
struct StageRace {
  std::shared_ptr<Answer> answer = std::make_shared<Answer>();
  std::size_t pending = 0;
};

QCoro::Task<void> raceOne(std::shared_ptr<StageRace> race, DnsServerEndpoint server, std::string host, Clock& clock) {
  std::optional<std::string> address = co_await LatencyHostResolver::queryDirect(std::move(server), std::move(host), clock);
  --race->pending;
  // With two servers, a first failure lowers pending from 2 to 1 and settles nothing; a second one
  // reaches 0 and ends the stage empty. An address ends it at once, and what the slower server
  // brings later is ignored by settle.
  if (address || race->pending == 0) race->answer->settle(std::move(address));
}

// A free coroutine with its inputs by value: after the overall limit it may still run its last query.
QCoro::Task<std::optional<std::string>> queryStages(std::vector<std::vector<DnsServerEndpoint>> stages, std::string host,
                                                    Clock* clock) {
  for (const std::vector<DnsServerEndpoint>& stage : stages) {
    if (stage.empty()) continue;
    auto race = std::make_shared<StageRace>();
    // Set in full before the first query starts: one that fails at once would otherwise count down
    // to 0 and end the stage while other servers had not been asked.
    race->pending = stage.size();
    for (const DnsServerEndpoint& server : stage) spawnDetached(raceOne(race, server, host, *clock), "latency direct DNS query");
    AnswerWait wait{race->answer};  // named: g++ 12 destroys an aggregate made inside co_await twice
    if (auto address = co_await wait) co_return address;
  }
  co_return std::nullopt;
}

}  // namespace

// The defaults are filled in before setup_ is built, and clock_ reads setup_, so setup_ must stay
// declared ahead of clock_.
LatencyHostResolver::LatencyHostResolver(LatencyHostResolverSetup setup)
    : setup_([&] {
        if (!setup.systemResolve) {
          setup.systemResolve = [](std::string host) { return NameResolver::instance().resolve(std::move(host)); };
        }
        // Only a list without stages gets the default; a list holding one empty stage turns direct
        // queries off, as queryStages skips it.
        if (setup.directStages.empty()) {
          setup.directStages = {{{"223.5.5.5", 53}, {"119.29.29.29", 53}}, {{"1.1.1.1", 53}, {"8.8.8.8", 53}}};
        }
        return std::move(setup);
      }()),
      clock_(setup_.clock ? *setup_.clock : Clock::system()) {}

QCoro::Task<std::map<std::string, std::string>> LatencyHostResolver::resolveAll(std::vector<std::string> hosts) {
  std::vector<std::string> distinct;
  for (const std::string& raw : hosts) {
    std::string host = trimmed(raw);
    if (!host.empty() && std::find(distinct.begin(), distinct.end(), host) == distinct.end()) distinct.push_back(host);
  }
  std::map<std::string, std::string> out;
  if (distinct.empty()) co_return out;
  std::vector<QCoro::Task<std::optional<std::string>>> lookups;
  // The tasks run from the moment they are created, so the hosts are looked up side by side. The
  // loop below relies on answers[i] belonging to distinct[i].
  for (const std::string& host : distinct) lookups.push_back(resolveHost(host));
  std::vector<std::optional<std::string>> answers = co_await whenAll(std::move(lookups));
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    if (answers[i]) out[distinct[i]] = *answers[i];
  }
  debugLine("[LatencyTest] candidate IPs resolved: " + std::to_string(out.size()) + " hosts \xE2\x86\x92 IPs (from " +
            std::to_string(distinct.size()) + " candidates)");
  co_return out;
}

QCoro::Task<std::optional<std::string>> LatencyHostResolver::resolveHost(std::string host) {
  if (NameResolver::isIpLiteral(host)) co_return host;
  if (auto address = co_await systemAnswer(host)) co_return address;
  if (auto address = co_await directAnswer(host)) co_return address;
  debugLine("[LatencyTest] DNS resolve \"" + host +
            "\" failed (NameResolver + direct fallback both empty) \xE2\x80\x94 probe for this hostname falls back to "
            "kernel-side DNS (may still fail under split-horizon)");
  co_return std::nullopt;
}

// A timeout or an error of the system resolver counts as no answer, so that resolveHost goes on to
// the direct servers.
QCoro::Task<std::optional<std::string>> LatencyHostResolver::systemAnswer(std::string host) {
  std::vector<std::string> answers;
  try {
    answers = co_await withTimeout(setup_.systemResolve(host), kSystemLimit, clock_);
  } catch (...) {
    co_return std::nullopt;
  }
  // 198.18.0.0/15 is what a TUN fake-DNS hands out: not the node's address.
  const auto fakeRange = QHostAddress::parseSubnet(QStringLiteral("198.18.0.0/15"));
  for (const std::string& answer : answers) {
    if (auto address = ipv4(answer); address && !address->isInSubnet(fakeRange)) co_return answer;
  }
  co_return std::nullopt;
}

QCoro::Task<std::optional<std::string>> LatencyHostResolver::directAnswer(std::string host) {
  try {
    // Two stages of at most 1800 ms each take 3600 ms and fit the 4000 ms limit; a third slow
    // stage would be cut short.
    co_return co_await withTimeout(queryStages(setup_.directStages, std::move(host), &clock_), kDirectLimit, clock_);
  } catch (...) {
    co_return std::nullopt;
  }
}

QCoro::Task<std::optional<std::string>> LatencyHostResolver::queryDirect(DnsServerEndpoint server, std::string host,
                                                                         Clock& clock) {
  const std::optional<QHostAddress> to = ipv4(server.address);
  const auto query = buildDnsQuery(host, DnsRecordType::a, static_cast<std::uint16_t>(randomDnsQueryId() % 65535));
  if (!to || !query) co_return std::nullopt;
  auto answer = std::make_shared<Answer>();
  // Deleted from the event loop: the socket may still be inside its own signal when the query ends.
  std::unique_ptr<QUdpSocket, void (*)(QUdpSocket*)> socket(new QUdpSocket(), [](QUdpSocket* s) {
    // Drops the signal connections first, so no handler runs between closing and the later
    // deletion.
    s->disconnect();
    s->close();
    s->deleteLater();
  });
  if (!socket->bind(QHostAddress::AnyIPv4, 0)) co_return std::nullopt;
  QUdpSocket* raw = socket.get();
  const std::uint16_t id = query->id;
  QObject::connect(raw, &QUdpSocket::readyRead, raw, [raw, answer, to = *to, port = server.port, id, host] {
    // Reads until nothing is pending, because Qt does not signal readyRead again while datagrams
    // are left unread.
    while (raw->hasPendingDatagrams()) {
      QByteArray datagram(static_cast<qsizetype>(std::max<qint64>(raw->pendingDatagramSize(), 0)), '\0');
      QHostAddress from;
      quint16 fromPort = 0;
      const qint64 got = raw->readDatagram(datagram.data(), datagram.size(), &from, &fromPort);
      // 12 bytes is the length of a DNS header; a failed read gives -1 and is dropped here too.
      // Only the server and port that were asked may answer.
      if (got < 12 || fromPort != port || !from.isEqual(to, QHostAddress::ConvertV4MappedToIPv4)) continue;
      const auto addresses =
          parseDnsAnswer(std::string_view(datagram.constData(), static_cast<std::size_t>(got)), id, host, DnsRecordType::a);
      // A reply without a usable address settles nothing, so the query goes on waiting until its
      // limit.
      if (!addresses.empty()) return answer->settle(addresses.front());
    }
  });
  QObject::connect(raw, &QUdpSocket::errorOccurred, raw, [answer] { answer->settle(std::nullopt); });
  if (raw->writeDatagram(query->packet.data(), static_cast<qint64>(query->packet.size()), *to, server.port) < 0) {
    co_return std::nullopt;
  }
  // Shares the answer with the handlers above, so firing after a reply changes nothing.
  TimerHandle limit = clock.singleShot(LatencyHostResolver::kQueryLimit, [answer] { answer->settle(std::nullopt); });
  AnswerWait wait{answer};  // named, as above
  co_return co_await wait;
}

}  // namespace kq
