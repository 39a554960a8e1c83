/*
 * Decides whether the core library's bytes carry one acceptable detached signature. check() first
 * looks at where libcrypto was loaded from, then opens the library, reads the whole signature file
 * beside it and streams the library through the CMS verification. Only after that is the signer
 * judged, by the pin if there is one and otherwise by its chain. The first failing step ends the
 * check, so the order of the steps decides which reason is reported. Open and read errors come
 * back as unverifiable, except that a missing signature file counts as unsigned and is rejected.
 */
#include "client/core/core_signature_verifier.h"

#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "client/foundation/platform/system_root_store.h"

namespace kq {
namespace {

namespace fs = std::filesystem;

// A detached signature is a few kilobytes; anything far larger is not one.
constexpr size_t kSignatureFileLimit = 1 << 20;
// The signer certificate's DER, bounded as the Windows check bounds it.
constexpr int kCertificateLimit = 1 << 20;
// Authenticode's nested (secondary) signature attribute.
constexpr const char* kNestedSignatureOid = "1.3.6.1.4.1.311.2.4.1";

// The free function is a template argument, so the deleter is an empty type with nothing to store;
// a result such as the int of BIO_free is dropped.
template <auto Free>
struct Freer {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using BioPtr = std::unique_ptr<BIO, Freer<BIO_free>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Freer<CMS_ContentInfo_free>>;
using ObjectPtr = std::unique_ptr<ASN1_OBJECT, Freer<ASN1_OBJECT_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Freer<X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Freer<X509_STORE_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, Freer<X509_free>>;
// For CMS_get1_certs, which takes a reference on each certificate: the references must go together
// with the stack.
struct CertStackFree {
  void operator()(STACK_OF(X509) * stack) const { sk_X509_pop_free(stack, X509_free); }
};
using CertStackPtr = std::unique_ptr<STACK_OF(X509), CertStackFree>;
// A stack whose certificates belong to someone else.
struct BorrowedStackFree {
  // Frees the stack alone; releasing the certificates too would free what the CMS object still
  // owns.
  void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }
};
using BorrowedCertStackPtr = std::unique_ptr<STACK_OF(X509), BorrowedStackFree>;
struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileClose>;
// Closes its descriptor unconditionally, so it is built only after open() has succeeded, and a
// copy would close the same descriptor twice.
struct FdGuard {
  int fd;
  ~FdGuard() { ::close(fd); }
};

// OpenSSL's error queue is per thread; a check leaves it as it found it: empty.
struct ErrorQueueScope {
  ErrorQueueScope() { ERR_clear_error(); }
  ~ErrorQueueScope() { ERR_clear_error(); }
};

// A check's thread keeps none of the crypto library's per-thread state once the check is over:
// the thread may outlive the check (or the process may end beside it) without giving it back.
struct ThreadStateScope {
  ~ThreadStateScope() { OPENSSL_thread_stop(); }
};

DraviSignatureCheckResult rejected(const std::string& detail) {
  return DraviSignatureCheckResult::of(DraviSignatureVerdict::rejected(detail));
}

DraviSignatureCheckResult unverifiable(const std::string& detail) {
  return DraviSignatureCheckResult::of(DraviSignatureVerdict::unverifiable(detail));
}

// An open or read error, by its errno, as the Windows check words a Win32 error.
DraviSignatureCheckResult signatureOsError(int error) { return unverifiable("wintrust_win32_" + std::to_string(error != 0 ? error : EIO)); }

// Reads on after a match, so the queue is empty afterwards and a second question about the same
// failure would find nothing.
bool errorQueueHolds(int library, int reason) {
  bool found = false;
  for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
    found = found || (ERR_GET_LIB(e) == library && ERR_GET_REASON(e) == reason);
  }
  return found;
}

// The signature file's bytes; an errno when it cannot be read, ENOENT when there is none.
int readSignatureFile(const fs::path& file, std::string& bytes) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  FdGuard guard{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return errno;
  // Opening a folder read-only succeeds, so it is caught here and reported as EISDIR.
  if (S_ISDIR(info.st_mode)) return EISDIR;
  char buffer[16384];
  // Stops once the limit is passed, not when it is reached: 64 full reads of 16384 give exactly
  // 1048576 bytes and the loop reads again. One more full read gives 1064960, which ends the loop
  // and lets the caller see that the file is too large without reading the rest.
  while (bytes.size() <= kSignatureFileLimit) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal cut the read short before any byte came; the same read is tried again.
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return 0;
}

// Countersignatures and nested signatures carried by the signers, counted by their values.
uint32_t secondarySignatures(STACK_OF(CMS_SignerInfo) * signers, const ASN1_OBJECT* nested) {
  uint32_t count = 0;
  for (int i = 0; i < sk_CMS_SignerInfo_num(signers); ++i) {
    CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(signers, i);
    for (int a = 0; a < CMS_unsigned_get_attr_count(signer); ++a) {
      X509_ATTRIBUTE* attribute = CMS_unsigned_get_attr(signer, a);
      const ASN1_OBJECT* type = X509_ATTRIBUTE_get0_object(attribute);
      // Without the nested-signature object only countersignatures are counted.
      if (OBJ_obj2nid(type) == NID_pkcs9_countersignature || (nested && OBJ_cmp(type, nested) == 0)) {
        // One attribute may hold several signatures: three values add 3. An attribute with an
        // empty value set still adds 1, so its mere presence is enough to fail the check for zero
        // in check().
        count += static_cast<uint32_t>(std::max(1, X509_ATTRIBUTE_count(attribute)));
      }
    }
  }
  return count;
}

// SHA-1 gives 20 bytes, hence 40 digits in the upper case that a normalised pin has too.
std::optional<std::string> sha1Thumbprint(X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (X509_digest(certificate, EVP_sha1(), digest, &size) != 1) return std::nullopt;
  return upperHex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// True only when a chain from the signer to a root in the store verifies, validity dates included.
// Each failure on the way, from a missing store to an unreadable root, gives false, which check()
// reports as ca_untrusted.
bool chainTrusted(X509* signer, CMS_ContentInfo* cms, const std::vector<std::string>& rootsPem) {
  StorePtr store(rootsPem.empty() ? systemRootStore() : X509_STORE_new());
  if (!store) return false;
  if (!rootsPem.empty()) {
    for (const std::string& pem : rootsPem) {
      BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
      X509Ptr root(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
      // One unreadable root fails the whole answer instead of being skipped. The store takes its
      // own reference, so the local one may go at the end of each turn.
      if (!root || X509_STORE_add_cert(store.get(), root.get()) != 1) return false;
    }
  }
  // These certificates only help to build the chain and are not trust anchors. The stack may be
  // null when the signature carries none. It is declared before the context, which points to it
  // and must be destroyed first.
  CertStackPtr carried(CMS_get1_certs(cms));
  StoreCtxPtr context(X509_STORE_CTX_new());
  if (!context || X509_STORE_CTX_init(context.get(), store.get(), signer, carried.get()) != 1) return false;
  return X509_verify_cert(context.get()) == 1;
}

}  // namespace

CoreSignatureVerifier::CoreSignatureVerifier(CoreSignatureVerifierOptions options) : options_(std::move(options)) {}

DraviSignatureCheckResult CoreSignatureVerifier::check(const fs::path& library, const std::string& pin) {
  // Declared first so that it is destroyed last: the frees and the final clearing of the error
  // queue below still use the crypto library's per-thread state.
  ThreadStateScope threadState;
  // No suitable libcrypto means no verdict, and neither file is opened.
  if (!systemModulesTrusted(loadedModulePaths(), systemLibraryDirectories())) {
    return unverifiable("wintrust_module_untrusted");
  }
  ErrorQueueScope errors;

  int libraryFd = ::open(library.c_str(), O_RDONLY | O_CLOEXEC);
  if (libraryFd < 0) return signatureOsError(errno);
  // From here the stream owns the descriptor and closes it; libraryFd stays usable for fstat() as
  // long as content lives. Only when fdopen() fails is the descriptor closed by hand, with errno
  // saved before close() can change it.
  FilePtr content(::fdopen(libraryFd, "rb"));
  if (!content) {
    int error = errno;
    ::close(libraryFd);
    return signatureOsError(error);
  }
  struct stat info {};
  if (::fstat(libraryFd, &info) != 0) return signatureOsError(errno);
  if (S_ISDIR(info.st_mode)) return signatureOsError(EISDIR);
  // The 64 KiB buffer must be set before the first read from the stream.
  std::setvbuf(content.get(), nullptr, _IOFBF, 1 << 16);

  std::string signature;
  if (int error = readSignatureFile(fs::path(library.string() + ".sig"), signature); error != 0) {
    // Only ENOENT means unsigned; a signature file that exists but can't be read must not pass for
    // a missing one.
    if (error == ENOENT) return rejected("not_signed");
    return signatureOsError(error);
  }
  if (signature.empty() || signature.size() > kSignatureFileLimit) return rejected("unsupported_format");
  const auto* der = reinterpret_cast<const unsigned char*>(signature.data());
  const unsigned char* cursor = der;
  CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(signature.size())));
  // The DER must fill the file to its last byte, so trailing data is refused, and it must be
  // signed data without embedded content, as the content to verify is the library itself.
  if (!cms || cursor != der + signature.size() || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed ||
      CMS_is_detached(cms.get()) != 1) {
    return rejected("unsupported_format");
  }

