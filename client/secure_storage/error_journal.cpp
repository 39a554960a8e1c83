/*
 * Seals diagnostic lines on the caller's side and leaves the file work to a worker. Appending and
 * reading both load the key first, then enqueue a step that works on the shared file state under
 * its mutex. Helpers whose names end in Locked expect that mutex to be held already, while the
 * public file methods take it themselves. Failures end inside: a line is dropped or the tail comes
 * back empty.
 */
#include "client/secure_storage/error_journal.h"

#include <mutex>
#include <string_view>
#include <utility>

#include "client/foundation/async/worker.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/log/sealed_line.h"
#include "client/foundation/log/sealed_tail.h"
#include "client/foundation/platform/app_paths.h"
#include "client/foundation/text/iso_time.h"
#include "client/foundation/text/strings.h"

namespace kq {
namespace fs = std::filesystem;

// A set file means that the path was resolved; resolved alone records that an attempt was made,
// which is what stops later calls without create from trying again.
struct ErrorJournal::Files {
  std::mutex mutex;
  std::optional<fs::path> file;
  bool resolved = false;
};

namespace {

constexpr const char* kWorkerName = "kq-err-journal";

// Adds to the whole file name instead of replacing its extension: "error-journal.log.enc" becomes
// "error-journal.log.enc.1".
fs::path rotatedPath(const fs::path& file) {
  fs::path rotated = file;
  rotated += ".1";
  return rotated;
}

void createFile(const fs::path& file) {
  ensurePrivateDir(file.parent_path());
  writeTextFile(file, "", WriteMode::append);  // made 0600
}

// The caller holds files.mutex. A cached path is returned even when the file could not be made
// again after it went missing.
std::optional<fs::path> resolveLocked(ErrorJournal::Files& files, bool create) {
  if (files.file) {
    if (create && !fs::exists(*files.file)) {
      try {
        createFile(*files.file);
      } catch (const std::exception&) {
        // the append that follows fails and loses its line
      }
    }
    return files.file;
  }
  if (files.resolved && !create) return std::nullopt;
  files.resolved = true;
  try {
    fs::path file = logsDir() / ErrorJournal::kFileName;
    files.file = file;
    if (create && !fs::exists(file)) createFile(file);
    return file;
  } catch (const std::exception&) {
    // The path was cached before the file was created, so a failed creation has to take it back,
    // or later calls would see a resolved journal.
    files.file.reset();
    return std::nullopt;
  }
}

void rotateLocked(const fs::path& file) {
  const fs::path rotated = rotatedPath(file);
  try {
    if (fs::exists(rotated)) fs::remove(rotated);
    fs::rename(file, rotated);
  } catch (const fs::filesystem_error&) {
    writeTextFile(file, "", WriteMode::write, true);
  }
}

void appendLine(ErrorJournal::Files& files, const std::string& sealedLine) {
  std::lock_guard lock(files.mutex);
  const auto file = resolveLocked(files, true);
  if (!file) return;
  std::error_code error;
  const auto size = fs::file_size(*file, error);
  // The size is checked before the append, so the file may pass the limit by one line. At exactly
  // 1,048,576 bytes the line is still added here, and the next append rotates.
  if (!error && size > ErrorJournal::kRotateAboveBytes) rotateLocked(*file);
  writeTextFile(*file, sealedLine, WriteMode::append);
}

std::string readTailOf(ErrorJournal::Files& files, const Bytes& key) {
  std::lock_guard lock(files.mutex);
  const auto file = resolveLocked(files, false);
  if (!file) return {};
  // Throws when the file is missing; readTail turns that into an empty text.
  const std::uintmax_t size = fs::file_size(*file);
  std::string text = readNewestBytes(*file, ErrorJournal::kTailBytes);
  const fs::path rotated = rotatedPath(*file);
  // A journal of 100,000 bytes is read whole and leaves 31,072 bytes to take from the end of the
  // rotated file. The older text goes in front, and the line break keeps the two files' lines
  // apart.
  if (size < ErrorJournal::kTailBytes && fs::is_regular_file(rotated))
    text = readNewestBytes(rotated, ErrorJournal::kTailBytes - size) + "\n" + text;
  return openSealedLines(text, key);
}

}  // namespace

ErrorJournal::ErrorJournal(JournalKeyLoader& keys, Clock& clock)
    : keys_(keys), clock_(clock), files_(std::make_shared<Files>()) {}

ErrorJournal& ErrorJournal::instance() {
  static auto* journal = new ErrorJournal(JournalKeyLoader::instance());  // never destroyed: errors come until exit
  return *journal;
}

QCoro::Task<SharedKey> ErrorJournal::loadKey() {
  // A copy: QCoro's co_return moves from an lvalue that is not a local, which would empty the member.
  if (key_) co_return SharedKey(key_);
  std::string failure;
  try {
    SharedKey key = co_await keys_.load();
    // Reached only when the load did not throw, so a failure leaves nothing cached.
    key_ = key;
    co_return key;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  appLog("[ErrorJournal] journal key unavailable: " + failure);
  co_return SharedKey();
}

// The strings are taken by value because the coroutine may still be suspended after a caller that
// does not wait has let go of its own.
QCoro::Task<void> ErrorJournal::append(std::string tag, std::string message) {
  try {
    const SharedKey key = co_await loadKey();
    if (!key) co_return;
    std::string line = "[" + formatIsoUtc(clock_.now()) + "] [" + tag + "] " + message;
    // The line break stays outside the sealed text, so the file can be split into lines without
    // the key.
    std::string sealed = sealLogLine(line, *key) + "\n";
    // Captures the shared file state and not the journal itself, so the step stays valid if the
    // journal goes first.
    auto write = [files = files_, sealed = std::move(sealed)] { appendLine(*files, sealed); };
    auto step = [write = std::move(write)] { return runOnWorker(write, kWorkerName); };
    co_await queue_.enqueue(std::move(step));
  } catch (const std::exception&) {
    // the line is lost; the caller never sees a failure
  }
}

std::optional<fs::path> ErrorJournal::resolveFile(bool create) {
  std::lock_guard lock(files_->mutex);
  return resolveLocked(*files_, create);
}

// The mutex is not recursive, so code that already holds it must call rotateLocked instead.
void ErrorJournal::rotate(const fs::path& file) {
  std::lock_guard lock(files_->mutex);
  rotateLocked(file);
}

QCoro::Task<std::string> ErrorJournal::readTail() {
  try {
    const SharedKey key = co_await loadKey();
    if (!key) co_return std::string();
    // Goes through the same queue as the appends, so lines enqueued earlier are handled before the
    // file is read.
    auto read = [files = files_, key] { return readTailOf(*files, *key); };
    auto step = [read = std::move(read)] { return runOnWorker(read, kWorkerName); };
    co_return co_await queue_.enqueue(std::move(step));
  } catch (const std::exception&) {
  }
  co_return std::string();
}

QCoro::Task<std::string> readErrorJournalTail() { return ErrorJournal::instance().readTail(); }

}  // namespace kq
