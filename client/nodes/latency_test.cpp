/*
 * Measures the delay of proxy nodes by pinging through the core library on worker threads.
 * runBatch prepares the work on the UI thread: it readies the core, resolves host names, builds an
 * outbound JSON per node and deals these out as job lists. Workers never touch a node; they post
 * plain replies to the UI thread, where Batch::receive writes the results into the nodes.
 * probePhase waits until each worker has reported done or the time limit strikes, then closes the
 * batch so that late replies have no effect. displayedLatency and pickBestNode work on the stored
 * values afterwards.
 */
#include "client/nodes/latency_test.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <coroutine>
#include <set>
#include <thread>
#include <utility>

#include <QtCore/QCoreApplication>
#include <QtCore/QtDebug>

#include "client/core/core_path_resolver.h"
#include "client/core/native_library.h"
#include "client/core/zuvavoroz.h"
#include "client/foundation/async/ui_dispatch.h"
#include "client/foundation/enums/enum_names.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/platform/app_paths.h"
#include "client/lanes/core_ping.h"
#include "client/net/name_resolver.h"
#include "client/routing/proxy_config.h"

namespace kq {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// These lines go to the debug console only, never to the application log.
void latencyDebugLine(const std::string& line) { qDebug("%s", line.c_str()); }

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// What a worker sends the UI thread: plain values only.
struct LatencyReply {
  // A worker sends hello first, then for each job a result, preceded by started if the job is
  // really pinged, and done at the end.
  enum class Kind { hello, started, result, done };
  Kind kind = Kind::hello;
  std::int64_t batch = 0;
  std::size_t workerId = 0;
  // Position in the batch's node list, not in the worker's own job list.
  std::size_t jobIndex = 0;
  std::string nodeName;
  // Empty when the job was not pinged, which applyResult records as a failure.
  std::optional<json> result;
  std::shared_ptr<std::atomic<bool>> stopPort;  // hello: set it to stop the worker between jobs
};

}  // namespace

// One batch's collection state, shared with the workers' posted replies, so a reply that arrives
// after the batch ended finds it closed.
struct LatencyTest::Batch {
  std::int64_t number = 0;
  // Not owned: the nodes must stay alive until the batch is closed, since receive writes into
  // them.
  std::vector<ServerNode*> nodes;
  OnResult onResult;
  bool closed = false;
  // Number of worker threads; the vectors below hold one slot per worker and are indexed by its
  // id.
  std::size_t started = 0;
  std::vector<bool> done;
  std::vector<std::shared_ptr<std::atomic<bool>>> stopPorts;
  // The node a worker started last, kept so that an abort can name it.
  std::vector<std::optional<std::string>> probing;
  std::size_t finished = 0;
  bool timedOut = false;
  std::coroutine_handle<> waiter;

  bool complete() const { return timedOut || finished == started; }
  // The waiter resumes inside this call and may close the batch, so calling wake is the last thing
  // its callers do. Clearing the handle first rules out a second resumption.
  void wake() {
    if (complete()) {
      if (auto w = std::exchange(waiter, nullptr)) w.resume();
    }
  }
  void receive(LatencyReply reply);
};

void LatencyTest::Batch::receive(LatencyReply reply) {
  if (closed || reply.batch != number || reply.workerId >= started) return;  // a late reply of an ended batch
  switch (reply.kind) {
    case LatencyReply::Kind::hello:
      stopPorts[reply.workerId] = reply.stopPort;
      break;
    case LatencyReply::Kind::started:
      probing[reply.workerId] = reply.nodeName;
      break;
    case LatencyReply::Kind::result: {
      if (reply.jobIndex >= nodes.size()) break;
      ServerNode& node = *nodes[reply.jobIndex];
      std::optional<CorePingResult> result;
      if (reply.result) result = CorePingResult::parse(*reply.result);
      applyResult(node, result);
      // A failed ping leaves -1 in latencyMs, and onResult below is called for it just as for a
      // measured node.
      const bool measured = node.latencyMs && *node.latencyMs >= 0;
      latencyDebugLine("[LatencyTest] [" + std::to_string(reply.jobIndex + 1) + "/" + std::to_string(nodes.size()) + "] " +
                node.name() + ": " + (measured ? std::to_string(*node.latencyMs) + "ms" : std::string("failed")));
      if (onResult) onResult(node, node.latencyMs);
      break;
    }
    case LatencyReply::Kind::done:
      // Counts each worker once, so a repeated done cannot push `finished` past `started`, which
      // complete() tests for equality.
      if (!done[reply.workerId]) {
        done[reply.workerId] = true;
        probing[reply.workerId].reset();
        ++finished;
      }
      break;
  }
  wake();
}

