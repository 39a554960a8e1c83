/*
 * Wires a real EntryPool to fakes held beside it, so a test sets fields, runs a pool task and then
 * looks at what the fakes recorded. The pool's queries go to the scripted panel and its secure
 * reads, writes and deletions to a map. Time moves only when the test advances the clock, which
 * run() does while a task waits.
 */
#pragma once
// An entry pool over fake time with a scripted panel and an in-memory secure store: the panel
// answers each query through `answer` (which may throw) after `delay` of fake time and keeps every
// request it saw.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/lanes/entry_pool.h"
#include "client/lanes/testing/recorded_lane_reasons.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

namespace kq::test {

struct ScriptedPanel {
  using Json = nlohmann::ordered_json;
  struct Request {
    std::string action;
    Json params;
  };
  std::vector<Request> requests;
  // Left empty, each query fails with "no answer scripted", though its request is still recorded.
  std::function<Json(const std::string& action, const Json& params)> answer;
  std::chrono::milliseconds delay{0};

  std::size_t count(const std::string& action) const {
    std::size_t n = 0;
    for (const auto& r : requests) n += r.action == action;
    return n;
  }
};

struct MemorySecureStore {
  std::map<std::string, std::string> values;
  int reads = 0;
  // Fails writes only: reads and removals go on working, and the value stored before stays.
  bool failWrites = false;
};

class EntryPoolFixture {
 public:
  using Json = nlohmann::ordered_json;

  FakeClock clock;
  ScriptedPanel panel;
  MemorySecureStore store;
  RecordedLaneReasons lanes;
  std::vector<std::string> errorJournal;
  std::optional<std::string> account = "user-1";
  int loginGeneration = 1;
  std::optional<Json> selection = Json{{"decision", "use_v3"}, {"authenticated_read_actions", {"entry.pool"}}};
  std::set<std::string> mutations{"entry.probe"};
  // Declared last: parts() takes the addresses of the clock and the lane reasons, which must be
  // constructed before the pool and outlive it.
  EntryPool pool{parts()};

  // The callbacks hold `this` and read the fields when called, so a test can change the account,
  // login generation or selection between two pool operations. For the same reason the fixture
  // must stay at one address.
  EntryPoolParts parts() {
    EntryPoolParts p;
    p.clock = &clock;
    p.airportId = [] { return std::string("AIRPORT_TEST"); };
    p.accountId = [this] { return account; };
    p.loginGeneration = [this] { return loginGeneration; };
    p.providerSelection = [this] { return selection; };
    p.allowsV3Mutation = [this](const std::string& action) { return mutations.contains(action); };
    p.query = [this](std::string action, Json params) { return query(std::move(action), std::move(params)); };
    p.readSecure = [this](std::string key) { return read(std::move(key)); };
    p.writeSecure = [this](std::string key, std::string value) { return write(std::move(key), std::move(value)); };
    p.deleteSecure = [this](std::string key) { return remove(std::move(key)); };
    p.appendErrorJournal = [this](const std::string& tag, const std::string& text) { errorJournal.push_back(tag + ": " + text); };
    p.lanes = &lanes.reasons;
    return p;
  }

  // Runs a task to its end, advancing fake time in steps while it waits.
  template <typename T>
  T run(QCoro::Task<T> task, std::chrono::milliseconds step = std::chrono::milliseconds(100), int steps = 400) {
    // Events are drained before each step, so a task that needs no time ends with the clock
    // unmoved. A 250 ms sleep begun at the start is due in the third default step, at 300 ms; the
    // defaults allow 40 s of fake time in all.
    bool done = false;
    auto wrapped = finishFlag(std::move(task), done);
    for (int i = 0; i < steps && !done; ++i) {
      drainEvents();
      if (!done) clock.advance(step);
    }
    // Hands over the result or rethrows the task's exception. A task still waiting after the last
    // step gets no more fake time here.
    return kq::test::waitFor(std::move(wrapped));
  }

  void usePagedReads() {
    selection = Json{{"decision", "use_v3"}, {"authenticated_read_actions", {"entry.pool", "entry.pool.page"}}};
  }

  static Json member(const std::string& addr, int priority, int port = 443, bool probeOnly = false) {
    return Json{{"addr", addr}, {"port", port}, {"priority", priority}, {"probe_only", probeOnly}};
  }
  // An "entry.pool" answer: pool "p1" of the members, serving origin.example.
  static Json poolAnswer(const std::string& version, Json members) {
    return Json{{"version", version}, {"pools", {{"p1", std::move(members)}}}, {"hosts", {{"origin.example", "p1"}}}};
  }

 private:
  template <typename T>
  static QCoro::Task<T> finishFlag(QCoro::Task<T> task, bool& done) {
    // The destructor raises the flag, so a task that throws also ends the stepping in run().
    struct Set {
      bool& flag;
      ~Set() { flag = true; }
    } set{done};
    co_return co_await task;
  }
  QCoro::Task<Json> query(std::string action, Json params) {
    // Recorded before the delay and before a failure, so count() includes queries still waiting
    // and those that were refused.
    panel.requests.push_back({action, params});
    if (panel.delay.count() > 0) co_await clock.sleep(panel.delay);
    if (!panel.answer) throw std::runtime_error("no answer scripted");
    // Looked up after the delay, so an answer replaced while the query waits is the one served.
    co_return panel.answer(action, params);
  }
  QCoro::Task<std::optional<std::string>> read(std::string key) {
    // Counts lookups that find nothing as well.
    ++store.reads;
    const auto it = store.values.find(key);
    co_return it == store.values.end() ? std::nullopt : std::optional(it->second);
  }
  QCoro::Task<void> write(std::string key, std::string value) {
    if (store.failWrites) throw std::runtime_error("store locked");
    store.values[key] = std::move(value);
    co_return;
  }
  QCoro::Task<void> remove(std::string key) {
    store.values.erase(key);
    co_return;
  }
};

}  // namespace kq::test
