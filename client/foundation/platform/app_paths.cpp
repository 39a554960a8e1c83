/*
 * Resolves the program's folders and, for the support and logs folders, makes sure they exist with
 * owner-only access before handing them out. The base comes from Qt, or for the support folder
 * from an override guarded by a mutex. Both pass through ensurePrivateDir on each lookup, so a
 * folder removed or opened up in the meantime is put right by the next call.
 */
#include "client/foundation/platform/app_paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include <QtCore/QCoreApplication>
#include <QtCore/QStandardPaths>

#include "client/foundation/errors/platform_exceptions.h"

namespace kq {

namespace {

std::mutex overrideMutex;
std::optional<std::filesystem::path> supportOverride;

std::filesystem::path standardLocation(QStandardPaths::StandardLocation location, const char* what) {
  const QString dir = QStandardPaths::writableLocation(location);
  if (dir.isEmpty()) throw FileSystemException(std::string("No ") + what + " folder");
  return std::filesystem::path(dir.toStdString());
}

OsError osError(int code) {
  char buffer[256];
  // Relies on the GNU strerror_r, whose returned pointer may lead to a static text and not into
  // buffer.
  return OsError{code, ::strerror_r(code, buffer, sizeof buffer)};
}

}  // namespace

void ensurePrivateDir(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    // For /a/b this tries /, /a and /a/b in turn; a parent that is already there keeps its mode.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
      throw FileSystemException("Creation failed", partial.string(), osError(errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) throw FileSystemException("Creation failed", dir.string(), osError(errno));
  // mkdir also answers EEXIST for a plain file, so the type is checked here.
  if (!S_ISDIR(st.st_mode)) throw FileSystemException("Not a directory", dir.string(), osError(ENOTDIR));
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    throw FileSystemException("Cannot set folder mode", dir.string(), osError(errno));
}

std::filesystem::path appSupportDir() {
  std::filesystem::path dir;
  {
    std::lock_guard lock(overrideMutex);
    if (supportOverride) dir = *supportOverride;
  }
  if (dir.empty()) dir = standardLocation(QStandardPaths::AppDataLocation, "application support");
  ensurePrivateDir(dir);
  return dir;
}

std::filesystem::path logsDir() {
  auto dir = standardLocation(QStandardPaths::GenericDataLocation, "data") / "Tessoran" / "logs";
  ensurePrivateDir(dir);
  return dir;
}

std::filesystem::path executableDataDir() {
  return std::filesystem::path(QCoreApplication::applicationDirPath().toStdString()) / "data";
}

void setAppSupportDirForTesting(std::filesystem::path dir) {
  std::lock_guard lock(overrideMutex);
  supportOverride = std::move(dir);
}

}  // namespace kq
