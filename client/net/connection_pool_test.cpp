/*
 * Runs the connection pool against real loopback sockets, while a fake clock drives its deadlines
 * and ages. Each test leases connections under the fixture's one key, ends the leases by release,
 * eviction or dropping the pointer, and then compares the pool's open, idle and waiter counts.
 * Socket traffic arrives asynchronously, so effects seen through the server or a reader's buffer
 * are polled for, whereas clock effects are checked right after an advance.
 */
#include "client/net/connection_pool.h"

#include <gtest/gtest.h>

#include "client/foundation/errors/app_exception.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/loopback_http_server.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using namespace std::chrono_literals;
using LeasePtr = std::shared_ptr<ConnectionLease>;

// Member order matters: the clock and the server are built before the pool and outlive it, since
// the pool works by that clock.
struct PoolFixture : testing::Test {
  test::FakeClock clock;
  test::LoopbackHttpServer server{false, [](const test::ReceivedRequest&, bool&) { return std::string(); }};
  ConnectionPool pool{clock};
  // Just a label for the pool here: connect() dials server.port(), not the port in this text.
  const std::string key = "http://127.0.0.1:1";
  ConnectionPool::Connect connect() {
    return [this] { return NetSocket::connectTcp("127.0.0.1", server.port(), clock, 15s); };
  }
  LeasePtr checkout(std::chrono::microseconds deadline = 10s) { return test::waitFor(pool.checkout(key, connect(), deadline)); }
};

// Shows a limit of four connections for a key, and that a returned connection goes straight to the
// waiter.
TEST_F(PoolFixture, FiveLeasesFourConnectionsTheFifthWaitsForAReturn) {
  std::vector<LeasePtr> leases;
  for (int i = 0; i < 4; ++i) leases.push_back(checkout());
  EXPECT_EQ(pool.openCount(key), 4);
  auto fifth = pool.checkout(key, connect(), 10s);
  test::drainEvents();
  EXPECT_EQ(pool.waiterCount(key), 1u);
  // The reader's address stands for the connection's identity, so an equal address on the fifth
  // lease proves a handover rather than a new connect.
  const auto* second = leases[1]->reader().get();
  leases[1]->release(true);
  const LeasePtr got = test::waitFor(std::move(fifth));
  EXPECT_EQ(got->reader().get(), second);
  EXPECT_EQ(pool.openCount(key), 4);
  EXPECT_TRUE(test::waitUntil([&] { return server.connections() == 4; }));
  // This releases leases[1] a second time, while its connection already belongs to the fifth
  // lease. The repeat must not disturb that lease: evicting it then takes the count from 4 to 3.
  for (auto& l : leases) l->release(true);
  got->evictAfterError();
  EXPECT_EQ(pool.openCount(key), 3);
}

TEST_F(PoolFixture, WaiterWhoseDeadlinePassesLeavesTheQueue) {
  std::vector<LeasePtr> leases;
  for (int i = 0; i < 4; ++i) leases.push_back(checkout());
  auto fifth = pool.checkout(key, connect(), 2s);
  test::drainEvents();
  // Advances exactly to the 2 s deadline, so expiry at equality is covered too.
  clock.advance(2s);
  try {
    test::waitFor(std::move(fifth));
    FAIL() << "checkout should have expired";
  } catch (const TimeoutException& e) {
    EXPECT_NE(std::string(e.what()).find("Connection checkout deadline expired"), std::string::npos);
  }
  EXPECT_EQ(pool.waiterCount(key), 0u);
  // All four connections are still leased, so a zero deadline has to fail without any clock
  // advance.
  EXPECT_THROW(test::waitFor(pool.checkout(key, connect(), 0us)), TimeoutException);
  leases[0]->release(true);
  EXPECT_EQ(pool.idleCount(key), 1u);  // nobody waits for it any more
}

