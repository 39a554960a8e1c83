#pragma once
// Seals the native core's plain dumps at rest: nonce (12) | tag (16) | ciphertext, AES-256-GCM
// under a per-installation key kept in the secure store. A dump is only ever opened in memory.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <qcoro/qcorotask.h>

namespace kq {

class CrashDumpEnc {
 public:
  using Bytes = std::vector<std::uint8_t>;
  static constexpr const char* kKeyName = "security_crash_dump_key";
  static constexpr std::size_t kHeaderBytes = 28;

  // The secure store's byte entries; they raise its own failures ("locked" among them).
  struct KeyStore {
    std::function<QCoro::Task<std::optional<Bytes>>(std::string key)> readBytes;
    std::function<QCoro::Task<void>(std::string key, Bytes bytes)> writeBytes;
  };

  explicit CrashDumpEnc(KeyStore store);

  // Loads the stored key, or creates and stores one when none of 32 bytes is stored.
  QCoro::Task<Bytes> dumpKey();
  // The sealed sibling (".txt" becomes ".enc"), the plain file zeroed and removed; nothing when
  // the file is missing or empty (an empty one is deleted) or sealing failed.
  QCoro::Task<std::optional<std::filesystem::path>> encryptFile(std::filesystem::path file);
  // The plain text (bytes that are not UTF-8 replaced), or nothing for a missing, short or altered
  // file; a key that cannot be had is raised.
  QCoro::Task<std::optional<std::string>> decryptFile(std::filesystem::path file);

  static std::filesystem::path sealedPath(const std::filesystem::path& plain);
  // The sealed file's bytes for a plain dump; throws for a key that is not 32 bytes.
  static std::string seal(std::string_view plain, std::span<const std::uint8_t> key);
  // The text of a sealed file's bytes (bytes that are not UTF-8 replaced), or nothing for a short
  // or altered one. Never throws.
  static std::optional<std::string> open(std::string_view sealed, std::span<const std::uint8_t> key);

 private:
  KeyStore store_;
  std::optional<Bytes> key_;
};

}  // namespace kq
