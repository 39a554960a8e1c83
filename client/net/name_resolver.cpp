


/*
 * Turns a host name into addresses by asking several DNS servers over UDP at once and voting on
 * their answers, falling back to the system resolver when the vote yields nothing. resolve()
 * answers from the cache or joins a running lookup for the same key; otherwise it starts lookup(),
 * which bounds the time and stores the result. Below that, queryServers() starts two UdpQuery
 * objects per usable server, and their answers meet in a QueryRound, which completes as soon as
 * earlyConsensus() can decide. The cache, the in-flight table and the generation counter tie
 * resolve() and invalidateHost() together, while the blocking system call runs on a worker and
 * touches none of them.
 */
#include "client/foundation/async/timeout.h"
#include "client/foundation/async/worker.h"
#include "client/foundation/log/app_log.h"
#include "client/net/deployment_settings.h"
#include "client/net/dns_message.h"
#include "client/net/name_resolver.h"
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QNetworkDatagram>
#include <QtNetwork/QUdpSocket>
#include <algorithm>
#include <arpa/inet.h>
#include <memory>
#include <netdb.h>
#include <regex>
#include <set>
#include <sys/socket.h>

namespace kq {
namespace {

std::string lowerHost(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string trimmedName(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
}

// Keeps the order of first appearance and also drops duplicates inside `more` itself, because each
// address is checked against the growing output.
void appendNew(NameResolver::Answers& out, const NameResolver::Answers& more) {
  for (const auto& a : more) {
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
}

// Per address: in how many non-empty answers it occurs; and the addresses in first-seen order.
std::pair<std::map<std::string, int>, NameResolver::Answers> countVotes(const std::vector<NameResolver::Answers>& nonEmpty) {
  std::map<std::string, int> votes;
  NameResolver::Answers seen;
  for (const auto& answer : nonEmpty) {
    // The set gives each server at most one vote per address, even if its answer repeats it.
    std::set<std::string> once(answer.begin(), answer.end());
    for (const auto& a : once) ++votes[a];
    appendNew(seen, answer);
  }
  return {votes, seen};
}

// The order of `first` leads and the remaining agreed addresses follow in first-seen order.
// Passing over `first` again through `seen` is harmless because appendNew skips what is already
// there.
NameResolver::Answers agreedInOrder(const NameResolver::Answers& first, const NameResolver::Answers& seen,
                                    const std::function<bool(const std::string&)>& agreed) {
  NameResolver::Answers out;
  for (const auto& a : first) {
    if (agreed(a)) appendNew(out, {a});
  }
  for (const auto& a : seen) {
    if (agreed(a)) appendNew(out, {a});
  }
  return out;
}

// One UDP query to one server for one record type. It completes exactly once (answer, foreign
// datagrams ignored, 3 s timer or socket error → empty) and calls `done` as its very last action,
// so the callee may destroy it. A query that cannot start completes inside the constructor.
class UdpQuery {
 public:
  using Done = std::function<void(NameResolver::Answers)>;
  // When done runs in here, the object is not yet in QueryRound::queries, so the callback must not
  // look for it there.
  UdpQuery(Clock& clock, const std::string& name, DnsRecordType type, const DnsEndpoint& server, Done done)
      : done_(std::move(done)) {
    const QHostAddress address(QString::fromStdString(server.address));
    const auto query = buildDnsQuery(name, type);
    if (address.isNull() || !query) {
      finish({});
      return;
    }
    socket_.reset(new QUdpSocket);
    const bool v6 = address.protocol() == QAbstractSocket::IPv6Protocol;
    // Port 0 lets the system pick a free local port; the wildcard address must be of the same
    // family as the server's.
    if (!socket_->bind(v6 ? QHostAddress::AnyIPv6 : QHostAddress::AnyIPv4, 0)) {
      finish({});
      return;
    }
    QObject::connect(socket_.get(), &QUdpSocket::readyRead, [this, address, port = server.port, name, type, id = query->id] {
      while (socket_ && socket_->hasPendingDatagrams()) {
        const QNetworkDatagram d = socket_->receiveDatagram();
        const QByteArray bytes = d.data();
        // StrictConversion keeps an IPv4 address and its IPv4-mapped IPv6 form distinct, so the
        // reply must come from the very address and port that were asked.
        if (d.senderPort() != port || !d.senderAddress().isEqual(address, QHostAddress::StrictConversion)) continue;
        // A DNS header is 12 bytes, so this also guards the reads of b[0] to b[2] below.
        if (bytes.size() < 12) continue;
        const auto* b = reinterpret_cast<const unsigned char*>(bytes.constData());
        // The id is big-endian: bytes 0x12 0x34 give 0x1234. Bit 0x80 of the third byte marks a
        // response, so an echoed query is skipped and the wait goes on.
        if (((b[0] << 8) | b[1]) != id || !(b[2] & 0x80)) continue;
        return finish(parseDnsAnswer(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())), id, name, type));
      }
    });
    QObject::connect(socket_.get(), &QUdpSocket::errorOccurred, [this](QAbstractSocket::SocketError) { finish({}); });
    timer_ = clock.singleShot(NameResolver::kQueryLimit, [this] { finish({}); });
    const QByteArray packet(query->packet.data(), static_cast<qsizetype>(query->packet.size()));
    // The error signal may already have run finish() during the write; a second call then returns
    // at its done_ check.
    if (socket_->writeDatagram(packet, address, server.port) < 0) finish({});
  }
  ~UdpQuery() { closeSocket(); }

 private:
  struct DeleteLater {
    void operator()(QUdpSocket* s) const { s->deleteLater(); }  // may be inside its own signal
  };
  void closeSocket() {
    timer_.cancel();
    if (socket_) {
      // Disconnecting before close() keeps the lambdas holding `this` from being called by signals
      // raised while closing.
      socket_->disconnect();
      socket_->close();
      socket_.reset();
    }
  }
  void finish(NameResolver::Answers answers) {
    if (!done_) return;
    closeSocket();
    // The callback moves to a local because it may destroy this object, and done_ with it. A
    // moved-from std::function has an unspecified state, so done_ is cleared explicitly to make
    // later calls return early.
    auto done = std::move(done_);
    done_ = nullptr;
    done(std::move(answers));
  }

  Done done_;
  std::unique_ptr<QUdpSocket, DeleteLater> socket_;
  TimerHandle timer_;
};

// The queries of one lookup and their slots. Owned by the awaiting coroutine: when it ends, the
// queries still running (their answers no longer matter) are closed with it.
struct QueryRound {
  // One slot per server: nullopt means still pending, an empty list means the server finished
  // without an address. The consensus functions depend on this difference.
  std::vector<std::optional<NameResolver::Answers>> slots;
  // Index 0 holds the A result and index 1 the AAAA result of each server.
  std::vector<std::array<std::optional<NameResolver::Answers>, 2>> parts;
  std::vector<std::unique_ptr<UdpQuery>> queries;
  Completer<NameResolver::Answers> decision;
  std::string name;

