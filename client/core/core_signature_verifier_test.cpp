// The signature gate over copies of the stand-in core signed at test time with throwaway
// certificates: each case's verdict, and whether the binding then loads the library.
#include "client/core/core_signature_verifier.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>

#include "client/core/core_load_failure.h"
#include "client/core/zuvavoroz.h"
#include "client/foundation/async/worker.h"
#include "client/foundation/text/strings.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/test_certs.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The signatures are made over this file, and each Install links to it or copies it.
const fs::path kStandIn = fs::path(KQ_BUILD_BIN_DIR) / "data" / kCoreLibraryFileName;

// Gives "ok" when there is no failure, so one string comparison covers passing and failing cases
// alike; a failure reads as stage and detail, such as "core_signature_rejected:not_signed".
std::string reasonOf(const DraviSignatureVerdict& verdict) {
  return verdict.failure ? loadFailureReasonText(*verdict.failure) : std::string("ok");
}

// The temporary stream is closed at the end of the statement, so the bytes are in the file when
// the function returns.
void writeFile(const fs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// Hashes the certificate's DER directly instead of asking X509_digest as the verifier does, so the
// expected thumbprint is reached by a second route.
std::string thumbprintOf(const test::TestCertificate& certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(certificate.certDer.data(), certificate.certDer.size(), digest, &size, EVP_sha1(), nullptr);
  return upperHex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// A detached CMS signature (DER) over the file's bytes, by each of `signers`.
struct SignOptions {
  // When false the signer's entry stays but its certificate is left out, and the check ends in
  // signer_missing.
  bool withCertificates = true;
  bool countersigned = false;  // an unsigned countersignature attribute on the first signer
};

// Starts an unfinished CMS object, adds the signers one after another, then digests and signs the
// file in one go. Failures are recorded as test failures and do not stop the function.
std::string signFile(const fs::path& file, const std::vector<const test::TestCertificate*>& signers,
                     SignOptions options = {}) {
  // Wraps a pointer with its free function, whatever its type; the function's address is the
  // deleter, so it must fit the pointer.
  const auto free = [](auto* p, auto fn) { return std::unique_ptr<std::remove_pointer_t<decltype(p)>, decltype(fn)>(p, fn); };
  auto content = free(BIO_new_file(file.c_str(), "rb"), &BIO_free);
  // CMS_PARTIAL leaves the object open for the signers added below; without it the object would be
  // finished here with none.
  auto cms = free(CMS_sign(nullptr, nullptr, nullptr, nullptr, CMS_BINARY | CMS_DETACHED | CMS_PARTIAL), &CMS_ContentInfo_free);
  std::vector<CMS_SignerInfo*> infos;
  for (const test::TestCertificate* signer : signers) {
    auto certBio = free(BIO_new_mem_buf(signer->certPem.data(), static_cast<int>(signer->certPem.size())), &BIO_free);
    auto keyBio = free(BIO_new_mem_buf(signer->keyPem.data(), static_cast<int>(signer->keyPem.size())), &BIO_free);
    auto cert = free(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr), &X509_free);
    auto key = free(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    // The CMS object takes its own references to certificate and key, so the local ones may go at
    // the end of the turn. The returned entry belongs to the CMS object and is valid only while
    // that lives.
    infos.push_back(CMS_add1_signer(cms.get(), cert.get(), key.get(), EVP_sha256(),
                                    options.withCertificates ? 0 : CMS_NOCERTS));
    EXPECT_NE(infos.back(), nullptr);
  }
  // Must follow the last added signer, as this is where the file is digested and each signer
  // signs. CMS_BINARY matches the flag used by the check, so both digest the same bytes.
  EXPECT_EQ(CMS_final(cms.get(), content.get(), nullptr, CMS_BINARY | CMS_DETACHED), 1);
  // Unsigned attributes lie outside what the signer signed, so one can be added after signing. The
  // signature still verifies, and the check gets as far as counting it and answers
  // multiple_signatures instead of hash_mismatch.
  if (options.countersigned) {
    const std::string& der = signers.front()->certDer;  // any DER sequence stands for the countersignature
    EXPECT_EQ(CMS_unsigned_add1_attr_by_NID(infos.front(), NID_pkcs9_countersignature, V_ASN1_SEQUENCE, der.data(),
                                            static_cast<int>(der.size())),
              1);
  }
  // Starting from null makes OpenSSL allocate the buffer, which is given back with OPENSSL_free. A
  // negative size, meaning failure, becomes an empty string.
  unsigned char* out = nullptr;
  const int size = i2d_CMS_ContentInfo(cms.get(), &out);
  std::string bytes(reinterpret_cast<const char*>(out), static_cast<size_t>(std::max(size, 0)));
  OPENSSL_free(out);
  return bytes;
}

// An executable folder holding the stand-in core in the first candidate folder: the build's own
// file, so that every loading case opens the one module the process already knows (the core's
// generated code may be registered once per process), or a changed copy, which is never opened.
class Install {
 public:
  explicit Install(bool changed = false) {
    fs::create_directories(library().parent_path());
    if (!changed) {
      // The dynamic loader recognises a file it has already loaded by device and inode. A hard
      // link shares both with the build's file, and a symlink leads to it, so either gives the
      // same module.
      std::error_code linkError;
      fs::create_hard_link(kStandIn, library(), linkError);
      if (linkError) fs::create_symlink(kStandIn, library());  // another file system
      return;
    }
    // A real copy is needed here: writing through a link would change the build's own file and
    // spoil the other cases.
    fs::copy_file(kStandIn, library());
    std::fstream file(library(), std::ios::binary | std::ios::in | std::ios::out);
    // One byte in the middle is inverted and the size stays the same. XOR with 0xFF always yields
    // a different value, for instance 0x41 becomes 0xBE. Reading moves the position on by one, so
    // it is set back before writing.
    const auto middle = static_cast<std::streamoff>(fs::file_size(library()) / 2);
    file.seekg(middle);
    const char byte = static_cast<char>(file.get());
    file.seekp(middle);
    file.put(static_cast<char>(byte ^ 0xFF));
  }
  fs::path dir() const { return dir_.path(); }
  // Relative to the executable folder this is the path the log lines are expected to show.
  fs::path library() const { return dir_.path() / "data/dravi-rt" / kCoreLibraryFileName; }
  fs::path signature() const { return fs::path(library().string() + ".sig"); }

 private:
  test::TempDir dir_;
};

class CoreSignatureGateTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Advisory checks hand their lines back on their own time; none may outlive the test.
    EXPECT_TRUE(test::waitUntil([] {
      // Events are drained on each poll, so lines handed back by a worker are delivered while the
      // wait goes on.
      test::drainEvents();
      return workersInFlight() == 0;
    }));
  }

  // Must stay above the certificates, whose initialisers call it; members are initialised in the
  // order they are declared.
  test::TestCa ca_;
  test::TestCertificate pinned_ = ca_.issue();
  test::TestCertificate other_ = ca_.issue();
  // Valid from 48 to 24 hours ago, so it ran out a day before the test.
  test::TestCertificate expired_ = ca_.issue({.notBefore = -std::chrono::hours(48), .notAfter = -std::chrono::hours(24)});
};

