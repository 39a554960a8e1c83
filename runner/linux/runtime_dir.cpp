/*
 * Chooses the session folder, checking the environment's value before falling back to Qt's.
 */
#include "runner/linux/runtime_dir.h"

#include <QtCore/QStandardPaths>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace kq {

std::filesystem::path sessionRuntimeDir() {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && xdg[0] == '/') {
    // stat follows symbolic links, so the owner compared here is that of the link's target.
    struct stat st {};
    if (::stat(xdg, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) return xdg;
  }
  return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation).toStdString();
}

}  // namespace kq
