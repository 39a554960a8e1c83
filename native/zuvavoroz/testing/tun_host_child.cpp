// The TUN crash tests' child: loads the built core as the client does, sets it up on the given
// data folder, starts the session of the given compact configuration and the desktop TUN with
// the given bypass list, prints "tun up <engine pid>" and waits to be killed. With "desktop-user"
// it first becomes user nobody without any capability, on a /dev/net/tun open to every user as a
// desktop has it (in a mount namespace of its own: the machine's node is left alone), prints the
// core's TUN probe ("probe <answer>") before the start, and once its
// standard input ends it stops the TUN and the session, prints "tun down" and exits.
//
//   zuvavoroz_tun_host_child <data folder> <configuration file> <bypass JSON> [desktop-user]
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "native/zuvavoroz/testing/core_library.h"

namespace {

constexpr uid_t kNobody = 65534;

bool becomeDesktopUser() {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", "/dev/net", "tmpfs", 0, "mode=755") != 0) {
    std::perror("a mount namespace with its own /dev/net");
    return false;
  }
  ::umask(0);
  if (::mknod("/dev/net/tun", S_IFCHR | 0666, ::makedev(10, 200)) != 0) {
    std::perror("mknod /dev/net/tun");
    return false;
  }
  ::umask(022);
  // Leaving root clears every capability.
  if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
      ::setresuid(kNobody, kNobody, kNobody) != 0) {
    std::perror("becoming nobody");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const bool desktopUser = argc == 5 && std::string(argv[4]) == "desktop-user";
  if (argc != 4 && !desktopUser) {
    std::fprintf(stderr, "usage: zuvavoroz_tun_host_child <data folder> <configuration file> <bypass JSON> [desktop-user]\n");
    return 64;
  }
  if (desktopUser && !becomeDesktopUser()) return 1;
  using namespace zuv::testing;
  std::stringstream document;
  document << std::ifstream(argv[2]).rdbuf();
  auto start = core().sym<int32_t (*)(const char*)>("dravi_tun_native_start");
  if (core().setup(argv[1]) != 0 || core().begin(document.str().c_str()) != 0) {
    std::fprintf(stderr, "start failed: %s\n", core().lastError().c_str());
    return 1;
  }
  if (desktopUser) std::printf("probe %s\n", core().take(core().sym<char* (*)()>("dravi_tun_probe")()).c_str());
  if (start(argv[3]) != 0) {
    std::fprintf(stderr, "start failed: %s\n", core().lastError().c_str());
    return 1;
  }
  std::printf("tun up %d\n", core().runtimeStatus().value("engine_pid", 0));
  std::fflush(stdout);
  if (!desktopUser) {
    for (;;) ::pause();
  }
  for (char c; ::read(STDIN_FILENO, &c, 1) > 0;) {
  }
  core().sym<void (*)()>("dravi_tun_native_stop")();
  core().end();
  std::printf("tun down\n");
  std::fflush(stdout);
  std::_Exit(0);  // the session is over; what the library keeps until unload is not this test's
}
