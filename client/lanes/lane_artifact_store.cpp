/*
 * Keeps files named by the digest of their content in one private directory, next to two small
 * reference files. An install first checks the file on disk, removes it if damaged, awaits the
 * fetcher, then lets a worker verify the body and write it through a temporary. Reads share one
 * bounded reader, which tells missing, oversized and failed reads apart so that callers can treat
 * them differently. The modification time serves as a last-use mark: a successful check refreshes
 * it, and the sweep deletes by it, oldest first. The directory is resolved on first use and
 * remembered; workers get copies of paths, not the store itself.
 */
#include "client/lanes/lane_artifact_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include "client/foundation/async/worker.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/platform/app_paths.h"
#include "client/foundation/platform/atomic_file.h"
#include "client/foundation/text/sha256_text.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/text/text_units.h"
#include "client/lanes/lane_gzip.h"

namespace kq {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTempMark = ".tmp-";
constexpr mode_t kFileMode = 0600;

// Digests become part of file names, so this also keeps out separators and dots: "../" plus 61
// letters has the right length but fails on its first character. Upper case is refused, so one
// digest has one name.
bool isDigest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The suffix is a random 32-bit value in hex without leading zeros, one to eight digits; 0 still
// yields "0" because the loop body runs before its test. The generator is per thread, as installs
// call this on a worker and named writes on the caller's thread. Names can collide, which the
// writer handles.
std::string tempNameFor(const std::string& target) {
  static thread_local std::mt19937 rng{std::random_device{}()};
  static constexpr char digits[] = "0123456789abcdef";
  std::uint32_t value = rng();
  std::string hex;
  do {
    hex.insert(hex.begin(), digits[value % 16]);
    value /= 16;
  } while (value != 0);
  return target + std::string(kTempMark) + hex;
}

// At most `limit` + 1 bytes of a file, so a file that grew past its limit is never read whole.
struct BoundedRead {
  bool missing = false;
  bool tooLarge = false;
  int error = 0;  // errno of a failed step
  std::string bytes;
};

// Callers must look at the flags before `bytes`: a read that fails midway leaves the part read so
// far in there. A missing file sets `missing` and leaves `error` at 0.
BoundedRead readAtMost(const fs::path& path, std::size_t limit) {
  BoundedRead result;
  UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) {
    if (errno == ENOENT) result.missing = true;
    else result.error = errno;
    return result;
  }
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) {
    result.error = errno;
    return result;
  }
  // Opening a directory read-only succeeds, so it is caught here and reported as an error instead
  // of passing for a missing or empty file.
  if (S_ISDIR(st.st_mode)) {
    result.error = EISDIR;
    return result;
  }
  char buffer[65536];
  // The length from fstat is not used, since devices and /proc files do not report a useful one.
  // With a limit of 16384 the first request is for 16385 bytes. If exactly 16384 arrive, the loop
  // asks for one more byte, and only a read of 0 proves that the file fits.
  while (result.bytes.size() <= limit) {
    const std::size_t want = std::min(sizeof buffer, limit + 1 - result.bytes.size());
    const ssize_t n = ::read(in.get(), buffer, want);
    if (n < 0) {
      // A signal arrived before any data, so nothing is lost by asking again.
      if (errno == EINTR) continue;
      result.error = errno;
      return result;
    }
    if (n == 0) break;
    result.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  if (result.bytes.size() > limit) {
    result.tooLarge = true;
    result.bytes.clear();
  }
  return result;
}

// The errno of the failed step of writing `target` through a temporary in `dir`; without
// `replace` an existing target stays and the write fails with EEXIST.
std::optional<int> writeThroughTemp(const fs::path& dir, const std::string& target, std::string_view bytes,
                                    bool replace) {
  // Creation, installation and cleanup all name files relative to this descriptor, so they act on
  // the same directory even if its path is renamed meanwhile. `target` and `temp` are therefore
  // bare names.
  UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return errno;
  std::string temp = tempNameFor(target);
  UniqueFd out;
  // Only a name collision at creation is retried, with a fresh name. Attempts 0 to 7 may go round
  // again; a ninth collision is returned as EEXIST.
  for (int attempt = 0;; ++attempt) {
    const auto failure = writeNewFileAt(folder.get(), temp, bytes, kFileMode, out);
    if (!failure) break;
    if (failure->step == DurableStep::create && failure->code == EEXIST && attempt < 8) {
      temp = tempNameFor(target);
      continue;
    }
    // When creation itself failed, a file of that name may belong to another writer and must stay.
    // After any other step the temporary is this call's own.
    if (failure->step != DurableStep::create) ::unlinkat(folder.get(), temp.c_str(), 0);
    // A code of 0 would reach the caller as an error without a cause, so EIO takes its place.
    return failure->code == 0 ? EIO : failure->code;
  }
  // Closed before the install because a write error may surface only now, and such a file must not
  // get its final name. errno is saved before unlinkat can change it.
  if (out.close() != 0) {
    const int code = errno;
    ::unlinkat(folder.get(), temp.c_str(), 0);
    return code;
  }
  if (const auto failure = installFileAt(folder.get(), temp, target, replace)) {
    if (failure->step == DurableStep::rename) ::unlinkat(folder.get(), temp.c_str(), 0);
    return failure->code;
  }
  return std::nullopt;
}