namespace {

struct BatchWait {
  // A plain pointer suffices because probePhase holds the shared one in its frame while it waits.
  LatencyTest::Batch* batch;
  bool await_ready() const noexcept { return batch->complete(); }
  void await_suspend(std::coroutine_handle<> waiter) noexcept { batch->waiter = waiter; }
  void await_resume() const noexcept {}
};

void post(const std::shared_ptr<LatencyTest::Batch>& batch, LatencyReply reply) {
  // The posted function owns a share of the batch, so a reply that comes long after the batch
  // ended still finds valid state and its closed flag.
  detail::postToUiThread([batch, reply = std::move(reply)]() mutable { batch->receive(std::move(reply)); });
}

// The worker thread: its own library handle, its own stop flag, replies as plain values.
void runWorker(std::shared_ptr<LatencyTest::Batch> batch, std::int64_t number, std::size_t workerId,
               std::optional<fs::path> libraryPath, std::vector<LatencyJob> jobs, std::uint32_t timeoutMs) {
  // The UI thread learns of this flag only through hello; until that arrives it has no means to
  // stop the worker.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto reply = [&](LatencyReply::Kind kind) {
    LatencyReply r;
    r.kind = kind;
    r.batch = number;
    r.workerId = workerId;
    return r;
  };
  LatencyReply hello = reply(LatencyReply::Kind::hello);
  hello.stopPort = stop;
  post(batch, std::move(hello));
  std::optional<NativeLibrary> library;
  try {
    // Only the binding's verified absolute path is opened; without one every job fails.
    if (!libraryPath || !libraryPath->is_absolute()) throw StateError("no verified core library path for the latency worker");
    library = NativeLibrary::open(*libraryPath);
  } catch (const std::exception& error) {
    latencyDebugLine(std::string("[LatencyTest] worker ") + std::to_string(workerId) + " cannot open the core: " + error.what());
  }
  // Each job gets a result even when the library did not open or a stop was asked, so no node is
  // passed over silently. If the flag is set during job 2 of 5, jobs 3 to 5 send empty results
  // without a ping.
  for (const LatencyJob& job : jobs) {
    LatencyReply result = reply(LatencyReply::Kind::result);
    result.jobIndex = job.index;
    if (library && !stop->load()) {
      LatencyReply started = reply(LatencyReply::Kind::started);
      started.nodeName = job.nodeName;
      post(batch, std::move(started));
      // The flag is passed into the ping as well, not only tested between jobs.
      result.result = pingOutbound(*library, job.outboundJson, timeoutMs, [stop] { return stop->load(); });
    }
    post(batch, std::move(result));
  }
  post(batch, reply(LatencyReply::Kind::done));
}

}  // namespace

LatencyTest::LatencyTest(LatencyTestSetup setup)
    : setup_([&] {
        if (!setup.core) setup.core = &ZuvavOroz::instance();
        if (setup.executableDir.empty()) setup.executableDir = fs::path(QCoreApplication::applicationDirPath().toStdString());
        if (!setup.currentDir) setup.currentDir = [] { return fs::current_path(); };
        if (!setup.appSupportDir) setup.appSupportDir = [] { return appSupportDir(); };
        if (!setup.crashDir) {
          // Lives as long as the function that holds it, so coreCrashDir is handed the same
          // optional on each call.
          auto held = std::make_shared<std::optional<fs::path>>();
          // Copied because `setup` is moved away when this initializer returns; a reference to it
          // would be left dangling.
          auto support = setup.appSupportDir;
          setup.crashDir = [held, support] { return coreCrashDir(*held, support); };
        }
        if (!setup.outboundForNode) setup.outboundForNode = [](const ServerNode& node) { return ProxyConfig::outboundForNode(node); };
        // A resolver without a clock of its own follows the clock of the test, so both measure
        // their limits alike.
        if (!setup.resolver.clock) setup.resolver.clock = setup.clock;
        return std::move(setup);
      }()),
      clock_(setup_.clock ? *setup_.clock : Clock::system()) {}