  DraviSignatureCheckResult result;
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
  const int signerCount = signers ? sk_CMS_SignerInfo_num(signers) : 0;
  // The 1 accepts only the dotted form, never a name.
  ObjectPtr nested(OBJ_txt2obj(kNestedSignatureOid, 1));
  // Both counts are set before the first verdict below, so later failures report them too.
  result.signerCount = static_cast<uint32_t>(std::max(signerCount, 0));
  result.secondarySignatureCount = signers ? secondarySignatures(signers, nested.get()) : 0;
  if (signerCount <= 0) {
    result.verdict = DraviSignatureVerdict::rejected("signer_missing");
    return result;
  }

  // The library's bytes are streamed through the digest; the signer is checked against the pin or
  // the chain below, not here.
  BioPtr contentBio(BIO_new_fp(content.get(), BIO_NOCLOSE));
  if (!contentBio) {
    result.verdict = DraviSignatureVerdict::unverifiable("wintrust_check_failed");
    return result;
  }
  // Leftovers from parsing would otherwise be taken by errorQueueHolds() for reasons of this
  // failure.
  ERR_clear_error();
  // CMS_BINARY keeps the bytes from being translated as text, which would alter the digest of a
  // binary file.
  const int verified =
      CMS_verify(cms.get(), nullptr, nullptr, contentBio.get(), nullptr, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY);
  const int readError = std::ferror(content.get()) ? (errno != 0 ? errno : EIO) : 0;
  if (verified != 1) {
    // A failed read also makes the verification fail, so the stream's error flag separates an
    // unreadable library from a changed one. The fresh result takes over the counts already found.
    if (readError != 0) {
      DraviSignatureCheckResult failed = signatureOsError(readError);
      failed.signerCount = result.signerCount;
      failed.secondarySignatureCount = result.secondarySignatureCount;
      return failed;
    }
    // The signer's certificate is looked up in the signature itself; when it isn't there the
    // signature names a signer nobody can check, which is not a mismatch of the bytes.
    const bool noSigner = errorQueueHolds(ERR_LIB_CMS, CMS_R_SIGNER_CERTIFICATE_NOT_FOUND);
    result.verdict = DraviSignatureVerdict::rejected(noSigner ? "signer_missing" : "hash_mismatch");
    return result;
  }