// A snapshot from the directory listing, so that totals and order are settled before the first
// artefact is deleted.
struct ListedArtifact {
  std::string sha;
  std::int64_t size = 0;
  fs::file_time_type modified;
};

}  // namespace

// The layout holds string views and the clock is kept by reference, so the text behind the views
// and the clock must outlive the store. Nothing touches the disk yet.
LaneArtifactStore::LaneArtifactStore(LaneArtifactLayout layout, std::int64_t byteBudget, std::string tag,
                                     DirectoryProvider directoryProvider, Clock& clock)
    : layout_(layout),
      byteBudget_(byteBudget),
      tag_(std::move(tag)),
      directoryProvider_(std::move(directoryProvider)),
      clock_(clock) {}

LaneArtifactStore::DirectoryProvider LaneArtifactStore::appSupportProvider(LaneArtifactLayout layout) {
  return [layout] { return appSupportDir() / std::string(layout.directoryName); };
}

// The path is remembered only once ensurePrivateDir has returned; if it throws, the next call
// tries again. Later calls do not check that the directory still exists.
fs::path LaneArtifactStore::directory() {
  if (!directory_) {
    fs::path dir = directoryProvider_();
    ensurePrivateDir(dir);
    directory_ = std::move(dir);
  }
  return *directory_;
}

std::optional<std::string> LaneArtifactStore::fileNameFor(std::string_view rawSha256) const {
  if (!isDigest(rawSha256)) return std::nullopt;
  return std::string(layout_.prefix) + std::string(rawSha256) + std::string(layout_.suffix);
}

std::optional<std::string> LaneArtifactStore::shaFromFileName(std::string_view name) const {
  if (!name.starts_with(layout_.prefix) || !name.ends_with(layout_.suffix)) return std::nullopt;
  // Prefix and suffix may match on shared characters: with "ab" and "bc", the name "abc" passes
  // both tests above. Without this check the length computed below would wrap around.
  if (name.size() < layout_.prefix.size() + layout_.suffix.size()) return std::nullopt;
  const std::string_view sha =
      name.substr(layout_.prefix.size(), name.size() - layout_.prefix.size() - layout_.suffix.size());
  if (!isDigest(sha)) return std::nullopt;
  return std::string(sha);
}

// The part before the mark must be a name this store writes, so "ref.json.tmp-1a2b" matches and
// "notes.txt.tmp-1a2b" does not. Searching from index 1 skips a mark at the very start, which has
// no base. What follows the mark is not examined.
bool LaneArtifactStore::isOwnTempFile(std::string_view name) const {
  const auto mark = name.find(kTempMark, 1);
  if (mark == std::string_view::npos) return false;
  const std::string_view base = name.substr(0, mark);
  return base == kLaneRefJson || base == kLaneRefScope || shaFromFileName(base).has_value();
}

QCoro::Task<std::optional<std::string>> LaneArtifactStore::readNamedFile(std::string name, std::size_t maxBytes) {
  const fs::path dir = directory();
  BoundedRead read = readAtMost(dir / name, maxBytes);
  if (read.error != 0) {
    appLog("[" + tag_ + "] " + name + " unreadable: " + std::to_string(read.error));
    co_return std::nullopt;
  }
  if (read.missing || read.tooLarge || !isValidUtf8(read.bytes)) co_return std::nullopt;
  co_return std::move(read.bytes);
}

namespace {

// Shared by both scope readers so that they agree: surrounding whitespace such as a final newline
// is dropped, and a file of nothing but whitespace counts as no scope.
std::optional<std::string> scopeOf(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string scope = trimmed(*text);
  if (scope.empty()) return std::nullopt;
  return scope;
}

}  // namespace

QCoro::Task<std::optional<std::string>> LaneArtifactStore::readScope() {
  const auto text = co_await readNamedFile(std::string(kLaneRefScope), kLaneRefScopeMaxBytes);
  co_return scopeOf(text);
}

