#pragma once
// What the domain and relay manager tests build on: a fake clock, a secure store over a temporary
// preferences file, our HTTP client towards plain loopback origins, and origins whose answers wait
// until the test releases them, so a probe's measured latency is the fake time the test let pass.
#include <future>
#include <mutex>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "client/net/certificate_pinning.h"
#include "client/net/name_resolver.h"
#include "client/net/rhttp_client.h"
#include "client/net/secure_socket_context.h"
#include "client/secure_storage/secure_storage_test_support.h"
#include "tools/test_support/http_server.h"

namespace kq::test {

struct RelayTestParts {
  RelayTestParts() { test::waitFor(store().ensureInitialized()); }
  SecureStorage& store() { return *process.store; }

  FakeClock clock;
  TempDir dir;
  StoreProcess process{dir.file("shared_preferences.json"), clock, ScriptedMachine::absent()};
  NoAirportConfiguration noAirport;
  NameResolver resolver{clock, noAirport, "AIRPORT_00000000000A"};
  SecureSocketContextProvider tls;
  CertificatePinning pinning{"https://api.pinned.test", {}, {}};
  NoApiRealityRoute reality;
  RhttpClient http{clock, resolver, tls, pinning, reality};
};

// A loopback origin that answers `path` with its status; while held, answers wait for release().
class HeldOrigin {
 public:
  HeldOrigin(const std::string& path, int status, bool held = true) : state_(std::make_shared<State>()) {
    state_->status = status;
    if (held) hold();
    server_.on("GET", path, [state = state_](const HttpRequest&) {
      std::lock_guard lock(state->mutex);
      return HttpResponse{.status = state->status, .dropWithoutAnswer = state->drop, .release = state->released};
    });
  }
  ~HeldOrigin() { release(); }
  HeldOrigin(const HeldOrigin&) = delete;
  HeldOrigin& operator=(const HeldOrigin&) = delete;

  void setStatus(int status) {
    std::lock_guard lock(state_->mutex);
    state_->status = status;
  }
  // Closes the connection instead of answering.
  void setDrop(bool drop) {
    std::lock_guard lock(state_->mutex);
    state_->drop = drop;
  }
  // Later answers wait for the next release().
  void hold() {
    std::lock_guard lock(state_->mutex);
    state_->gate = std::promise<void>();
    state_->released = state_->gate->get_future().share();
  }
  void release() {
    std::lock_guard lock(state_->mutex);
    if (state_->gate) state_->gate->set_value();
    state_->gate.reset();
  }
  std::size_t requests() const { return server_.requests().size(); }
  std::vector<HttpRequest> received() const { return server_.requests(); }
  std::string url() const { return server_.url(""); }

 private:
  struct State {
    std::mutex mutex;
    int status = 200;
    bool drop = false;
    std::optional<std::promise<void>> gate;
    std::optional<std::shared_future<void>> released;
  };
  std::shared_ptr<State> state_;
  HttpServer server_;
};

}  // namespace kq::test
