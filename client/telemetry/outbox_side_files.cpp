/*
 * Gives the telemetry outboxes the file steps of a crash-tolerant rewrite: naming companions,
 * renaming, deleting, and writing a new copy through to disk. Recovery first settles which copy
 * becomes the file and then clears the companions. Failed renames, deletions and writes are raised
 * as FileSystemException, so a caller does not carry on with half a rewrite.
 */
#include "client/telemetry/outbox_side_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "client/foundation/errors/platform_exceptions.h"

namespace kq {

namespace fs = std::filesystem;

fs::path outboxCompanion(const fs::path& file, std::string_view suffix) {
  return fs::path(file.string() + std::string(suffix));
}

bool outboxFileExists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

void removeOutboxFileIfExists(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
  if (ec) throw FileSystemException("cannot delete", p.string());
}

void renameOutboxFile(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) throw FileSystemException("cannot rename to '" + to.string() + "'", from.string());
}

void recoverOutboxSideFiles(const fs::path& file) {
  const auto tmp = outboxCompanion(file, ".tmp");
  const auto bak = outboxCompanion(file, ".bak");
  if (!outboxFileExists(file)) {
    if (outboxFileExists(tmp)) renameOutboxFile(tmp, file);
    else if (outboxFileExists(bak)) renameOutboxFile(bak, file);
  }
  if (outboxFileExists(file)) {
    removeOutboxFileIfExists(tmp);
    removeOutboxFileIfExists(bak);
  }
}

void writeOutboxFileDurably(const fs::path& p, std::string_view bytes) {
  // O_EXCL makes this fail if the path already exists, so a leftover companion has to be removed
  // before a new one is written.
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw FileSystemException("cannot create", p.string());
  std::size_t done = 0;
  bool ok = true;
  while (ok && done < bytes.size()) {
    const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write may take fewer bytes than asked, so the loop goes on from what was accepted.
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  // close stands first so that the descriptor is released even after a failed write or fsync.
  ok = ::close(fd) == 0 && ok;
  if (!ok) throw FileSystemException("cannot write", p.string());
}

}  // namespace kq