LatencyTest& LatencyTest::instance() {
  // Never deleted, so no destructor runs at exit while detached workers may still be busy.
  static LatencyTest* test = new LatencyTest();
  return *test;
}

QCoro::Task<bool> LatencyTest::ensureCoreReady() {
  // Only success is remembered; after a failure the next call goes through the steps again.
  if (coreReady) co_return true;
  ZuvavOroz& core = *setup_.core;
  // A core that is already loaded is not initialized a second time, but the setup below still
  // runs.
  if (!core.loaded() && !co_await core.initialize()) {
    latencyDebugLine("[LatencyTest] Failed to load Mird FFI library");
    co_return false;
  }
  coreLibraryPath = core.libraryPath();
  const fs::path shipped = chooseShippedDataDir(setup_.executableDir, setup_.currentDir);
  // Starts as the shipped directory so that a failed mirror still leaves a usable path; that
  // failure is logged and does not end the initialization.
  fs::path dataDir = shipped;
  try {
    CorePathResolver resolver(setup_.appSupportDir, [](std::string_view line) { latencyDebugLine(std::string(line)); });
    dataDir = co_await resolver.mirrorDataDir(shipped);
  } catch (const std::exception& error) {
    latencyDebugLine(std::string("[LatencyTest] Data mirror failed (") + error.what() +
              ") \xE2\x80\x94 using bundled dat_dir; core logs disabled on Windows under Program Files");
  }
  // A library without this function, or one that refuses the directory, only goes without it: the
  // ping does not depend on it.
  if (core.hasSlot("dravi_set_crash_dir")) {
    try {
      core.setCrashDir(setup_.crashDir().string());
    } catch (const std::exception& error) {
      latencyDebugLine(std::string("[LatencyTest] setCrashDir failed: ") + error.what());
    }
  }
  if (core.setup(dataDir.string()) != 0) {
    latencyDebugLine("[LatencyTest] Mird runtime init failed");
    co_return false;
  }
  coreReady = true;
  latencyDebugLine("[LatencyTest] Mird FFI initialized for latency testing");
  co_return true;
}

std::chrono::milliseconds LatencyTest::batchLimit(std::size_t maxChunk) {
  // Workers run side by side, so the longest job list sets the limit: for lists of 3, 3 and 2 jobs
  // it is three times kPerJobLimit plus the slack.
  return kPerJobLimit * static_cast<std::int64_t>(maxChunk) + kBatchSlack;
}

QCoro::Task<void> LatencyTest::guarded(std::vector<std::string> addresses, std::function<QCoro::Task<void>()> action) {
  // The action runs inside withBypass while the addresses are exempted; without that hook it runs
  // directly and the addresses go unused.
  if (setup_.withBypass) {
    co_await setup_.withBypass(std::move(addresses), std::move(action));
  } else {
    co_await action();
  }
}

QCoro::Task<std::optional<nlohmann::ordered_json>> LatencyTest::pingNodeInWorker(ServerNode node, std::uint32_t timeoutMs) {
  // Built before the first suspension; an exception from outboundForNode reaches the caller,
  // whereas a core that does not start gives an empty answer.
  std::string outbound = setup_.outboundForNode(node).dump();
  if (!co_await ensureCoreReady()) co_return std::nullopt;
  co_return co_await pingOutboundInWorker(coreLibraryPath, std::move(outbound), timeoutMs);
}

QCoro::Task<LivenessProbeOutcome> LatencyTest::probeLiveness(ServerNode node) {
  const auto answer = co_await pingNodeInWorker(std::move(node), kLivenessTimeoutMs);
  co_return parseLivenessResult(answer);
}

