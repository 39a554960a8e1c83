/*
 * Seals text with AES-256-GCM and packs the result into one printable line, and does the reverse.
 * sealLogLine calls sealGcm, which takes a nonce from a per-thread pool and a cipher context kept
 * for the thread; openSealedLogLine splits and decodes the line and hands the parts to openGcm.
 * Sealing reports failure by throwing, while opening returns nothing. Contexts and nonce pools are
 * thread-local, so sealing and opening take no lock of their own here; the fetched cipher and the
 * fork counter are shared by the threads.
 */
#include "client/foundation/log/sealed_line.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/byte_text.h"

namespace kq {
namespace {

constexpr std::size_t kNonceBytes = kGcmNonceBytes;
constexpr std::size_t kTagBytes = kGcmTagBytes;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

struct CipherFree {
  void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};

// Fetched once: an implicit fetch on every init costs more than sealing a short line.
const EVP_CIPHER* aes256Gcm() {
  static const std::unique_ptr<EVP_CIPHER, CipherFree> cipher(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  return cipher.get();
}

// Contexts are not shareable between threads; one per thread and direction, set up with the
// cipher once, so each line only sets its key and nonce.
EVP_CIPHER_CTX* threadContext(bool encrypt) {
  // Yields an empty context when any step fails; sealGcm and openGcm test for that before using
  // it.
  auto make = [encrypt] {
    Ctx ctx(EVP_CIPHER_CTX_new());
    const EVP_CIPHER* cipher = aes256Gcm();
    if (!ctx || !cipher) return Ctx();
    // Binds the cipher alone. The later init calls pass a null cipher to keep it and supply the
    // key and nonce, so the nonce length has to be set here, ahead of them.
    int ok = encrypt ? EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr)
                     : EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr);
    if (ok != 1 || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1) return Ctx();
    return ctx;
  };
  thread_local Ctx enc = make(), dec = Ctx();
  // Made when this thread first opens a box, so a thread that only seals sets up one context.
  if (!encrypt && !dec) dec = make();
  return encrypt ? enc.get() : dec.get();
}

// Nonces are drawn from the generator in blocks: one generator call per line costs several times
// more than sealing the line. A fork invalidates every block, so a child never repeats a nonce of
// its parent.
std::atomic<std::uint64_t> forkGeneration{0};

void nextNonce(std::uint8_t* out) {
  static const bool registered = [] {
    // Runs in the child after a fork. Its copied pools still carry the old generation, so the next
    // nonce there forces a refill.
    pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)registered;
  struct Pool {
    std::array<std::uint8_t, kNonceBytes * 341> bytes{};
    // Starts as fully used, so the first call on a thread fills the pool.
    std::size_t used = sizeof(bytes);
    std::uint64_t generation = 0;
  };
  thread_local Pool pool;
  const auto generation = forkGeneration.load(std::memory_order_relaxed);
  // The pool holds 341 nonces, 4092 bytes. With 4080 used, 4080 + 12 still fits and the last nonce
  // is handed out; with 4092 used, the pool is refilled.
  if (pool.used + kNonceBytes > pool.bytes.size() || pool.generation != generation) {
    if (RAND_bytes(pool.bytes.data(), static_cast<int>(pool.bytes.size())) != 1)
      throw StateError("secure random generator failed");
    // Updated only after the generator succeeded: after a failure the next call tries to fill
    // again instead of handing out old bytes.
    pool.used = 0;
    pool.generation = generation;
  }
  std::memcpy(out, pool.bytes.data() + pool.used, kNonceBytes);
  pool.used += kNonceBytes;
}

}  // namespace

std::vector<std::uint8_t> secureRandomBytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) throw StateError("secure random generator failed");
  return out;
}

GcmBox sealGcm(std::string_view text, std::span<const std::uint8_t> key) {
  if (key.size() != kSealKeyBytes) throw ArgumentError("sealing key must be 32 bytes");
  GcmBox out;
  nextNonce(out.nonce.data());
  // GCM ciphertext is as long as its text, so a 5-byte text needs 21 bytes: ciphertext at 0 to 4,
  // tag at 5 to 20.
  out.sealed.resize(text.size() + kTagBytes);
  EVP_CIPHER_CTX* ctx = threadContext(true);
  int len = 0, fin = 0;
  // The order is fixed: key and nonce, then the text, then the final step, and only after that can
  // the tag be read. The chain stops at the first failure.
  bool ok = ctx && EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), out.nonce.data()) == 1 &&
            EVP_EncryptUpdate(ctx, out.sealed.data(), &len, reinterpret_cast<const unsigned char*>(text.data()),
                              static_cast<int>(text.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, out.sealed.data() + len, &fin) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, out.sealed.data() + text.size()) == 1;
  if (!ok) throw StateError("AES-GCM sealing failed");
  return out;
}

std::optional<std::string> openGcm(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> sealed,
                                   std::span<const std::uint8_t> key) noexcept {
  try {
    // The size check also protects the subtraction below, which would wrap around for a box
    // shorter than its tag.
    if (key.size() != kSealKeyBytes || nonce.size() != kNonceBytes || sealed.size() < kTagBytes) return std::nullopt;
    const std::size_t plainSize = sealed.size() - kTagBytes;
    std::string plain(plainSize, '\0');
    EVP_CIPHER_CTX* ctx = threadContext(false);
    int len = 0, fin = 0;
    // The tag is set from a copy: OpenSSL takes it as writable.
    std::array<std::uint8_t, kTagBytes> tag;
    std::memcpy(tag.data(), sealed.data() + plainSize, kTagBytes);
    // The final step compares the tag, so the tag must be set before it. Until then plain holds
    // unverified bytes, which is why it is dropped unless the whole chain succeeds.
    bool ok = ctx && EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()) == 1 &&
              EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, sealed.data(),
                                static_cast<int>(plainSize)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1 &&
              EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) == 1;
    if (!ok) return std::nullopt;
    return plain;
  } catch (...) {
    return std::nullopt;
  }
}

std::string sealLogLine(std::string_view text, std::span<const std::uint8_t> key) {
  const GcmBox box = sealGcm(text, key);
  // The url-safe base64 alphabet has no dot, so the two dots separate the three parts without
  // ambiguity.
  std::string line(kSealedLineMarker);
  line += '.';
  line += base64UrlEncode(box.nonce);
  line += '.';
  line += base64UrlEncode(box.sealed);
  return line;
}

std::optional<std::string> openSealedLogLine(std::string_view line, std::span<const std::uint8_t> key) noexcept {
  try {
    const auto first = line.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    const auto second = line.find('.', first + 1);
    // Exactly two dots are accepted; a further one rejects the line.
    if (second == std::string_view::npos || line.find('.', second + 1) != std::string_view::npos) return std::nullopt;
    if (line.substr(0, first) != kSealedLineMarker) return std::nullopt;
    // In a well-formed line the dots are at 6 and 23, so this takes 23 - 6 - 1 = 16 characters,
    // which decode to the 12 nonce bytes. Other lengths are left for openGcm to refuse.
    auto nonce = base64UrlDecode(line.substr(first + 1, second - first - 1));
    auto box = base64UrlDecode(line.substr(second + 1));
    if (!nonce || !box) return std::nullopt;
    return openGcm(*nonce, *box, key);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace kq