  // A server votes only once both of its parts are in, so a slow AAAA reply holds back its A
  // addresses too. IPv4 addresses come first in the combined answer.
  void onPart(std::size_t server, std::size_t part, NameResolver::Answers answers) {
    parts[server][part] = std::move(answers);
    if (!parts[server][0] || !parts[server][1]) return;
    NameResolver::Answers combined = *parts[server][0];
    appendNew(combined, *parts[server][1]);
    slots[server] = std::move(combined);
    if (decision.isCompleted()) return;
    if (auto decided = NameResolver::earlyConsensus(slots, name)) {
      auto completer = decision;  // completing resumes the awaiter, which may destroy this round
      completer.complete(std::move(*decided));
    }
  }
};

}  // namespace

NameResolver::NameResolver(Clock& clock, const AirportResolverSource& airport, std::string defaultAirportId,
                           DnsEndpointMap endpoints)
    : clock_(clock), airport_(airport), defaultAirportId_(std::move(defaultAirportId)),
      endpoints_(endpoints ? std::move(endpoints) : DnsEndpointMap(&NameResolver::defaultEndpoint)) {}

NameResolver& NameResolver::instance() {
  // Declared before the resolver that is built on it, so it is destroyed after it.
  static NoAirportConfiguration noAirport;
  static NameResolver resolver(Clock::system(), noAirport, DeploymentSettings::current().defaultAirportId);
  return resolver;
}

bool NameResolver::isIpLiteral(const std::string& host) {
  static const std::regex v4(R"(^(\d{1,3}\.){3}\d{1,3}$)");
  if (std::regex_match(host, v4)) return true;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

std::optional<DnsEndpoint> NameResolver::defaultEndpoint(const std::string& server) {
  // Sixteen bytes, large enough for inet_pton to write either an IPv4 or an IPv6 address.
  in6_addr buffer{};
  if (inet_pton(AF_INET, server.c_str(), &buffer) != 1 && inet_pton(AF_INET6, server.c_str(), &buffer) != 1) {
    return std::nullopt;
  }
  return DnsEndpoint{server, 53};
}

// The sorted set makes the cache key independent of the configured order. It also fixes the slot
// order, so the "first" answer in a vote belongs to the server that sorts first.
std::vector<std::string> NameResolver::airportResolvers() const {
  std::set<std::string> unique;
  for (const auto& entry : airport_.dnsList()) {
    std::string t = trimmedName(entry);
    if (!t.empty()) unique.insert(std::move(t));
  }
  return {unique.begin(), unique.end()};
}

// With useCache false only the cache read is skipped: the call still joins a running lookup, and a
// lookup it starts still stores its result.
QCoro::Task<NameResolver::Answers> NameResolver::resolve(std::string host, bool useCache) {
  if (isIpLiteral(host)) co_return Answers{host};
  std::string name = lowerHost(host);
  if (!name.empty() && name.back() == '.') name.pop_back();
  const auto servers = airportResolvers();
  std::string airportId = airport_.runtimeAirportId();
  if (airportId.empty()) airportId = defaultAirportId_;
  std::string joined;
  for (const auto& s : servers) joined += (joined.empty() ? "" : ",") + s;
  // Example: airport "a1", servers "s1" and "s2" and host "Example.com." give
  // "a1|s1,s2|example.com". The name must stay last, since invalidateHost() matches on the end of
  // the key.
  const std::string key = airportId + "|" + joined + "|" + name;

  if (useCache) {
    if (auto hit = cacheGet(key)) co_return *hit;
  }
  if (auto running = inFlight_.find(key); running != inFlight_.end()) {
    // A copy, because the map entry may be erased while this caller is waiting.
    const auto shared = running->second;
    co_return co_await shared;
  }
  // The generation is taken at the start, so lookup() can tell whether an invalidation happened
  // while it ran.
  const SharedTask<Answers> task(lookup(name, servers, key, generation_));
  inFlight_.insert_or_assign(key, task);
  try {
    Answers result = co_await task;
    // invalidateHost() may have dropped this entry and a later call may have put a new task under
    // the same key; the comparison keeps that newer task in place.
    if (auto it = inFlight_.find(key); it != inFlight_.end() && it->second == task) inFlight_.erase(it);
    co_return result;
  } catch (...) {
    if (auto it = inFlight_.find(key); it != inFlight_.end() && it->second == task) inFlight_.erase(it);
    throw;
  }
}

QCoro::Task<NameResolver::Answers> NameResolver::lookup(std::string name, std::vector<std::string> servers,
                                                        std::string key, std::uint64_t generation) {
  Answers result;
  auto bounded = withTimeout(lookupUncached(name, servers), kLookupLimit, clock_);
  try {
    result = co_await std::move(bounded);
  } catch (const std::exception&) {
    // A failure becomes an empty answer, which is cached like any other result.
    result.clear();
  }
  // An invalidation during the lookup keeps the result out of the cache, though the waiting
  // callers still receive it. The counter is shared by all hosts, so invalidating another name has
  // the same effect.
  if (generation_ == generation) cachePut(key, result);
  co_return result;
}

QCoro::Task<NameResolver::Answers> NameResolver::lookupUncached(std::string name, std::vector<std::string> servers) {
  if (!servers.empty()) {
    Answers answer;
    auto query = queryServers(name, servers);
    try {
      answer = co_await std::move(query);
    } catch (const std::exception&) {
      answer.clear();
    }
    if (!answer.empty()) co_return answer;
  }
  auto system = systemLookup(name);
  co_return co_await std::move(system);
}

QCoro::Task<NameResolver::Answers> NameResolver::queryServers(std::string name, std::vector<std::string> servers) {
  auto round = std::make_shared<QueryRound>();
  round->name = name;
  // Sized for all servers before any query starts: a missing slot would not count as pending, and
  // the first answer could end the vote.
  round->slots.resize(servers.size());
  round->parts.resize(servers.size());
  const auto decision = round->decision.future();
  for (std::size_t i = 0; i < servers.size(); ++i) {
    const auto endpoint = endpoints_(servers[i]);
    if (!endpoint) {
      // An unusable server gets no query and no timer, so both parts are reported empty here;
      // otherwise its slot would stay pending.
      round->onPart(i, 0, {});
      round->onPart(i, 1, {});
      continue;
    }
    const DnsRecordType types[] = {DnsRecordType::a, DnsRecordType::aaaa};
    for (std::size_t part = 0; part < 2; ++part) {
      // The round owns the queries, so a strong pointer in their callbacks would form a cycle. The
      // lock() below also keeps the round alive until onPart() returns, even if the resumed
      // coroutine has let go of it.
      std::weak_ptr<QueryRound> weak = round;
      round->queries.push_back(std::make_unique<UdpQuery>(clock_, name, types[part], *endpoint, [weak, i, part](Answers a) {
        if (auto r = weak.lock()) r->onPart(i, part, std::move(a));
      }));
    }
  }
  co_return co_await decision;
}

// Decides ahead of the slow servers only when their answers can no longer change which addresses
// hold a majority. Example: three of five servers return X alone, so the threshold is 5 / 2 + 1 =
// 3, X has it, and the two pending ones cannot lift another address to 3.
std::optional<NameResolver::Answers> NameResolver::earlyConsensus(const std::vector<std::optional<Answers>>& results,
                                                                  const std::string& name) {
  std::vector<Answers> answered;
  std::size_t pending = 0;
  for (const auto& r : results) {
    if (r) {
      answered.push_back(*r);
    } else {
      ++pending;
    }
  }
  if (pending == 0) return finalConsensus(answered, name);
  std::vector<Answers> nonEmpty;
  for (const auto& a : answered) {
    if (!a.empty()) nonEmpty.push_back(a);
  }
  // One or two non-empty answers follow special rules in finalConsensus(), so nothing is settled
  // before three are in.
  if (nonEmpty.size() < 3) return std::nullopt;
  const auto [votes, seen] = countVotes(nonEmpty);
  const std::size_t threshold = (pending + nonEmpty.size()) / 2 + 1;
  // The pending servers alone could still elect an address nobody has named yet: with 3 answers
  // and 4 pending the threshold is 4.
  if (pending >= threshold) return std::nullopt;
  bool anyAgreed = false;
  for (const auto& [address, n] : votes) {
    const auto count = static_cast<std::size_t>(n);
    if (count >= threshold) {
      anyAgreed = true;
    } else if (count + pending >= threshold) {
      // This address is short now but could still win, for instance with 1 vote, 2 pending and a
      // threshold of 3.
      return std::nullopt;
    }
  }
  if (!anyAgreed) return std::nullopt;
  // A plain reference for the lambda to capture, as not every compiler accepts capturing a
  // structured binding.
  const auto& v = votes;
  return agreedInOrder(nonEmpty[0], seen, [&](const std::string& a) { return static_cast<std::size_t>(v.at(a)) >= threshold; });
}

// Servers with empty answers have no vote here. One answer is taken as it is, two are intersected,
// and three or more need a strict majority per address; without agreement the union is returned
// rather than nothing.
NameResolver::Answers NameResolver::finalConsensus(const std::vector<Answers>& answered, const std::string& name) {
  std::vector<Answers> nonEmpty;
  for (const auto& a : answered) {
    if (!a.empty()) nonEmpty.push_back(a);
  }
  if (nonEmpty.empty()) return {};
  if (nonEmpty.size() == 1) return nonEmpty[0];
  if (nonEmpty.size() == 2) {
    const std::set<std::string> second(nonEmpty[1].begin(), nonEmpty[1].end());
    Answers common;
    for (const auto& a : nonEmpty[0]) {
      if (second.count(a)) appendNew(common, {a});
    }
    if (!common.empty()) return common;
    appLog("[NameResolver] 2-way DNS disagreement for " + name + "; returning union");
    return unionOf(nonEmpty);
  }
  const auto [votes, seen] = countVotes(nonEmpty);
  // Strictly more than half: 2 of 3, or 3 of 4. A two-two split therefore ends in the union.
  const std::size_t threshold = nonEmpty.size() / 2 + 1;
  const auto& v = votes;
  Answers majority = agreedInOrder(nonEmpty[0], seen, [&](const std::string& a) { return static_cast<std::size_t>(v.at(a)) >= threshold; });
  if (!majority.empty()) return majority;
  appLog("[NameResolver] No DNS majority for " + name + " across " + std::to_string(nonEmpty.size()) +
         " servers; returning union");
  return unionOf(nonEmpty);
}

NameResolver::Answers NameResolver::unionOf(const std::vector<Answers>& answers) {
  Answers out;
  for (const auto& a : answers) appendNew(out, a);
  return out;
}

QCoro::Task<NameResolver::Answers> NameResolver::systemLookup(std::string name) {
  // getaddrinfo() blocks, hence the worker. The lambda holds its own copy of the name and uses no
  // members.
  auto work = [name] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo() may list the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    Answers v4, other;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0) return Answers{};
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
      char text[INET6_ADDRSTRLEN] = {};
      if (ai->ai_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, text, sizeof text);
        appendNew(v4, {text});
      } else if (ai->ai_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, text, sizeof text);
        appendNew(other, {text});
      }
    }
    freeaddrinfo(list);
    // IPv4 goes before IPv6, the same order that QueryRound::onPart() produces.
    appendNew(v4, other);
    return v4;
  };
  // Named locals: g++ 12 mishandles temporaries nested inside a co_await expression.
  auto lookupTask = runOnWorker(std::move(work), "dns-system");
  auto bounded = withTimeout(std::move(lookupTask), kSystemLimit, clock_);
  try {
    co_return co_await std::move(bounded);
  } catch (const std::exception&) {
    co_return Answers{};
  }
}