TEST_F(PoolFixture, OrphanedLeaseIsEvictedAfterSixtySeconds) {
  const LeasePtr orphan = checkout();
  // 59 s keeps the lease and one more second makes 60, which pins the limit from both sides.
  clock.advance(59s);
  EXPECT_FALSE(orphan->released());
  clock.advance(1s);
  EXPECT_TRUE(orphan->released());
  EXPECT_EQ(pool.openCount(key), 0);
  orphan->release(true);  // ending it again changes nothing
  EXPECT_EQ(pool.idleCount(key), 0u);
}

TEST_F(PoolFixture, DroppedLeaseFreesItsSlot) {
  // The returned pointer is a temporary that dies at the end of this statement, so the lease is
  // dropped without a release.
  checkout();
  EXPECT_EQ(pool.openCount(key), 0);
}

TEST_F(PoolFixture, IdleConnectionsAreReusedForThirtySecondsOnly) {
  // The two ages lie on either side of 30 s; exactly 30 s is left open.
  const std::pair<std::chrono::seconds, bool> cases[] = {{29s, true}, {31s, false}};
  for (const auto& [idle, reused] : cases) {
    LeasePtr first = checkout();
    const auto* reader = first->reader().get();
    first->release(true);
    clock.advance(idle);
    LeasePtr next = checkout();
    EXPECT_EQ(next->reader().get() == reader, reused) << idle.count();
    EXPECT_EQ(pool.openCount(key), 1);
    // Evicting empties the pool, so the next case does not start with this connection.
    next->evictAfterError();
  }
}

TEST_F(PoolFixture, ConnectionsWithUnreadOrUnsolicitedBytesAreNotKept) {
  // A response not read to its end leaves bytes behind: never parked.
  LeasePtr lease = checkout();
  server.pushToAll("HTTP/1.1 200 OK\r\n");
  // The bytes must have reached the reader before the release, or the connection would look unused
  // and be parked.
  ASSERT_TRUE(test::waitUntil([&] { return !lease->reader()->buffer().empty(); }));
  lease->release(true);
  EXPECT_EQ(pool.idleCount(key), 0u);
  EXPECT_EQ(pool.openCount(key), 0);

  // An idle connection that receives anything is evicted and its slot freed: a flood, and also a
  // small complete response, which would otherwise answer the next request on that connection.
  const std::pair<const char*, std::string> pushes[] = {
      {"flood", std::string(2 << 20, 'x')},
      {"small response", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray"},
  };
  for (const auto& [name, bytes] : pushes) {
    lease = checkout();
    lease->release(true);
    // Without this check, the wait for an idle count of 0 could pass although nothing had ever
    // been parked.
    ASSERT_EQ(pool.idleCount(key), 1u) << name;
    server.pushToAll(bytes);
    ASSERT_TRUE(test::waitUntil([&] { return pool.idleCount(key) == 0; })) << name;
    EXPECT_EQ(pool.openCount(key), 0) << name;
    LeasePtr fresh = checkout();
    EXPECT_EQ(pool.openCount(key), 1) << name;
    fresh->evictAfterError();
  }
}

TEST_F(PoolFixture, ConnectFailureFreesTheSlotAndKeepsItsError) {
  // Port 0 lets the system pick a free port. The probe is destroyed when the lambda returns, so
  // nothing listens there and the connect is refused.
  const quint16 closedPort = [] {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
  }();
  auto refused = [this, closedPort] { return NetSocket::connectTcp("127.0.0.1", closedPort, clock, 15s); };
  try {
    test::waitFor(pool.checkout(key, refused, 10s));
    FAIL() << "connect should fail";
  } catch (const SocketException& e) {
    // Stops the test here when there is no system error, because the next line dereferences it.
    ASSERT_TRUE(e.osError());
    EXPECT_EQ(e.osError()->code, ECONNREFUSED);
  }
  EXPECT_EQ(pool.openCount(key), 0);
}

}  // namespace
}  // namespace kq
