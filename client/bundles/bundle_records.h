/*
 * Plain value types that carry kill-switch state and template, persona and policy rows between
 * JSON and the rest of the client. The row types share the member names kListKey, fromJson, toJson
 * and id(), so one template can read, key and write any of them. Defaulted equality compares every
 * field, which makes a changed sequence alone enough to make two records differ.
 */
#pragma once
// The records of the core's bundle status document: the kill-switch policy in force and the four
// kinds of phase-C rows. Readers fail (FormatException) on a text field of another type; the
// status parser drops such a record.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kq {

// Field order is part of the contract, because fromJson initializes by position: a new field needs
// its reader at the same place. This record is only read from JSON and has no writer.
struct KillSwitchPolicy {
  std::string switchId;
  std::string reasonCode;
  std::string reasonMessage;
  std::optional<std::string> userMessage;
  std::int64_t engagedAt = 0;
  // Empty when the key is missing or holds no number, so it must be checked before use. 0 would be
  // a real value.
  std::optional<std::int64_t> autoClearAt;
  std::int64_t sequence = 0;
  std::optional<std::string> scope;
  std::optional<std::string> scopeValue;

  static KillSwitchPolicy fromJson(const nlohmann::ordered_json& map);
  bool operator==(const KillSwitchPolicy&) const = default;
};

// A kill switch as the core's clear names it: the held one, or the owner of the state.
struct KillSwitchRef {
  std::string switchId;
  std::int64_t sequence = 0;
  // Plain text here but optional in the policy, so building a ref from a policy has to choose a
  // text for a missing scope.
  std::string scope;
  std::optional<std::string> scopeValue;
  bool operator==(const KillSwitchRef&) const = default;
};

struct ProtocolTemplateRow {
  std::string templateId;
  std::int64_t schemaVersion = 0;
  std::int64_t sequence = 0;
  std::int64_t activeSinceUnix = 0;
  std::vector<std::string> requiredCapabilities;

  static constexpr const char* kListKey = "protocol_templates";
  static ProtocolTemplateRow fromJson(const nlohmann::ordered_json& map);
  nlohmann::ordered_json toJson() const;
  // Refers into the row itself, so the reference must not outlive the row.
  const std::string& id() const { return templateId; }
  bool operator==(const ProtocolTemplateRow&) const = default;
};

struct PacketTemplateRow {
  std::string templateId;
  std::int64_t schemaVersion = 0;
  std::int64_t sequence = 0;
  std::int64_t activeSinceUnix = 0;
  std::vector<std::string> appliesTo;
  std::string recordSizeMode;
  std::string paddingMode;

  static constexpr const char* kListKey = "packet_templates";
  static PacketTemplateRow fromJson(const nlohmann::ordered_json& map);
  nlohmann::ordered_json toJson() const;
  const std::string& id() const { return templateId; }
  bool operator==(const PacketTemplateRow&) const = default;
};

struct FlowPersonaRow {
  std::string personaId;
  std::int64_t schemaVersion = 0;
  std::int64_t sequence = 0;
  std::int64_t activeSinceUnix = 0;
  std::string personaKind;
  std::vector<std::string> appliesToOutboundTags;
  // No value means no priority was given, and toJson then omits the key.
  std::optional<std::int64_t> priority;

  static constexpr const char* kListKey = "flow_personas";
  static FlowPersonaRow fromJson(const nlohmann::ordered_json& map);
  nlohmann::ordered_json toJson() const;
  const std::string& id() const { return personaId; }
  bool operator==(const FlowPersonaRow&) const = default;
};

struct ScenarioPolicyRow {
  std::string policyId;
  std::int64_t schemaVersion = 0;
  std::int64_t sequence = 0;
  std::int64_t activeSinceUnix = 0;
  std::string schedulerKind;
  std::int64_t candidateCount = 0;
  // An absent fallback stays distinct from an empty text, also after a write and a read.
  std::optional<std::string> fallbackKind;

  static constexpr const char* kListKey = "scenario_policies";
  static ScenarioPolicyRow fromJson(const nlohmann::ordered_json& map);
  nlohmann::ordered_json toJson() const;
  const std::string& id() const { return policyId; }
  bool operator==(const ScenarioPolicyRow&) const = default;
};

}  // namespace kq