std::optional<NameResolver::Answers> NameResolver::cacheGet(const std::string& key) {
  const auto it = std::find_if(cache_.begin(), cache_.end(), [&](const auto& e) { return e.first == key; });
  if (it == cache_.end()) return std::nullopt;
  if (it->second.expiresAt > clock_.now()) return it->second.addresses;
  cache_.erase(it);
  return std::nullopt;
}

void NameResolver::cachePut(const std::string& key, const Answers& addresses) {
  const auto now = clock_.now();
  // Expired entries go first, so that a live one is not evicted while dead ones fill the limit.
  std::erase_if(cache_, [&](const auto& e) { return e.second.expiresAt <= now; });
  const auto present = [&] { return std::find_if(cache_.begin(), cache_.end(), [&](const auto& e) { return e.first == key; }); };
  // New entries are appended and refreshed ones keep their place, so the front is the entry
  // inserted earliest, not the one least recently used.
  if (present() == cache_.end() && cache_.size() >= kMaxEntries) cache_.erase(cache_.begin());
  // Empty answers get a lifetime of their own, and they also replace addresses stored earlier
  // under the key.
  NameResolverCacheEntry entry{addresses, now + (addresses.empty() ? kEmptyLifetime : kLifetime)};
  const auto it = std::find_if(cache_.begin(), cache_.end(), [&](const auto& e) { return e.first == key; });
  if (it == cache_.end()) {
    cache_.emplace_back(key, std::move(entry));
  } else {
    it->second = std::move(entry);
  }
}

void NameResolver::invalidateHost(const std::string& host) {
  std::string h = lowerHost(host);
  const auto b = h.find_first_not_of('.');
  h = b == std::string::npos ? std::string() : h.substr(b, h.find_last_not_of('.') - b + 1);
  const std::string suffix = "|" + h;
  // Erasing alone is not enough: a lookup already running would store its old answer afterwards.
  ++generation_;
  const auto endsWith = [&](const std::string& key) {
    return key.size() >= suffix.size() && key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  std::erase_if(cache_, [&](const auto& e) { return endsWith(e.first); });
  // Callers already waiting hold their own task and still get its result, while later calls start
  // a new lookup.
  std::erase_if(inFlight_, [&](const auto& e) { return endsWith(e.first); });
}

}  // namespace kq
