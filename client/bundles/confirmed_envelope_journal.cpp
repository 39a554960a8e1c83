/*
 * Keeps one JSON file of envelopes per scope, named by a digest of airport and account. Writing
 * builds the whole text in memory, puts it in a temporary file and renames that over the old
 * journal; reading streams the file into the decoder and gives none for whatever it cannot accept.
 * Both sides hold to the same envelope and byte caps. Compaction at sign-out joins the two,
 * leaving engaged kill switches or no file.
 */
#include "client/bundles/confirmed_envelope_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <regex>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/platform/app_paths.h"
#include "client/foundation/platform/atomic_file.h"
#include "client/foundation/text/sha256_text.h"
#include "client/foundation/values/json_document.h"
#include "client/foundation/values/value_readers.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr const char* kFolderName = "bundle_runtime_confirmed";

// A damaged file may hold a sequence of any type: it sorts as 0 rather than failing.
double sortSequence(const BundleEnvelope& envelope) {
  const json& sequence = valueAt(envelope, "sequence");
  return sequence.is_number() ? sequence.get<double>() : 0.0;
}

FileSystemException stepFailure(const char* what, const fs::path& path, int code) {
  return FileSystemException(std::string("Cannot ") + what + " confirmed journal", path.string(),
                             OsError{code, std::strerror(code)});
}

const char* stepName(DurableStep step) {
  switch (step) {
    case DurableStep::create: return "create";
    case DurableStep::setMode: return "set the mode of";
    case DurableStep::write: return "write";
    case DurableStep::flush: return "flush";
    case DurableStep::rename: return "rename";
    case DurableStep::flushFolder: return "flush the folder of";
  }
  return "write";
}

}  // namespace

// Both parts are trimmed, so stray blanks do not change the key. The zero byte marks where the
// airport ends: without it "ab" with "c" and "a" with "bc" would hash the same bytes and share a
// journal.
std::string bundleScopeKey(std::string_view airportId, std::string_view accountDigest) {
  std::string bytes(trimBlank(airportId));
  bytes.push_back('\0');
  bytes.append(trimBlank(accountDigest));
  return sha256Hex(bytes);
}

// Kill switches sort behind all other kinds, and each group rises by sequence. Personas 9 and 2
// with a kill switch 3 become 2, 9, switch 3. Trimming takes from the front, so the lowest
// ordinary envelopes go first and a kill switch goes only once no other kind is left. Equal
// sequences keep their given order.
void sortAndTrimJournal(std::vector<BundleEnvelope>& envelopes) {
  std::stable_sort(envelopes.begin(), envelopes.end(), [](const BundleEnvelope& a, const BundleEnvelope& b) {
    const bool aKill = envelopeKind(a) == kKillSwitchKind;
    const bool bKill = envelopeKind(b) == kKillSwitchKind;
    if (aKill != bKill) return bKill;
    return sortSequence(a) < sortSequence(b);
  });
  if (envelopes.size() > kJournalMaxEnvelopes)
    envelopes.erase(envelopes.begin(), envelopes.end() - kJournalMaxEnvelopes);
}

fs::path ConfirmedEnvelopeJournal::folder() const { return (root_.empty() ? appSupportDir() : root_) / kFolderName; }

fs::path ConfirmedEnvelopeJournal::file(const std::string& scopeKey, bool createFolder) const {
  // The key becomes a file name, so only 64 lowercase hex digits pass: no separator or dot can
  // lead out of the folder. The check comes before the folder is created.
  static const std::regex hex64("^[0-9a-f]{64}$");
  if (!std::regex_match(scopeKey, hex64)) {
    throw ArgumentError("Invalid argument (scope): expected authentication digest: \"" + scopeKey + "\"");
  }
  fs::path dir = folder();
  if (createFolder) ensurePrivateDir(dir);
  return dir / (scopeKey + ".json");
}

