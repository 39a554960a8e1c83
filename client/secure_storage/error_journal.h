#pragma once
// The error journal: an always-on, append-only file of short diagnostic lines that survives
// restarts and that the log viewer shows. Every line is sealed on its own ("kqlog1") under the
// journal key, so only this app reads the file back. It lives in "Tessoran/logs" under the XDG
// data folder (folder 0700, file 0600), never in the working folder. Once the file is larger than
// 1 MiB it moves to the same name + ".1" (replacing the older one), so at most about 2 MiB exist.
//
// The key is loaded on the UI thread. The file work runs on a worker, one step at a time in the
// order of the calls, so lines never interleave and a rotation never splits one; the file state
// is guarded, so resolveFile and rotate may be called from any thread.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "client/foundation/async/clock.h"
#include "client/foundation/async/serial_queue.h"
#include "client/secure_storage/journal_key.h"

namespace kq {

class ErrorJournal {
 public:
  static constexpr const char* kFileName = "error-journal.log.enc";
  static constexpr std::uintmax_t kRotateAboveBytes = 1'048'576;
  static constexpr std::uintmax_t kTailBytes = 131'072;

  explicit ErrorJournal(JournalKeyLoader& keys, Clock& clock = Clock::system());
  ErrorJournal(const ErrorJournal&) = delete;
  ErrorJournal& operator=(const ErrorJournal&) = delete;

  static ErrorJournal& instance();

  // Appends "[" + UTC time + "] [" + tag + "] " + message as one sealed line. Never raises: without
  // a key or a file the line is lost. Callers start it without waiting (spawnDetached).
  QCoro::Task<void> append(std::string tag, std::string message);

  // The cached key, else the loader's, then cached; null when the store cannot give or keep one
  // (nothing is cached then, so the next call tries again).
  QCoro::Task<SharedKey> loadKey();
  // The diagnostic ring log's name for loadKey.
  QCoro::Task<SharedKey> journalKey() { return loadKey(); }

  // The journal file, cached after the first resolution; with `create` the folder and the file
  // are made when missing. None when it cannot be resolved; once a resolution was tried, calls
  // without `create` answer none at once until one with `create` succeeds. Blocking.
  std::optional<std::filesystem::path> resolveFile(bool create);
  // Moves the file to its ".1" path, replacing an older one; when that fails the file is emptied
  // instead, so the journal never grows without bound. Blocking.
  void rotate(const std::filesystem::path& file);

  // The log viewer's text: the opened lines of the newest 128 KiB of the journal, topped up from
  // the end of the rotated file when the journal is shorter, oldest first, one per line. Lines
  // that do not open (damaged, cut, sealed under an earlier key) are left out; without a key, a
  // file, or on any failure the text is empty.
  QCoro::Task<std::string> readTail();

  struct Files;  // the file state that workers share; defined beside the file work

 private:
  JournalKeyLoader& keys_;
  Clock& clock_;
  SharedKey key_;
  // Shared with running workers, which may outlive the journal at exit.
  std::shared_ptr<Files> files_;
  SerialQueue queue_;
};

// The telemetry side's reader of the journal tail.
QCoro::Task<std::string> readErrorJournalTail();

}  // namespace kq
