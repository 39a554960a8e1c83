#include "client/telemetry/crash_dump_enc.h"

#include <fstream>

#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/errors/storage_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/log/sealed_line.h"
#include "client/foundation/platform/atomic_file.h"
#include "client/foundation/text/text_units.h"
#include "client/telemetry/crash_report.h"

namespace kq {

namespace fs = std::filesystem;

namespace {

// Zeroed before the unlink, so the plain text does not linger in freed blocks of the file; errors
// of both steps are ignored.
void wipe(const fs::path& file, std::size_t size) {
  {
    std::ofstream zero(file, std::ios::binary | std::ios::in | std::ios::out);
    const std::string zeros(size, '\0');
    zero.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    zero.flush();
  }
  crashStep("dump_zeroed");
  std::error_code ec;
  fs::remove(file, ec);
}

}  // namespace

CrashDumpEnc::CrashDumpEnc(KeyStore store) : store_(std::move(store)) {}

// Returned as copies: QCoro's co_return moves from an lvalue, which would empty the cache.
QCoro::Task<CrashDumpEnc::Bytes> CrashDumpEnc::dumpKey() {
  if (key_) co_return Bytes(*key_);
  std::optional<Bytes> stored;
  try {
    stored = co_await store_.readBytes(kKeyName);
  } catch (const SecureStorageLockedException&) {
    appLog("[CrashDumpEnc] crash-dump key unavailable: storage locked");
    throw;
  }
  if (!stored || stored->size() != kSealKeyBytes) {
    stored = secureRandomBytes(kSealKeyBytes);
    co_await store_.writeBytes(kKeyName, *stored);
    appLog("[CrashDumpEnc] generated new crash-dump key");
  }
  key_ = stored;
  co_return std::move(*stored);
}

fs::path CrashDumpEnc::sealedPath(const fs::path& plain) {
  std::string name = plain.string();
  if (name.ends_with(".txt")) name.resize(name.size() - 4);
  return name + ".enc";
}

QCoro::Task<std::optional<fs::path>> CrashDumpEnc::encryptFile(fs::path file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) co_return std::nullopt;
  const auto plain = readFileBytes(file);
  if (!plain) co_return std::nullopt;
  if (plain->empty()) {
    fs::remove(file, ec);
    co_return std::nullopt;
  }
  const fs::path sealed = sealedPath(file);
  // Sealed already by a run that ended before removing the plain file, which may be zeroed by now:
  // sealing it again would replace the dump with zeros.
  if (fs::exists(sealed, ec)) {
    wipe(file, plain->size());
    co_return std::nullopt;
  }
  std::string failure;
  try {
    const Bytes key = co_await dumpKey();
    writeFileAtomic(sealed, seal(*plain, key));
    crashStep("dump_sealed");
  } catch (const std::exception& e) {
    failure = errorText(e);
  }
  if (!failure.empty()) {
    appLog("[CrashDumpEnc] encrypt failed for " + file.string() + ": " + failure);
    co_return std::nullopt;
  }
  wipe(file, plain->size());
  appLog("[CrashDumpEnc] encrypted " + file.string() + " -> " + sealed.string());
  co_return sealed;
}

QCoro::Task<std::optional<std::string>> CrashDumpEnc::decryptFile(fs::path file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) co_return std::nullopt;
  const auto bytes = readFileBytes(file);
  if (!bytes) co_return std::nullopt;
  if (bytes->size() <= kHeaderBytes) {
    appLog("[CrashDumpEnc] " + file.string() + " too short to be a valid dump");
    co_return std::nullopt;
  }
  const Bytes key = co_await dumpKey();
  auto text = open(*bytes, key);
  if (!text) appLog("[CrashDumpEnc] decrypt failed for " + file.string() + ": authentication tag mismatch");
  co_return text;
}

std::string CrashDumpEnc::seal(std::string_view plain, std::span<const std::uint8_t> key) {
  const GcmBox box = sealGcm(plain, key);
  if (box.sealed.size() < kGcmTagBytes) throw StateError("GCM output shorter than tag length");
  std::string bytes(box.nonce.begin(), box.nonce.end());
  const auto tagAt = box.sealed.end() - static_cast<std::ptrdiff_t>(kGcmTagBytes);
  bytes.append(tagAt, box.sealed.end());
  bytes.append(box.sealed.begin(), tagAt);
  return bytes;
}

std::optional<std::string> CrashDumpEnc::open(std::string_view sealed, std::span<const std::uint8_t> key) {
  if (sealed.size() <= kHeaderBytes) return std::nullopt;
  const auto* data = reinterpret_cast<const std::uint8_t*>(sealed.data());
  Bytes box(data + kHeaderBytes, data + sealed.size());
  box.insert(box.end(), data + kGcmNonceBytes, data + kHeaderBytes);
  const auto plain = openGcm(std::span(data, kGcmNonceBytes), box, key);
  if (!plain) return std::nullopt;
  // A dump cut by the crash may end inside a character; its text is still worth reading.
  return toValidUtf8(*plain);
}

}  // namespace kq
