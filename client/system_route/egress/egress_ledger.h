#pragma once
// The egress intent ledger: the file form (a versioned object holding at most 32 intents in append
// order) and the rules by which the journal worker changes it. Every function is pure: it takes the
// entries (or the file's bytes) and gives the new entries, so a refused change never touches the
// file. Readers fail with FormatException, refused changes with StateError, both with the rule's text.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/system_route/egress/egress_records.h"
#include "client/system_route/egress/private_file_layer.h"

namespace kq {

// The byte limits of both files are the file layer's (kEgressLedgerFileLimit, kEgressSelectedNodeFileLimit).
inline constexpr std::size_t kMaxEgressLedgerEntries = 32;

// File and folder names of the journal (under the application-support folder).
inline constexpr std::string_view kEgressJournalParentDirName = "dravi-rt";
inline constexpr std::string_view kEgressJournalDirName = "transactional-egress";
inline constexpr std::string_view kEgressLedgerFileName = "transactional-egress-intent-v1.json";
inline constexpr std::string_view kSelectedNodeFileName = "transactional-egress-selected-node-v1.json";

using EgressLedgerEntries = std::vector<EgressIntent>;

// The ledger object from decoded JSON, then from the file's bytes (which must be JSON text; the
// size limits are the file layer's). The entries in file order.
EgressLedgerEntries parseEgressLedger(const nlohmann::ordered_json& value);
EgressLedgerEntries parseEgressLedgerBytes(std::string_view bytes);
// The file's bytes; StateError "egress intent ledger exceeds size limit" above 65536 bytes.
std::string encodeEgressLedger(const EgressLedgerEntries& entries);

// The selected-node record from the file's bytes, and its bytes.
DurableSelectedNode parseSelectedNodeBytes(std::string_view bytes);
std::string encodeSelectedNode(const DurableSelectedNode& record);

// The ledger with `intent` appended: it must start pending, under a new operation id, in a ledger
// that is not full.
EgressLedgerEntries ledgerWithAppended(const EgressLedgerEntries& entries, const EgressIntent& intent);
// The ledger with the entry `expectedOperationId` replaced in place by `intent`: same id and the
// same scopes, node, fingerprint and dial address, and an allowed phase change.
EgressLedgerEntries ledgerWithReplaced(const EgressLedgerEntries& entries, const EgressIntent& intent,
                                       std::string_view expectedOperationId);
// The ledger without the first entry of `intent`'s operation id, which must equal `intent` in every
// field (a stale caller must not remove a newer state of the same switch).
EgressLedgerEntries ledgerWithRemoved(const EgressLedgerEntries& entries, const EgressIntent& intent);
// The one entry with that operation id; FormatException when there are several.
std::optional<EgressIntent> findEgressIntent(const EgressLedgerEntries& entries, std::string_view operationId);

}  // namespace kq
