// The host-death test's child: a process that loads the built core as the client does, starts a
// session with a SOCKS and an HTTP listener on the given ports and a direct outbound, prints the
// engine's pid and then waits to be killed.
//
//   zuvavoroz_core_host_child <socks port> <http port>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "native/zuvavoroz/testing/core_library.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: zuvavoroz_core_host_child <socks port> <http port>\n");
    return 64;
  }
  using namespace zuv::testing;
  const nlohmann::ordered_json direct = {{"c", "b3"}, {"t", "p0"}, {"s", {{"ds", "ui"}}}};
  const std::string document = compactDocument(direct, std::stoi(argv[1]), std::stoi(argv[2])).dump();
  if (core().begin(document.c_str()) != 0) {
    std::fprintf(stderr, "begin failed: %s\n", core().lastError().c_str());
    return 1;
  }
  std::printf("engine %d\n", core().runtimeStatus().value("engine_pid", 0));
  std::fflush(stdout);
  for (;;) ::pause();
}
