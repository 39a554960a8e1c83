#pragma once
// The keyring adoption: the first start in keyring mode for a key-encryption key finds values
// sealed under some machine key of the past (derived from a host name, home folder or hardware id
// that may since have changed). The search tries the machine-value combinations on the stored
// proof fields; the key that opened the first of them becomes the new entry's write key, the other
// keys that opened fields become learned keys, and what they opened is re-sealed.
//
// The search is bounded: the first candidate comes free with the machine key, then at most 12
// derivations in chunks of at most 4 side by side, stopping once every relevant field is open.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/device/identity/machine_identity_inputs.h"
#include "client/secure_storage/byte_codec.h"

namespace kq {

// A stored "ENCv3:" value that proves which key the store's values were sealed under.
struct AdoptionProofField {
  std::string name;  // the store key, without "secure_"
  std::string raw;
  int index = 0;     // its place in the fixed list of proof fields
};

// The proof fields in their fixed order: the identity slots and the device id first (index below
// 6), then the user's subscriptions, the order fences, the chain proxy flag and the user id.
const std::vector<std::string>& adoptionProofFieldNames();
// Index below 6 or the order fences; every field when none has an index below 6.
bool isRelevantProofField(const AdoptionProofField& field, const std::vector<AdoptionProofField>& fields);

struct AdoptionKey {
  MachineIdentityCandidate candidate;
  Bytes key;
  AdoptionKey(MachineIdentityCandidate c, Bytes k) : candidate(std::move(c)), key(std::move(k)) {}
  AdoptionKey(const AdoptionKey&) = default;
  AdoptionKey(AdoptionKey&&) = default;
  AdoptionKey& operator=(const AdoptionKey&) = default;
  AdoptionKey& operator=(AdoptionKey&&) = default;
  ~AdoptionKey() { wipe(key); }
};

struct AdoptionOpened {
  AdoptionKey by;
  std::string text;
  AdoptionOpened(AdoptionKey k, std::string t) : by(std::move(k)), text(std::move(t)) {}
  AdoptionOpened(const AdoptionOpened&) = default;
  AdoptionOpened(AdoptionOpened&&) = default;
  AdoptionOpened& operator=(AdoptionOpened&&) = default;
  ~AdoptionOpened() { wipe(text); }
};

struct StorageAdoptionPlan {
  std::vector<AdoptionProofField> fields;
  std::map<std::string, AdoptionOpened> opened;  // by field name
  std::vector<AdoptionKey> tried;                // in the order tried
  int triedCount = 0;                            // candidates whose key the search derived

  bool allRelevantOpened() const;
};

using AdoptionDerive = std::function<QCoro::Task<Bytes>(std::vector<std::string> parts)>;
using AdoptionOpen = std::function<std::optional<std::string>(const Bytes& key, const AdoptionProofField& field)>;

// Tries the first candidate with firstKey (no derivation), then derives the others chunk by chunk
// (min(remaining, budget, parallelism) at once) until every relevant field is open, the candidates
// are used up or the budget is spent. A derivation failure fails the search.
QCoro::Task<StorageAdoptionPlan> runAdoptionSearch(int parallelism, std::vector<MachineIdentityCandidate> candidates,
                                                   std::string platform, AdoptionDerive derive, Bytes firstKey,
                                                   AdoptionOpen open, std::vector<AdoptionProofField> fields,
                                                   int budget = 12);

// The processor count minus 1, between 1 and 4 (1 when the count is unknown).
int adoptionParallelism();

// The source of the new entry: the key that opened the first opened field of index below 6, else
// the first opened field. label "none" without an opened field when there were fields, "fresh"
// without fields; udid "with" or "without" (the candidate's hardware id; "with" without one).
struct StorageKeySelection {
  const AdoptionOpened* chosen = nullptr;
  std::string label;
  std::string udid;

  static StorageKeySelection choose(const StorageAdoptionPlan& plan);
};

// The keys of the opened fields other than the chosen key, each once with the first candidate
// seen for it, ordered by how many fields they opened (most first, ties as first met), at most 8.
std::vector<AdoptionKey> learnedKeysFromAdoption(const StorageAdoptionPlan& plan, const Bytes& chosenKey);

}  // namespace kq