// The pointers must stay valid until this task ends, across all its suspensions. An empty list
// does nothing, and a core that does not start throws StateError before any node is changed.
QCoro::Task<void> LatencyTest::runBatch(std::vector<ServerNode*> nodes, OnResult onResult) {
  if (nodes.empty()) co_return;
  if (!coreReady && !co_await ensureCoreReady()) {
    latencyDebugLine("[LatencyTest] Mird FFI initialization failed, cannot batch test");
    throw StateError("Mird FFI initialization failed for latency test");
  }
  latencyDebugLine("[LatencyTest] Starting batch test for " + std::to_string(nodes.size()) + " nodes via Mird core");

  std::vector<ServerNode> probeNodes;
  probeNodes.reserve(nodes.size());
  for (ServerNode* node : nodes) {
    std::optional<ServerNode> entry;
    // Only nodes with this setting are offered for replacement, and an empty answer keeps the node
    // itself. One element is pushed either way, so probeNodes[i] always belongs to nodes[i].
    if (setup_.entryEndpoint && node->settings().contains("entry_pool_origin_host")) entry = co_await setup_.entryEndpoint(*node);
    probeNodes.push_back(entry ? std::move(*entry) : *node);
  }

  std::vector<std::string> hosts;
  for (const ServerNode& node : probeNodes) hosts.push_back(node.server());
  auto resolved = std::make_shared<std::map<std::string, std::string>>();
  std::vector<std::string> dnsBypass;
  if (setup_.dnsList) {
    for (const std::string& entry : setup_.dnsList()) {
      // The bypass takes addresses, so DNS servers given by name are left out.
      if (NameResolver::isIpLiteral(entry)) dnsBypass.push_back(entry);
    }
  }
  LatencyHostResolver resolver(setup_.resolver);
  // Capturing the resolver by reference holds because guarded is awaited before this frame ends;
  // the map is shared, as the code below reads it afterwards.
  std::function<QCoro::Task<void>()> namePhase = [&resolver, hosts, resolved]() -> QCoro::Task<void> {
    *resolved = co_await resolver.resolveAll(hosts);
  };
  co_await guarded(std::move(dnsBypass), std::move(namePhase));

  const std::size_t workers = std::min(nodes.size(), kMaxWorkers);
  std::vector<std::vector<LatencyJob>> jobs(workers);
  std::size_t changed = 0;
  for (std::size_t i = 0; i < probeNodes.size(); ++i) {
    json outbound;
    try {
      outbound = setup_.outboundForNode(probeNodes[i]);
    } catch (const std::exception& error) {
      latencyDebugLine("[LatencyTest] skip node " + quoted(nodes[i]->name()) + " (index " + std::to_string(i) +
                "): toProxyConfig failed: " + error.what());
      // No job means no reply: this node keeps its earlier values and onResult is not called for
      // it.
      continue;
    }
    if (applyResolvedHosts(outbound, *resolved)) ++changed;
    // Deals the nodes out in turn: with 4 workers, nodes 1, 5 and 9 go to list 1, so list lengths
    // differ by one at most unless nodes were skipped. Index and name come from the caller's node,
    // even when a replacement entry is probed.
    jobs[i % workers].push_back({i, nodes[i]->name(), outbound.dump()});
  }
  if (changed > 0) {
    latencyDebugLine("[LatencyTest] swapped hostname \xE2\x86\x92 IP in " + std::to_string(changed) + "/" +
              std::to_string(nodes.size()) + " probe configs (avoids kernel DNS lookup in probe context)");
  }

  auto batch = std::make_shared<Batch>();
  batch->number = ++batchNumber_;
  // `nodes` is empty from here on; later code reads batch->nodes.
  batch->nodes = std::move(nodes);
  batch->onResult = std::move(onResult);
  std::vector<std::string> addresses;
  for (const auto& [host, address] : *resolved) {
    // Several hosts may share one address, which is passed to the bypass once.
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) addresses.push_back(address);
  }
  std::function<QCoro::Task<void>()> probe = [this, batch, jobs]() { return probePhase(batch, jobs); };
  co_await guarded(std::move(addresses), std::move(probe));
  latencyDebugLine("[LatencyTest] Batch test completed. Tested " + std::to_string(batch->nodes.size()) + " nodes");
}