// The list is taken in the order given: past the cap only its last entries are written, so a
// caller that wants kill switches kept must have sorted them to the end.
void ConfirmedEnvelopeJournal::write(const std::string& scopeKey, const std::vector<BundleEnvelope>& envelopes) const {
  // The compact text of {"version":1,"envelopes":[...]} written straight from the list: the
  // envelopes run to megabytes, so they are neither copied into a document nor encoded twice.
  const std::size_t first = envelopes.size() > kJournalMaxEnvelopes ? envelopes.size() - kJournalMaxEnvelopes : 0;
  std::string bytes = R"({"version":1,"envelopes":[)";
  // Room up to the cap at once: pages are taken only as the text fills them, and a journal near
  // the cap is never copied as it grows.
  bytes.reserve(kJournalMaxBytes + 1);
  for (std::size_t i = first; i < envelopes.size(); ++i) {
    if (i != first) bytes.push_back(',');
    appendJsonCompact(bytes, envelopes[i]);
  }
  bytes += "]}";
  // Checked before the file system is touched, so an oversized list leaves the previous journal as
  // it was.
  if (bytes.size() > kJournalMaxBytes) throw StateError("confirmed envelopes exceed kernel byte cap");

  const fs::path target = file(scopeKey, true);
  static std::atomic<std::uint64_t> counter{0};
  // Process id and counter keep two writes, in one process or in several, from sharing a temporary
  // file.
  const std::string temp =
      target.filename().string() + "." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".tmp";
  UniqueFd dir(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) throw stepFailure("open the folder of", target, errno);
  UniqueFd out;
  std::optional<DurableStepFailure> failed = writeNewFileAt(dir.get(), temp, bytes, 0600, out);
  out.reset();
  // The rename flushes the folder too, so a crash right after it keeps the new journal.
  if (!failed) failed = installFileAt(dir.get(), temp, target.filename().string(), true);
  // The failed step carries its own error code, so the cleanup's result cannot replace it. When
  // the temporary file was never created, the unlink simply finds nothing.
  if (failed) {
    ::unlinkat(dir.get(), temp.c_str(), 0);
    throw stepFailure(stepName(failed->step), target, failed->code);
  }
}

namespace {

// A decoded journal's envelopes: none unless a version-1 object of at most 32 envelope objects.
std::optional<std::vector<BundleEnvelope>> journalEnvelopes(json document) {
  // The version must be a JSON integer: 1.0 or "1" is turned down like an unknown version.
  const json& version = valueAt(document, "version");
  if (!version.is_number_integer() || version.get<std::int64_t>() != 1) return std::nullopt;
  // Looked up before the indexing below, which would insert a null member if the key were absent.
  if (!valueAt(document, "envelopes").is_array()) return std::nullopt;
  json& list = document["envelopes"];
  if (list.size() > kJournalMaxEnvelopes) return std::nullopt;
  std::vector<BundleEnvelope> envelopes;
  envelopes.reserve(list.size());
  for (json& envelope : list) {
    // One element that is no object rejects the whole journal instead of being skipped.
    if (!envelope.is_object()) return std::nullopt;
    envelopes.push_back(std::move(envelope));  // the document goes with this call
  }
  return envelopes;
}

}  // namespace

std::optional<std::vector<BundleEnvelope>> parseConfirmedJournal(std::string_view bytes) {
  if (bytes.size() > kJournalMaxBytes) return std::nullopt;
  try {
    return journalEnvelopes(decodeJsonDocument(bytes));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::vector<BundleEnvelope>> ConfirmedEnvelopeJournal::read(const std::string& scopeKey) const {
  try {
    UniqueFd in(::open(file(scopeKey).c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    // The checks run on the open descriptor, so they describe the very file that is read next,
    // even if a rename replaces the path meanwhile.
    if (!in.valid() || ::fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    if (static_cast<std::uintmax_t>(info.st_size) > kJournalMaxBytes) return std::nullopt;
    // Decoded as it is read: a journal near the cap is not held as text beside its envelopes.
    std::size_t total = 0;
    return journalEnvelopes(decodeJsonDocument([&](char* into, std::size_t room) -> std::size_t {
      ssize_t got;
      do {
        got = ::read(in.get(), into, room);
      } while (got < 0 && errno == EINTR);
      if (got < 0) throw stepFailure("read", file(scopeKey), errno);
      total += static_cast<std::size_t>(got);
      // The size was taken before reading, and the file may have grown since, so the running total
      // enforces the cap again.
      if (total > kJournalMaxBytes) throw StateError("confirmed journal grew past the byte cap while read");
      return static_cast<std::size_t>(got);
    }));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void ConfirmedEnvelopeJournal::remove(const std::string& scopeKey) const {
  std::error_code error;
  // A file that does not exist is no error here, so removing twice is harmless.
  fs::remove(file(scopeKey), error);
  if (error) throw FileSystemException("Cannot delete confirmed journal", file(scopeKey).string(),
                                       OsError{error.value(), error.message()});
}

void ConfirmedEnvelopeJournal::compactForLogout(const std::string& scopeKey,
                                                const std::vector<BundleEnvelope>& inMemory) const {
  auto engaged = [](const std::vector<BundleEnvelope>& from) {
    std::vector<BundleEnvelope> kept;
    std::copy_if(from.begin(), from.end(), std::back_inserter(kept), isEngagedKillSwitchEnvelope);
    return kept;
  };
  std::vector<BundleEnvelope> kept = engaged(inMemory);
  // The stored journal is consulted only when memory holds no engaged switch; the two are never
  // merged. A journal that is absent or unreadable counts as empty, which leads to the removal
  // below.
  if (kept.empty()) kept = engaged(read(scopeKey).value_or(std::vector<BundleEnvelope>{}));
  if (kept.empty()) {
    remove(scopeKey);
  } else {
    write(scopeKey, std::move(kept));
  }
}

}  // namespace kq
