// The crash test's child: one refresh of the routing-rules pack into the support folder it is
// given, whose manifest names a new blob (version "j2"). With a kill point it ends itself
// with SIGKILL the way a crash or a power cut would: "binary" once the new binary cache is written
// and flushed beside the old one, right before it replaces it; "sidecar" likewise for the identity
// sidecar, after the binary cache was replaced. Without one it prints the adopted version.
//
//   routing_rules_crash_child <support folder> <binary|sidecar|none>
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include <QCoreApplication>

#include "client/foundation/errors/error_text.h"
#include "client/foundation/platform/atomic_file.h"
#include "client/foundation/text/sha256_text.h"
#include "client/routing/rule_blob.h"
#include "client/routing/rules/routing_rules_store.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: routing_rules_crash_child <support folder> <binary|sidecar|none>\n";
    return 64;
  }
  QCoreApplication app(argc, argv);
  const std::filesystem::path support = argv[1];
  const std::string killPoint = argv[2];
  kq::detail::setAtomicWriteHookForTesting([killPoint](const std::filesystem::path& temp) {
    const std::string name = temp.filename().string();
    const bool sidecar = name.rfind(".routing_rules.bin.meta.json.", 0) == 0;
    const bool binary = !sidecar && name.rfind(".routing_rules.bin.", 0) == 0;
    if ((killPoint == "binary" && binary) || (killPoint == "sidecar" && sidecar)) ::kill(::getpid(), SIGKILL);
  });
  try {
    kq::test::FakeClock clock;
    kq::RoutingRulesParts parts = kq::RoutingRulesParts::unavailable(clock);
    parts.supportDir = [support] { return support; };
    parts.sessionToken = []() -> QCoro::Task<std::optional<std::string>> { co_return std::string("session-token"); };
    parts.airportId = [] { return std::string("air-1"); };
    parts.loginGeneration = [] { return std::int64_t{1}; };
    parts.geoCaps = []() -> QCoro::Task<nlohmann::ordered_json> { co_return nlohmann::ordered_json::object(); };
    kq::RoutingRuleLists next;
    next.version = "j2";
    next.airportId = "air-1";
    next.directDomains = {"new.cn"};
    const std::vector<std::uint8_t> blob = kq::encodeRoutingRulesBinary(next);
    const std::string sha = kq::sha256Hex(std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
    parts.query = [sha](std::string, nlohmann::ordered_json) -> QCoro::Task<nlohmann::ordered_json> {
      co_return nlohmann::ordered_json{
          {"format", "rlrb-v1"}, {"url", "https://blobs.test/r/j2.rlrb"}, {"version", "j2"}, {"sha256", sha}};
    };
    parts.fetchLegacyBlob = [blob](std::string, std::optional<std::string>) -> QCoro::Task<kq::BinaryBodyResponse> {
      co_return kq::BinaryBodyResponse{blob, std::nullopt, std::nullopt};
    };
    parts.transportMode = kq::ClientBootstrapTransportMode::legacy;
    parts.log = [](const std::string& line) { std::cerr << line << std::endl; };
    kq::RoutingRules store(std::move(parts));
    const kq::RoutingPack pack = kq::test::waitFor(store.refresh(true));
    kq::test::waitFor(store.writesSettled());
    std::cout << (pack ? pack->version : std::string("none")) << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << kq::errorText(e) << std::endl;
    return 2;
  }
}