  // Comes after the verification, so two signers over changed bytes are reported as hash_mismatch,
  // not as multiple_signatures.
  if (signerCount != 1 || *result.secondarySignatureCount != 0) {
    result.verdict = DraviSignatureVerdict::rejected("multiple_signatures");
    return result;
  }
  // CMS_get0_signers gives the certificates only after a successful CMS_verify.
  BorrowedCertStackPtr signerCerts(CMS_get0_signers(cms.get()));
  X509* signer = signerCerts && sk_X509_num(signerCerts.get()) > 0 ? sk_X509_value(signerCerts.get(), 0) : nullptr;
  if (!signer) {
    result.verdict = DraviSignatureVerdict::rejected("signer_missing");
    return result;
  }
  // With no output buffer i2d_X509 only returns the length; a negative one is an encoding error.
  const int derSize = i2d_X509(signer, nullptr);
  std::optional<std::string> thumbprint = derSize > 0 && derSize <= kCertificateLimit ? sha1Thumbprint(signer) : std::nullopt;
  if (!thumbprint) {
    result.verdict = DraviSignatureVerdict::unverifiable("wintrust_provider_layout");
    return result;
  }
  result.signerThumbprint = thumbprint;
  // The pin is compared as it stands, so the caller passes it through normalizedSignerPin() first;
  // a lower-case pin would never match. With a pin the chain isn't looked at, which is why an
  // expired but pinned signer passes.
  if (!pin.empty()) {
    result.verdict = *thumbprint == pin ? DraviSignatureVerdict::ok() : DraviSignatureVerdict::rejected("thumbprint_mismatch");
    return result;
  }
  result.verdict = chainTrusted(signer, cms.get(), options_.trustedRootsPem) ? DraviSignatureVerdict::ok()
                                                                              : DraviSignatureVerdict::rejected("ca_untrusted");
  return result;
}