QCoro::Task<LaneStoredRecord> LaneArtifactStore::readRecord(std::size_t refMaxBytes) {
  const fs::path dir = directory();
  // Differs from readNamedFile only for `error`, which throws here; missing, oversized and
  // non-UTF-8 files still read as none.
  auto readOrThrow = [&dir](std::string_view name, std::size_t maxBytes) -> std::optional<std::string> {
    BoundedRead read = readAtMost(dir / name, maxBytes);
    if (read.error != 0) {
      throw FileSystemException("Cannot read file", (dir / name).string(), OsError{read.error, std::strerror(read.error)});
    }
    if (read.missing || read.tooLarge || !isValidUtf8(read.bytes)) return std::nullopt;
    return std::move(read.bytes);
  };
  LaneStoredRecord record;
  record.scopeDigest = scopeOf(readOrThrow(kLaneRefScope, kLaneRefScopeMaxBytes));
  record.refText = readOrThrow(kLaneRefJson, refMaxBytes);
  co_return record;
}

QCoro::Task<void> LaneArtifactStore::writeScopeRef(std::optional<std::string> scopeDigest) {
  if (scopeDigest) {
    co_await writeNamedFile(std::string(kLaneRefScope), *scopeDigest);
    co_return;
  }
  const bool deleted = co_await deleteNamedFile(std::string(kLaneRefScope));
  // An old scope left on disk would be read back as the current one, so a failed removal is
  // raised. A file that was already gone counts as deleted.
  if (!deleted) throw FileSystemException("Cannot delete file", std::string(kLaneRefScope));
}

fs::path LaneArtifactStore::artifactPath(const std::string& rawSha256) {
  const auto name = fileNameFor(rawSha256);
  if (!name) throw ArgumentError("Invalid argument (rawSha256): " + rawSha256);
  return directory() / *name;
}

// The cheap size comparison comes before the hash. `maxRawBytes` is cast to an unsigned type and
// must not be negative.
bool LaneArtifactStore::checkFile(const fs::path& path, const std::string& rawSha256,
                                  std::optional<std::int64_t> expectedRawBytes, std::int64_t maxRawBytes) {
  const BoundedRead read = readAtMost(path, static_cast<std::size_t>(maxRawBytes));
  if (read.missing || read.tooLarge || read.error != 0) return false;
  if (expectedRawBytes && static_cast<std::int64_t>(read.bytes.size()) != *expectedRawBytes) return false;
  return sha256Hex(read.bytes) == rawSha256;
}

// The compressed digest is checked first, so bytes other than the announced ones are never
// inflated. Inflation is capped at `maxRawBytes`, and only then are the raw size and digest
// compared.
LaneVerification LaneArtifactStore::verifyDownload(std::string_view bytes, const std::string& gzSha256,
                                                   const std::string& rawSha256,
                                                   std::optional<std::int64_t> expectedRawBytes,
                                                   std::int64_t maxRawBytes) {
  if (sha256Hex(bytes) != gzSha256) return LaneRuleSetInstallResult::gzipShaMismatch;
  auto raw = inflateGzipWithin(bytes, static_cast<std::size_t>(maxRawBytes));
  if (!raw) return LaneRuleSetInstallResult::badGzip;
  if (expectedRawBytes && static_cast<std::int64_t>(raw->size()) != *expectedRawBytes) {
    return LaneRuleSetInstallResult::rawMismatch;
  }
  if (sha256Hex(*raw) != rawSha256) return LaneRuleSetInstallResult::rawMismatch;
  return std::move(*raw);
}

// Best effort: if the time cannot be set, the file merely looks older to the sweep and may go
// sooner.
void LaneArtifactStore::stamp(const fs::path& path) const {
  std::error_code ignored;
  fs::last_write_time(path, std::chrono::file_clock::from_sys(clock_.now()), ignored);
}

QCoro::Task<bool> LaneArtifactStore::hasIntactArtifact(std::string rawSha256, std::optional<std::int64_t> rawBytes) {
  const fs::path path = artifactPath(rawSha256);
  // The limit is copied along with the path and digest, so the worker reads no member of the
  // store.
  auto check = [path, rawSha256, rawBytes, max = layout_.maxRawBytes] {
    return checkFile(path, rawSha256, rawBytes, max);
  };
  const bool ok = co_await runOnWorker(std::move(check), "kq-lane-check");
  if (ok) stamp(path);
  co_return ok;
}

