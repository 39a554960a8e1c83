#pragma once
// The six identity slots of the store (the client identity's key bundle and its operation
// journals) as the store reads, quarantines, repairs and restores them: the types of those
// operations. A slot's backup record is the field backups' record
// "identity_quarantine_v1_" + slot; a copy taken from a slot is never thrown away.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kq {

// A slot's stored preference as found: absent, text, or a value of another type (its JSON form).
struct IdentitySlotRaw {
  enum class Kind { absent, text, other };
  Kind kind = Kind::absent;
  nlohmann::ordered_json value;  // the text, or the other value

  static IdentitySlotRaw text(std::string t) { return {Kind::text, nlohmann::ordered_json(std::move(t))}; }
  bool operator==(const IdentitySlotRaw&) const = default;
};

// An answer of a slot operation: an object, none, or "changed": the stored value changed under
// the caller, who reads again.
struct SlotAnswer {
  bool changed = false;
  std::optional<nlohmann::ordered_json> object;

  static SlotAnswer changedValue() { return {true, std::nullopt}; }
  static SlotAnswer of(std::optional<nlohmann::ordered_json> object) { return {false, std::move(object)}; }
};

struct QuarantineOptions {
  std::vector<std::string> tried;                // labels of the keys that failed to open the value
  bool keepHistory = true;
  std::optional<nlohmann::ordered_json> repaired;  // stored in place of the value when given
  bool reset = false;                            // a local identity reset: failures raise
};

enum class IdentitySlotState { readable, pending, absent, unopenable };

struct IdentitySlotStates {
  IdentitySlotState provisional = IdentitySlotState::absent;  // "device_id_provisional"
  IdentitySlotState bundle = IdentitySlotState::absent;       // the identity key bundle
};

}  // namespace kq