std::vector<fs::path> loadedModulePaths() {
  std::vector<fs::path> paths;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        // The main program is listed with an empty name and the kernel's vDSO without a slash, so
        // neither gets in. Returning 0 continues the walk.
        if (info->dlpi_name && info->dlpi_name[0] == '/') static_cast<std::vector<fs::path>*>(out)->emplace_back(info->dlpi_name);
        return 0;
      },
      &paths);
  return paths;
}

std::vector<fs::path> systemLibraryDirectories() {
  std::vector<fs::path> dirs;
  const std::string architecture = KQ_LIBRARY_ARCHITECTURE;
  if (!architecture.empty()) {
    dirs.push_back(fs::path("/usr/lib") / architecture);
    dirs.push_back(fs::path("/lib") / architecture);
  }
  for (const char* dir : {"/usr/lib64", "/lib64", "/usr/lib", "/lib"}) dirs.emplace_back(dir);
  return dirs;
}

bool systemModulesTrusted(const std::vector<fs::path>& modules, const std::vector<fs::path>& systemDirs) {
  std::vector<fs::path> expected;
  for (const fs::path& dir : systemDirs) {
    std::error_code error;
    // Folders that don't exist on this system are left out. Where /lib is a link to /usr/lib both
    // resolve to the same path, and the duplicate does no harm.
    fs::path real = fs::canonical(dir, error);
    if (!error) expected.push_back(real);
  }
  bool found = false;
  for (const fs::path& module : modules) {
    // A prefix match, so that versioned names such as libcrypto.so.3 count.
    if (module.filename().string().rfind("libcrypto.so", 0) != 0) continue;
    std::error_code error;
    fs::path dir = fs::canonical(module, error).parent_path();
    // The folder must be equal to an expected one, not merely below it; that is why the
    // architecture's folder is listed beside /usr/lib. One libcrypto elsewhere, or one whose path
    // can't be resolved, decides the answer.
    if (error || std::find(expected.begin(), expected.end(), dir) == expected.end()) return false;
    found = true;
  }
  return found;
}

}  // namespace kq
