/*
 * Rewrites or deletes a file so that the change outlasts a crash. The text goes to a sibling
 * ending in ".partial", and the rename follows the flush, so the target name does not point at
 * unflushed text.
 */
#include "native/zuvavoroz/durable_file.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

namespace zuv {
namespace {

void writeAll(int fd, const std::string& text, const std::string& path) {
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    // A write may take part of the text; the next round goes on from there.
    done += static_cast<size_t>(n);
  }
}

void syncFolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  // "a" gives ".", "/a" gives "/" and "/x/a" gives "/x".
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

void replaceFileDurably(const std::string& path, const std::string& text) {
  std::string partial = path + ".partial";
  // O_TRUNC clears what a crash left in an earlier partial file.
  int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + partial + ": " + std::strerror(errno));
  try {
    writeAll(fd, text, partial);
    if (::fsync(fd) != 0) throw std::runtime_error("cannot flush " + partial + ": " + std::strerror(errno));
  } catch (...) {
    ::close(fd);
    ::unlink(partial.c_str());
    throw;
  }
  ::close(fd);
  if (::rename(partial.c_str(), path.c_str()) != 0) {
    // Saved first, since unlink may overwrite errno.
    int error = errno;
    ::unlink(partial.c_str());
    throw std::runtime_error("cannot replace " + path + ": " + std::strerror(error));
  }
  syncFolderOf(path);
}

void removeFileDurably(const std::string& path) {
  ::unlink(path.c_str());
  syncFolderOf(path);
}

}  // namespace zuv