// Each row goes through the core twice: verifyLibrarySignature() alone, for the verdict and its
// single log line, and then initialize(), for what the load makes of the verdict. With a pin the
// load follows the verdict; without one it goes ahead in each row.
TEST_F(CoreSignatureGateTest, EachSignatureCaseGivesItsVerdictAndDecidesTheLoad) {
  const std::string pin = thumbprintOf(pinned_);
  // Made once over the unchanged file and shared by several rows; in the changed-byte row this
  // same signature no longer fits the library.
  const std::string signedByPinned = signFile(kStandIn, {&pinned_});
  const std::vector<std::string> caRoots = {ca_.certificate().certPem};
  struct Row {
    std::string name;
    // Called inside the loop, so a signature is only made when its row runs.
    std::function<std::optional<std::string>()> signature;  // none: no .sig
    std::string pin;
    std::vector<std::string> roots;  // empty: the system's
    std::string reason;
    bool loads;
    std::optional<std::string> signer;  // the thumbprint the gate line names
    bool changed = false;
  };
  // A signer is expected only where check() gets as far as the thumbprint, which it fills in after
  // the digest, the count of signers and the certificate lookup. So "other signer" still names its
  // thumbprint while "two signers" names none. The throwaway authority is not among the system's
  // roots, so the row with no pin and no roots ends in ca_untrusted, and the same signature passes
  // once caRoots is given.
  const std::vector<Row> rows = {
      {"unsigned", [] { return std::nullopt; }, pin, {}, "core_signature_rejected:not_signed", false, std::nullopt},
      {"pinned signer", [&] { return signedByPinned; }, pin, {}, "ok", true, pin},
      {"pin written in lower case with blanks", [&] { return signedByPinned; }, "  " + toLowerAscii(pin) + "\n", {}, "ok",
       true, pin},
      {"other signer", [&] { return signFile(kStandIn, {&other_}); }, pin, {}, "core_signature_rejected:thumbprint_mismatch",
       false, thumbprintOf(other_)},
      {"two signers", [&] { return signFile(kStandIn, {&pinned_, &other_}); }, pin, {},
       "core_signature_rejected:multiple_signatures", false, std::nullopt},
      {"countersigned", [&] { return signFile(kStandIn, {&pinned_}, {.countersigned = true}); }, pin, {},
       "core_signature_rejected:multiple_signatures", false, std::nullopt},
      {"no signer certificate", [&] { return signFile(kStandIn, {&pinned_}, {.withCertificates = false}); }, pin, {},
       "core_signature_rejected:signer_missing", false, std::nullopt},
      {"a changed byte", [&] { return signedByPinned; }, pin, {}, "core_signature_rejected:hash_mismatch", false,
       std::nullopt, true},
      {"junk signature", [] { return std::string("not a CMS signature at all"); }, pin, {},
       "core_signature_rejected:unsupported_format", false, std::nullopt},
      {"expired, pinned", [&] { return signFile(kStandIn, {&expired_}); }, thumbprintOf(expired_), {}, "ok", true,
       thumbprintOf(expired_)},
      // Without a pin the check is advisory: whatever it says, the library is loaded.
      {"expired, no pin", [&] { return signFile(kStandIn, {&expired_}); }, "", caRoots,
       "core_signature_rejected:ca_untrusted", true, thumbprintOf(expired_)},
      {"trusted chain, no pin", [&] { return signedByPinned; }, "", caRoots, "ok", true, pin},
      {"unknown root, no pin", [&] { return signedByPinned; }, "", {}, "core_signature_rejected:ca_untrusted", true, pin},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Install install(row.changed);
    if (std::optional<std::string> signature = row.signature()) writeFile(install.signature(), *signature);
    std::vector<std::string> lines;
    ZuvavOrozSetup setup;
    setup.executableDir = install.dir();
    // Writes into lines by reference, so no log line may arrive after lines is gone; the wait at
    // the end of the block sees to that.
    setup.log = [&](std::string_view line) { lines.emplace_back(line); };
    setup.signatureGate = std::make_shared<CoreSignatureVerifier>(CoreSignatureVerifierOptions{row.roots});
    setup.pinnedSignerThumbprint = row.pin;
    // Decided on the normalised pin, so blanks and lower case around a real pin still count as
    // enforcing.
    const bool enforcing = !normalizedSignerPin(row.pin).empty();
    auto logged = [&](const std::string& prefix) {
      return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    };
    {
      ZuvavOroz core(setup);
      DraviSignatureVerdict verdict = test::waitFor(core.verifyLibrarySignature(install.library()));
      EXPECT_EQ(reasonOf(verdict), row.reason);
      EXPECT_EQ(verdict.verified, row.reason == "ok");
      // The prefix stops after the signer, as the rest of the line differs between the two modes.
      // The code is "none" in every row because the Linux check never sets trustCode.
      const std::string gateLine = std::string("[ZuvavOroz] DLL signature ") + (enforcing ? "pin" : "check (CA-trust mode)") +
                                   " " + (verdict.verified ? "OK" : "FAILED") + " (wvt=none signer=" +
                                   row.signer.value_or("none");
      // An assertion rather than an expectation, since lines.back() needs at least one line.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines.back().rfind(gateLine, 0), 0u) << lines.back();
      EXPECT_NE(lines.back().find(" reason=" + row.reason + " path=data/dravi-rt/libzuvavoroz.so)"), std::string::npos)
          << lines.back();
      if (enforcing) {
        // The pin is logged in its normalised form, so the row with the lower-case pin must show
        // it in upper case without blanks.
        EXPECT_NE(lines.back().find(" expected=" + normalizedSignerPin(row.pin) + " "), std::string::npos);
      }

      // From here only what initialize() logs is searched.
      lines.clear();
      EXPECT_EQ(test::waitFor(core.initialize()), row.loads);
      EXPECT_EQ(core.loaded(), row.loads);
      // A refused load must leave three traces: the refusal line, the same reason as the verdict
      // before, and no line about loading, which shows that the library was not opened.
      if (enforcing && !row.loads) {
        EXPECT_TRUE(logged("[ZuvavOroz] refusing to load unsigned or unverifiable DLL (path=data/dravi-rt/libzuvavoroz.so)"));
        EXPECT_EQ(loadFailureReasonText(*core.loadFailure()), row.reason);
        EXPECT_FALSE(logged("[ZuvavOroz] Loading library: "));
      }
      // The advisory check may finish after the load does, so its warning is waited for; once it
      // is there, the full text with reason and path is compared.
      if (!enforcing && row.reason != "ok") {
        EXPECT_TRUE(test::waitUntil([&] { return logged("[ZuvavOroz] WARNING: DLL signature verification failed"); }));
        EXPECT_TRUE(logged("[ZuvavOroz] WARNING: DLL signature verification failed or unsigned (advisory; no thumbprint "
                           "pinned; reason=" + row.reason + "): data/dravi-rt/libzuvavoroz.so"));
      }
      EXPECT_TRUE(test::waitUntil([] {
        test::drainEvents();
        return workersInFlight() == 0;
      }));
    }
  }
}

