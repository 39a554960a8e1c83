#pragma once
// The routing-rules pack's files in the application-support folder: the binary cache
// "routing_rules.bin" (rule blob format), its identity sidecar "routing_rules.bin.meta.json" and
// the JSON cache "routing_rules.json" of earlier versions, which is only read and then migrated.
// Every function blocks on the disk and runs on a worker thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "client/routing/routing_inputs.h"
#include "client/routing/rules/routing_pack_identity.h"

namespace kq {

class RoutingRulesCacheFiles {
 public:
  static constexpr const char* kBinaryName = "routing_rules.bin";
  static constexpr const char* kSidecarName = "routing_rules.bin.meta.json";
  static constexpr const char* kLegacyJsonName = "routing_rules.json";

  explicit RoutingRulesCacheFiles(std::filesystem::path dir) : dir_(std::move(dir)) {}

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path binary() const { return dir_ / kBinaryName; }
  std::filesystem::path sidecar() const { return dir_ / kSidecarName; }
  std::filesystem::path legacyJson() const { return dir_ / kLegacyJsonName; }

  // The binary cache's bytes; none when the file does not exist. FileSystemException otherwise.
  std::optional<std::vector<std::uint8_t>> readBinary() const;
  // The legacy cache's pack: none when the file is missing, blank, not a JSON object, or lacks a
  // version or airport. FormatException for text that is not JSON.
  std::optional<RoutingRuleLists> readLegacyJson(std::chrono::system_clock::time_point now) const;
  // The sidecar's identity: none when it is missing, blank, not a JSON object, or lacks a
  // required field. FormatException for text that is not JSON.
  std::optional<RoutingPackIdentity> readSidecar() const;

  // Replaces the binary cache atomically (a crash leaves the old file or the new one, never a
  // torn one), then deletes the legacy cache (errors ignored).
  void writeBinary(std::span<const std::uint8_t> bytes) const;
  // Replaces the sidecar atomically; none deletes it.
  void writeSidecar(const std::optional<RoutingPackIdentity>& identity) const;
  // Deletes the binary cache when it cannot be read (errors ignored).
  void discardBinary() const;
  // Deletes the binary cache, the legacy cache and the sidecar in this order (FileSystemException
  // on the first that cannot be deleted), then the temporaries of interrupted writes (errors
  // ignored).
  void deleteAll() const;

 private:
  std::filesystem::path dir_;
};

}  // namespace kq
