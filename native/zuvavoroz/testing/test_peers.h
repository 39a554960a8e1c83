#pragma once
// Loopback peers for the core's end-to-end tests and benchmarks: an HTTP target, engine servers
// (this build's xray; Debian's v2ray where a test shows that the two work together) and microsocks
// as upstreams, a throwaway TLS certificate, and SOCKS5 / HTTP proxy clients. Everything binds
// 127.0.0.1 only.
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "native/zuvavoroz/child_process.h"

namespace zuv::testing {

int freeLoopbackPort();
bool portAccepts(int port);

// The body byte at `offset` of every answer of the HTTP target; the fetches below compare each one.
char targetByte(int64_t offset);

// Answers "GET /bytes/<n>" with n bytes (any request form, also absolute URIs) and closes.
// Listens on 127.0.0.1 and, where the host has it, on ::1 at the same port, so that a request
// for "localhost" arrives whichever address its resolver picks.
class LoopbackHttpTarget {
 public:
  LoopbackHttpTarget();
  ~LoopbackHttpTarget();
  int port() const { return port_; }

 private:
  void serve();
  int listener_ = -1;
  int listener6_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A plain TCP peer on 127.0.0.1 for the latency probe: `NoContent` answers every GET with
// "204 No Content" and keeps the connection open for the next; `Stalled` accepts and reads but
// never answers. Counts the requests it answered.
class ProbePeer {
 public:
  enum class Mode { NoContent, Stalled };
  explicit ProbePeer(Mode mode);
  ~ProbePeer();
  int port() const { return port_; }
  int answered() const { return answered_.load(); }

 private:
  void serve();
  Mode mode_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

// Sends every datagram it receives on 127.0.0.1 back to its sender, and counts them.
class UdpEchoPeer {
 public:
  UdpEchoPeer();
  ~UdpEchoPeer();
  int port() const { return port_; }
  int received() const { return received_.load(); }

 private:
  void serve();
  int socket_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> received_{0};
  std::thread thread_;
};

// A program run for a test, stopped (SIGKILL) on destruction; ready once `readyPort` accepts, or
// without one once its output shows `readyText`.
class PeerProcess {
 public:
  PeerProcess(std::string program, std::vector<std::string> args, int readyPort, std::string input = {},
              std::string readyText = {});
  ~PeerProcess();
  bool ready() const { return ready_; }
  std::string output() const;
  // The output comes through a pipe read on a thread of its own, so a line about a packet may arrive
  // after the packet's answer: a test that has just seen the answer waits for the line.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

 private:
  std::unique_ptr<ChildProcess> child_;
  bool ready_ = false;
  std::shared_ptr<std::string> output_;
  std::shared_ptr<std::mutex> outputMutex_;
};

// The engine of this build, beside the core library.
std::string engineProgram();

// An engine server: `inbound` (an engine inbound object without listen/port) on 127.0.0.1:port
// and a freedom outbound. `config` adds or replaces top-level sections (log, dns, ...).
std::unique_ptr<PeerProcess> startEngineServer(const nlohmann::ordered_json& inbound, int port,
                                               const nlohmann::ordered_json& config = nlohmann::ordered_json::object());
// The same on Debian's v2ray 4.34.
std::unique_ptr<PeerProcess> startV2rayServer(const nlohmann::ordered_json& inbound, int port,
                                              const nlohmann::ordered_json& config = nlohmann::ordered_json::object());
// An engine server listening on UDP only (hysteria, WireGuard): ready once the engine says it started.
std::unique_ptr<PeerProcess> startUdpEngineServer(const nlohmann::ordered_json& inbound, int port,
                                                  const nlohmann::ordered_json& config = nlohmann::ordered_json::object());
std::unique_ptr<PeerProcess> startMicrosocks(int port, const std::string& user = {}, const std::string& pass = {});

std::string base64(const std::string& bytes);

// Self-signed certificate for "kq.test" and 127.0.0.1, made with the openssl program.
struct TestCertificate {
  std::filesystem::path certFile;
  std::filesystem::path keyFile;
};
std::optional<TestCertificate> makeTestCertificate(const std::filesystem::path& dir);

// A key pair made by the engine's own key command ("x25519" for REALITY, "wg" for WireGuard).
struct EngineKeyPair {
  std::string privateKey;
  std::string publicKey;
};
EngineKeyPair makeEngineKeyPair(const std::string& command);

// Lets engines started from now on by this process trust `cert` beside the system's roots (the
// engine verifies every certificate; it has no switch to skip that).
void trustForEngines(const TestCertificate& cert);

struct FetchOptions {
  std::string user;  // proxy credentials, when the listener asks for them
  std::string pass;
  std::string host = "127.0.0.1";  // the target's name as the proxy is asked for it; it must reach loopback
  std::atomic<int64_t>* progress = nullptr;  // when set, the body bytes received so far, as they arrive
};

// A connection to options.host:targetPort through the SOCKS5 listener, handshake done; -1 when the
// proxy refused. The caller closes it.
int openSocks5Tunnel(int proxyPort, int targetPort, const FetchOptions& options = {});

// One datagram to options.host:targetPort through the SOCKS5 listener's UDP relay (UDP ASSOCIATE)
// and the payload of the first answer; nullopt when the proxy refused the association or nothing
// came back within `wait`.
std::optional<std::string> udpExchangeViaSocks5(int proxyPort, int targetPort, const std::string& payload,
                                                std::chrono::milliseconds wait, const FetchOptions& options = {});

// Bytes of the body received for GET /bytes/<size> on host:targetPort through the proxy;
// nullopt when the proxy refused, the transfer broke or a byte differs from what the target sent.
std::optional<int64_t> fetchViaSocks5(int proxyPort, int targetPort, int64_t size, const FetchOptions& options = {});
std::optional<int64_t> fetchViaHttpProxy(int proxyPort, int targetPort, int64_t size, const FetchOptions& options = {});

}  // namespace zuv::testing
