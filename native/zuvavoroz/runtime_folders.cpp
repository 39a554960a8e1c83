/*
 * Picks a base folder, then creates or accepts a per-user folder inside it and checks that folder
 * before handing back its path.
 */
#include "native/zuvavoroz/runtime_folders.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace zuv {

namespace fs = std::filesystem;

fs::path runtimeFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  return runtime && *runtime && fs::is_directory(runtime, ec) ? fs::path(runtime) : fs::temp_directory_path(ec);
}

fs::path userFolder() {
  const fs::path folder = runtimeFolder() / ("zuvavoroz-sockets-" + std::to_string(::geteuid()));
  // EEXIST goes on to the checks below, so a later call reuses the folder.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::runtime_error("cannot make the folder " + folder.string() + ": " + std::strerror(errno));
  }
  struct stat found {};
  // lstat does not follow links, so a symbolic link here is refused; 077 makes 0750 fail too.
  if (::lstat(folder.c_str(), &found) != 0 || !S_ISDIR(found.st_mode) || found.st_uid != ::geteuid() ||
      (found.st_mode & 077) != 0) {
    throw std::runtime_error(folder.string() + " is not a private folder of this user");
  }
  return folder;
}

}  // namespace zuv
