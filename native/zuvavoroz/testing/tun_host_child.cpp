// The TUN crash tests' child: loads the built core as the client does, sets it up on the given
// data folder, starts the session of the given compact configuration and the desktop TUN with
// the given bypass list, prints "tun up <engine pid>" and waits to be killed.
//
//   zuvavoroz_tun_host_child <data folder> <configuration file> <bypass JSON>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "native/zuvavoroz/testing/core_library.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: zuvavoroz_tun_host_child <data folder> <configuration file> <bypass JSON>\n");
    return 64;
  }
  using namespace zuv::testing;
  std::stringstream document;
  document << std::ifstream(argv[2]).rdbuf();
  auto start = core().sym<int32_t (*)(const char*)>("dravi_tun_native_start");
  if (core().setup(argv[1]) != 0 || core().begin(document.str().c_str()) != 0 || start(argv[3]) != 0) {
    std::fprintf(stderr, "start failed: %s\n", core().lastError().c_str());
    return 1;
  }
  std::printf("tun up %d\n", core().runtimeStatus().value("engine_pid", 0));
  std::fflush(stdout);
  for (;;) ::pause();
}