QCoro::Task<void> LatencyTest::probePhase(std::shared_ptr<Batch> batch, std::vector<std::vector<LatencyJob>> jobs) {
  std::size_t maxChunk = 0;
  // Must come before the first thread starts, because workers post their replies to it.
  detail::ensureUiDispatcher();
  for (std::vector<LatencyJob>& list : jobs) {
    // A list is empty when its nodes were all skipped above. It gets no thread and no id, which
    // keeps the ids gapless from 0.
    if (list.empty()) continue;
    maxChunk = std::max(maxChunk, list.size());
    // The slot for this id is complete before the thread starts, and only the UI thread touches
    // the vectors, so they need no lock.
    const std::size_t id = batch->started++;
    batch->done.push_back(false);
    batch->stopPorts.emplace_back();
    batch->probing.emplace_back();
    // Nothing joins these threads; a worker stuck in the core keeps its share of the batch until
    // it returns.
    std::thread(runWorker, batch, batch->number, id, coreLibraryPath, std::move(list), kProbeTimeoutMs).detach();
  }
  if (batch->started == 0) co_return;
  const auto limit = batchLimit(maxChunk);
  TimerHandle timer = clock_.singleShot(limit, [batch, limit, maxChunk] {
    if (batch->complete()) return;
    // Makes complete() true although workers are missing, so that wake lets the waiting phase go
    // on.
    batch->timedOut = true;
    latencyDebugLine("[LatencyTest] Batch timed out after " + std::to_string(limit.count() / 1000) + "s (concurrency=" +
              std::to_string(batch->started) + ", maxChunk=" + std::to_string(maxChunk) + "), killing workers");
    batch->wake();
  });
  BatchWait wait{batch.get()};  // named: g++ 12 destroys an aggregate made inside co_await twice
  co_await wait;
  timer.cancel();

  bool unfinished = false;
  for (std::size_t id = 0; id < batch->started; ++id) {
    if (batch->done[id]) continue;
    unfinished = true;
    latencyDebugLine("[LatencyTest] Aborting worker " + std::to_string(id) + " (probing " +
              quoted(batch->probing[id].value_or("<unknown>")) +
              ") \xE2\x80\x94 FFI probe may leak a UDP socket in Mird core until cancellable dravi_ping_ex lands.");
    // Empty if the worker's hello was not handled yet; such a worker cannot be told to stop and is
    // simply abandoned.
    if (batch->stopPorts[id]) batch->stopPorts[id]->store(true);
  }
  // The batch is still open during this pause, so results that arrive in it are applied. It is
  // skipped when each worker finished.
  if (unfinished) co_await clock_.sleep(kAbandonGrace);
  // From here on nothing of this batch is applied: a worker still busy is abandoned and its
  // replies are dropped when they arrive.
  batch->closed = true;
}

// Returns whether anything was replaced; an outbound of unexpected shape is left as it is.
bool LatencyTest::applyResolvedHosts(json& outbound, const std::map<std::string, std::string>& hosts) {
  if (hosts.empty() || !outbound.is_object() || !outbound.contains("s") || !outbound["s"].is_object()) return false;
  bool changed = false;
  auto swap = [&](json& holder, const char* key) {
    if (!holder.contains(key) || !holder[key].is_string()) return;
    // The text must match a resolved host exactly; a value not in the map stays, leaving that name
    // to be resolved during the probe.
    const auto it = hosts.find(holder[key].get<std::string>());
    if (it == hosts.end()) return;
    holder[key] = it->second;
    changed = true;
  };
  json& server = outbound["s"];
  swap(server, "address");
  if (server.contains("vn") && server["vn"].is_array()) {
    for (json& entry : server["vn"]) {
      if (entry.is_object()) swap(entry, "a");
    }
  }
  if (server.contains("endpoint") && server["endpoint"].is_object()) {
    json& endpoint = server["endpoint"];
    if (endpoint.contains("domain") && endpoint["domain"].is_string()) {
      const auto it = hosts.find(endpoint["domain"].get<std::string>());
      // An address already given wins; only a missing, null or empty "ip" is filled, and "domain"
      // stays beside it.
      const bool ipEmpty = !endpoint.contains("ip") || endpoint["ip"].is_null() ||
                           (endpoint["ip"].is_string() && endpoint["ip"].get<std::string>().empty());
      if (it != hosts.end() && ipEmpty) {
        endpoint["ip"] = it->second;
        changed = true;
      }
    }
  }
  return changed;
}