// The number at the end of the reason is the errno: 2 is ENOENT and 21 is EISDIR on Linux.
TEST_F(CoreSignatureGateTest, FilesThatCannotBeReadAreUnverifiableWithTheirErrorNumber) {
  CoreSignatureVerifier verifier;
  const std::string pin = thumbprintOf(pinned_);
  test::TempDir dir;
  // Neither the library nor its signature exists here. The library is opened first, so the answer
  // is an open error and not not_signed.
  EXPECT_EQ(reasonOf(verifier.check(dir.file("libzuvavoroz.so"), pin).verdict),
            "core_signature_unverifiable:wintrust_win32_2");
  Install install;
  fs::create_directory(install.signature());  // a .sig that is a folder
  DraviSignatureCheckResult folder = verifier.check(install.library(), pin);
  EXPECT_EQ(reasonOf(folder.verdict), "core_signature_unverifiable:wintrust_win32_21");
  // The signature could not be read, so nothing was parsed and the count stays unset, which
  // differs from a count of 0.
  EXPECT_FALSE(folder.signerCount);
  EXPECT_EQ(folder.wvtCodeText(), "none");
}

// A gate that throws must not end the program or count as a pass: the exception comes back as an
// unverifiable result, and the pin alone decides whether the load may go on.
TEST_F(CoreSignatureGateTest, ABrokenCheckIsUnverifiableAndTheLoadGoesOnOnlyWithoutAPin) {
  struct BrokenGate : CoreSignatureGate {
    DraviSignatureCheckResult check(const fs::path&, const std::string&) override { throw std::runtime_error("broken"); }
  };
  // The gate fails the same way in both turns, so a difference in the load can only come from the
  // pin.
  for (bool pinned : {true, false}) {
    SCOPED_TRACE(pinned);
    Install install;
    std::vector<std::string> lines;
    ZuvavOrozSetup setup;
    setup.executableDir = install.dir();
    setup.log = [&](std::string_view line) { lines.emplace_back(line); };
    setup.signatureGate = std::make_shared<BrokenGate>();
    setup.pinnedSignerThumbprint = pinned ? thumbprintOf(pinned_) : "";
    ZuvavOroz core(setup);
    EXPECT_EQ(reasonOf(test::waitFor(core.runSignatureCheck(install.library())).verdict),
              "core_signature_unverifiable:wintrust_check_failed");
    // Refused with a pin, loaded without one.
    EXPECT_EQ(test::waitFor(core.initialize()), !pinned);
    if (pinned) {
      EXPECT_EQ(loadFailureReasonText(*core.loadFailure()), "core_signature_unverifiable:wintrust_check_failed");
    }
    EXPECT_TRUE(test::waitUntil([] {
      test::drainEvents();
      return workersInFlight() == 0;
    }));
  }
}

