/*
 * Computes a file's size and SHA-256 in one pass. fileSha256() feeds each block it reads to an
 * OpenSSL context from newContext(), which is freed on every way out, and finish() turns the
 * result into hexadecimal. Failures to open or read carry the error code found in errno.
 */
#include "client/core/file_digest.h"

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

#include "client/foundation/errors/platform_exceptions.h"

namespace kq {
namespace {

using Context = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

Context newContext() {
  Context context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) throw StateError("SHA-256 unavailable");
  return context;
}

std::string finish(EVP_MD_CTX* context) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context, digest.data(), &length) != 1) throw StateError("SHA-256 failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High four bits first: the byte 0xAF gives a, then f.
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  return hex;
}

OsError lastOsError() {
  int code = errno;
  return OsError{code, std::strerror(code)};
}

}  // namespace

FileDigest fileSha256(const std::filesystem::path& file) {
  // Cleared first, so that an earlier error is not reported for this file.
  errno = 0;
  std::ifstream in(file, std::ios::binary);
  if (!in) throw FileSystemException("Cannot open file", file.string(), lastOsError());
  Context context = newContext();
  FileDigest result;
  std::array<char, 64 * 1024> buffer{};
  // A short last block ends the loop, yet its bytes still count. An empty file yields size 0 and
  // the digest of no bytes.
  while (in) {
    in.read(buffer.data(), buffer.size());
    std::streamsize got = in.gcount();
    if (got > 0) {
      EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got));
      result.size += static_cast<std::uintmax_t>(got);
    }
  }
  if (in.bad()) throw FileSystemException("Cannot read file", file.string(), lastOsError());
  result.sha256 = finish(context.get());
  return result;
}

}  // namespace kq