QCoro::Task<LaneRuleSetInstallResult> LaneArtifactStore::ensureArtifact(LaneDownloadRequest request,
                                                                 LaneArtifactFetcher fetcher) {
  const auto name = fileNameFor(request.rawSha256);
  if (!name) throw ArgumentError("Invalid argument (rawSha256): " + request.rawSha256);
  const fs::path dir = directory();
  const fs::path target = dir / *name;
  const bool intact = co_await hasIntactArtifact(request.rawSha256, request.expectedRawBytes);
  if (intact) co_return LaneRuleSetInstallResult::reused;
  // A present file failed its check; it must not stand in the way of the verified bytes.
  std::error_code ignored;
  // Only a regular file is removed. Anything else under that name stays, and so does a file whose
  // removal fails; the write below does not replace it.
  if (fs::is_regular_file(fs::symlink_status(target, ignored))) fs::remove(target, ignored);
  // The target may appear during this wait, which is why the write below does not replace. If the
  // fetcher throws, a damaged file is already gone and nothing has been written.
  std::string body = co_await fetcher(request);
  struct Installed {
    LaneRuleSetInstallResult result;
    int error = 0;
  };
  auto verifyAndWrite = [body = std::move(body), request, dir, target, name = *name,
                         max = layout_.maxRawBytes]() -> Installed {
    LaneVerification verified =
        verifyDownload(body, request.gzSha256, request.rawSha256, request.expectedRawBytes, max);
    if (auto* failure = std::get_if<LaneRuleSetInstallResult>(&verified)) return {*failure};
    const auto error = writeThroughTemp(dir, name, std::get<std::string>(verified), false);
    if (!error) return {LaneRuleSetInstallResult::written};
    // Another writer got there first: its file counts when it checks out.
    if (*error == EEXIST && checkFile(target, request.rawSha256, request.expectedRawBytes, max)) {
      return {LaneRuleSetInstallResult::reused};
    }
    // This includes EEXIST when the file that got there first fails its check; that file is left
    // as it is.
    return {LaneRuleSetInstallResult::ioError, *error};
  };
  const Installed installed = co_await runOnWorker(std::move(verifyAndWrite), "kq-lane-install");
  if (installed.result == LaneRuleSetInstallResult::ioError) {
    appLog("[" + tag_ + "] write " + *name + " failed: " + std::to_string(installed.error));
  } else if (installed.result == LaneRuleSetInstallResult::reused) {
    // A file just written has a fresh modification time of its own; one left by another writer
    // gets the clock's.
    stamp(target);
  }
  co_return installed.result;
}

QCoro::Task<void> LaneArtifactStore::writeNamedFile(std::string name, std::string bytes) {
  const fs::path dir = directory();
  if (const auto error = writeThroughTemp(dir, name, bytes, true)) {
    throw FileSystemException("Cannot write file", (dir / name).string(), OsError{*error, std::strerror(*error)});
  }
  co_return;
}

QCoro::Task<bool> LaneArtifactStore::deleteNamedFile(std::string name) {
  const fs::path dir = directory();
  std::error_code error;
  // Removing an absent file sets no error, so that case returns true.
  fs::remove(dir / name, error);
  co_return !error;
}

QCoro::Task<LaneSweepResult> LaneArtifactStore::sweep(std::set<std::string> keep, bool force) {
  const fs::path dir = directory();
  std::vector<ListedArtifact> artifacts;
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    std::error_code statError;
    // symlink_status: a link is never a regular file here, whatever it points to.
    if (!fs::is_regular_file(it->symlink_status(statError))) continue;
    const std::string name = it->path().filename().string();
    // Temporaries go whatever `keep` and `force` say. Each one is taken for a leftover, which
    // holds only while no write to this directory is running.
    if (isOwnTempFile(name)) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
      continue;
    }
    const auto sha = shaFromFileName(name);
    if (!sha) continue;
    std::error_code sizeError, timeError;
    const auto size = fs::file_size(it->path(), sizeError);
    const auto modified = fs::last_write_time(it->path(), timeError);
    // An artefact whose size or time cannot be read is neither counted nor deleted.
    if (sizeError || timeError) continue;
    artifacts.push_back({*sha, static_cast<std::int64_t>(size), modified});
  }
  auto n = static_cast<std::int64_t>(artifacts.size());
  std::int64_t total = 0;
  for (const auto& artifact : artifacts) total += artifact.size;
  std::vector<ListedArtifact> candidates;
  for (const auto& artifact : artifacts) {
    // Kept artefacts still count in `n` and `total`, so they use up part of the allowance without
    // being deleted.
    if (!keep.contains(artifact.sha)) candidates.push_back(artifact);
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const ListedArtifact& a, const ListedArtifact& b) { return a.modified < b.modified; });
  LaneSweepResult result;
  for (const auto& candidate : candidates) {
    // Both limits must hold before it stops. Six files of 1048576 bytes under a budget of 2097152:
    // at n = 4 the total is still 4194304, so two more go, and it stops at n = 2 with the total
    // equal to the budget.
    if (!force && n <= kKeepCount && total <= byteBudget_) break;
    std::error_code removeError;
    fs::remove(dir / *fileNameFor(candidate.sha), removeError);
    if (removeError) {
      // A file that could not be removed stays in both totals, so the next oldest is deleted in
      // its place.
      result.failed.insert(candidate.sha);
      continue;
    }
    result.deleted.insert(candidate.sha);
    total -= candidate.size;
    --n;
  }
  co_return result;
}

}  // namespace kq