TEST(CoreSignatureModules, OnlyALibcryptoFromTheSystemFoldersIsTrusted) {
  const std::vector<fs::path> system = systemLibraryDirectories();
  const std::vector<fs::path> loaded = loadedModulePaths();
  // The cases below count on the process's own libcrypto being accepted; if it were not, their
  // refusals would prove nothing.
  ASSERT_TRUE(systemModulesTrusted(loaded, system)) << "this process's libcrypto is the system's";
  auto crypto = std::find_if(loaded.begin(), loaded.end(),
                             [](const fs::path& p) { return p.filename().string().rfind("libcrypto.so", 0) == 0; });
  ASSERT_NE(crypto, loaded.end());

  test::TempDir dir;
  // Same name and same bytes as the system's file, so only the folder can make the difference.
  const fs::path planted = dir.file(crypto->filename().string());
  fs::copy_file(*crypto, planted);
  // The name must begin with "libcrypto.so", or the link would be passed over and the last case
  // would fail for want of any libcrypto.
  const fs::path linked = dir.file("libcrypto.so.link");
  fs::create_symlink(fs::canonical(*crypto), linked);
  EXPECT_FALSE(systemModulesTrusted({planted}, system));
  // One libcrypto in the right folder does not make up for another outside it.
  EXPECT_FALSE(systemModulesTrusted({*crypto, planted}, system));
  EXPECT_FALSE(systemModulesTrusted({"/usr/lib/libz.so.1"}, system)) << "no libcrypto loaded at all";
  // The reverse case: the system's own file is refused when its folder is not in the list.
  EXPECT_FALSE(systemModulesTrusted({*crypto}, {dir.path()}));
  // A link is judged by the file it leads to.
  EXPECT_TRUE(systemModulesTrusted({linked}, system));
}

}  // namespace
}  // namespace kq