void LatencyTest::applyResult(ServerNode& node, const std::optional<CorePingResult>& result) {
  if (result && result->ok) {
    // The warm time is preferred: with 80 ms warm and 200 ms returned, 80 is stored, and without a
    // warm time 200.
    node.latencyMs = static_cast<int>(result->warmMs.value_or(result->returnedMs));
    node.coldMs = static_cast<int>(result->coldMs);
    node.warmMs = result->warmMs ? std::optional<int>(static_cast<int>(*result->warmMs)) : std::nullopt;
    node.usedColdFallback = result->usedColdFallback;
    node.usedFallbackTarget = result->usedFallbackTarget;
    node.probeTarget = result->target;
    node.probeTargetLabel = result->targetLabel;
    node.latencyDegraded = false;
    node.targetSideFailure = false;
    latencyDebugLine("[LatencyTest:apply] " + node.name() + ": display=" + std::to_string(*node.latencyMs) + "ms (returned=" +
              std::to_string(result->returnedMs) + "ms cold=" + std::to_string(result->coldMs) + "ms warm=" +
              (result->warmMs ? std::to_string(*result->warmMs) + "ms" : std::string("n/a")) +
              " fallback_cold=" + (result->usedColdFallback ? "true" : "false") +
              " fallback_target=" + (result->usedFallbackTarget ? "true" : "false") + ")");
    return;
  }
  // -1 means tested and failed, while an unset value means no test yet. The resets below keep
  // figures of an earlier success from standing beside the failure.
  node.latencyMs = -1;
  node.coldMs.reset();
  node.warmMs.reset();
  node.usedColdFallback.reset();
  node.usedFallbackTarget.reset();
  node.probeTarget.reset();
  node.probeTargetLabel.reset();
  // Without a result both flags become false, since nothing is known about the cause.
  node.targetSideFailure = result && isTargetSideFailure(*result);
  node.latencyDegraded = result && result->degraded;
  if (result) {
    latencyDebugLine("[LatencyTest:apply] " + node.name() + ": probe failed kind=" + std::string(enumWire(result->failureKind)) +
              " degraded=" + (result->degraded ? "true" : "false") + " (" + result->error.value_or("no message") + ")");
  }
}

bool isTargetSideFailure(const CorePingResult& result) {
  if (result.ok || !result.failureStage) return false;
  static const std::set<std::string> targetSide = {"timeout", "target_handshake", "target_http"};
  return targetSide.count(*result.failureStage) > 0;
}

std::optional<int> displayedLatency(const ServerNode& node, std::optional<double> latencyMultiplier) {
  if (!node.latencyMs) return std::nullopt;
  // The failure mark passes through unscaled, so a caller can still recognize it.
  if (*node.latencyMs < 0) return node.latencyMs;
  // A missing, infinite, NaN, zero or negative multiplier counts as 1.
  const double factor =
      latencyMultiplier && std::isfinite(*latencyMultiplier) && *latencyMultiplier > 0 ? *latencyMultiplier : 1.0;
  // 85 ms at factor 0.5 gives 42.5 and is shown as 43. The next line caps the value before the
  // cast, as a double beyond the int range has no defined conversion, and raises 0 to 1 so that a
  // very fast node does not show 0.
  const double scaled = std::round(static_cast<double>(*node.latencyMs) * factor);
  return std::max(1, static_cast<int>(std::min(scaled, 2147483647.0)));
}

ServerNode* LatencyTest::pickBestNode(const std::vector<ServerNode*>& nodes, std::optional<double> latencyMultiplier) {
  ServerNode* best = nullptr;
  int bestShown = 0;
  for (ServerNode* node : nodes) {
    if (!node->latencyMs || *node->latencyMs < 0) continue;
    const int shown = *displayedLatency(*node, latencyMultiplier);
    // Compares the displayed values, and the strict test keeps the earlier node on a tie: 41 and
    // 44 ms at factor 0.1 both show 4, so the first one stays.
    if (!best || shown < bestShown) {
      best = node;
      bestShown = shown;
    }
  }
  if (best) return best;
  // Reached only when no node has a measured time: the first degraded node in list order is then
  // chosen, and with none of those the result is null.
  for (ServerNode* node : nodes) {
    if (node->latencyDegraded.value_or(false)) return node;
  }
  return nullptr;
}

}  // namespace kq
