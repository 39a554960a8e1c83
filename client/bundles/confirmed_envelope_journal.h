#pragma once
// The confirmed-envelope journal: per auth scope, the envelopes the core accepted that still
// matter (and the kill switches the client journals itself), so that after a restart an engaged
// switch shows at once and policies can be replayed into a fresh core. One JSON file per scope
// key in "bundle_runtime_confirmed" under the application-support folder, at most 32 envelopes
// and 5 MiB, replaced whole by a durable rename. Thread-safe: every call works on the file alone.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "client/bundles/bundle_envelope.h"

namespace kq {

inline constexpr std::size_t kJournalMaxEnvelopes = 32;
inline constexpr std::size_t kJournalMaxBytes = 5u * 1024 * 1024;

// SHA-256 hex of the trimmed airport id, a NUL and the trimmed account digest.
std::string bundleScopeKey(std::string_view airportId, std::string_view accountDigest);

// Other kinds first, then kill switches, each by ascending sequence; beyond 32 the first ones go.
void sortAndTrimJournal(std::vector<BundleEnvelope>& envelopes);

// A journal file's bytes: none unless a version-1 object of at most 32 envelope objects.
std::optional<std::vector<BundleEnvelope>> parseConfirmedJournal(std::string_view bytes);

class ConfirmedEnvelopeJournal {
 public:
  // `root` is the application-support folder; empty: appSupportDir() at each call.
  explicit ConfirmedEnvelopeJournal(std::filesystem::path root = {}) : root_(std::move(root)) {}

  // ArgumentError for a key that is not 64 lower-case hex digits.
  std::filesystem::path file(const std::string& scopeKey, bool createFolder = false) const;
  // Keeps the last 32; StateError "confirmed envelopes exceed kernel byte cap" over 5 MiB (nothing
  // written); FileSystemException when a step of the durable write fails.
  void write(const std::string& scopeKey, const std::vector<BundleEnvelope>& envelopes) const;
  // None for a missing, oversized, undecodable, wrongly versioned or over-long journal.
  std::optional<std::vector<BundleEnvelope>> read(const std::string& scopeKey) const;
  void remove(const std::string& scopeKey) const;
  // At sign-out the journal keeps only its engaged kill switches: those of `inMemory`, or when it
  // holds none, those of the file; without any the journal is deleted.
  void compactForLogout(const std::string& scopeKey, const std::vector<BundleEnvelope>& inMemory) const;

 private:
  std::filesystem::path folder() const;

  std::filesystem::path root_;
};

}  // namespace kq
