// libFuzzer target: the stored documents of the identity slots, decoded as the store decodes them,
// through the validator of every slot and the merge of a backup into a current journal. Checks
// that a repair only ever keeps entries and that a repaired document validates.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/secure_storage/operation_journal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto doc = nlohmann::ordered_json::parse(text, nullptr, false);
  (void)kq::parseJournalPair(text);
  if (doc.is_discarded()) return 0;
  for (const char* slot : {"security_client_identity_pending_operation", "security_client_identity_key_bundle",
                           "security_client_identity_auth_operations", "security_client_mutation_operations",
                           "security_device_id_migration_v1"}) {
    const auto error = kq::parseIdentityStorageRecord(slot, doc);
    if (!error) continue;
    if (error->code != "malformed_entry" && (error->repaired || error->count != 0)) __builtin_trap();
    if (error->code == "malformed_entry" && error->count <= 0) __builtin_trap();
    if (error->repaired && kq::parseIdentityStorageRecord(slot, *error->repaired)) __builtin_trap();
  }
  const auto merged = kq::mergeIdentityJournal(std::nullopt, doc, 604800, 1'700'000'000);
  if (merged.mergedCount < 0 || merged.droppedOld < 0) __builtin_trap();
  if (merged.merged) {
    const auto again = kq::mergeIdentityJournal(merged.merged, doc, 604800, 1'700'000'000);
    if (again.mergedCount != 0) __builtin_trap();  // everything is in already
  }
  return 0;
}
