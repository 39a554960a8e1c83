// The core library's signature gate against a plain SHA-256 of the same file: the stand-in core of
// this build with the signature the build made, checked against the build's pin. The gate reads
// the file once through the signature's digest, so it should cost about one hash of the file
// (target: at most 2 x SHA-256 + 20 ms).
//   signature_gate: CoreSignatureVerifier::check, as the binding's worker runs it
//   signature_gate_binding: ZuvavOroz::verifyLibrarySignature, worker thread and gate line included
//   file_sha256: fileSha256 of the same file
//   signature_gate_64mib / file_sha256_64mib: the same over a 64 MiB file signed here with the
//     build's signer, where the file's size dominates
#include <benchmark/benchmark.h>

#include <QtCore/QCoreApplication>
#include <qcoro/qcorotask.h>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/pem.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "client/core/core_load_failure.h"
#include "client/core/core_signature_verifier.h"
#include "client/core/file_digest.h"
#include "client/core/zuvavoroz.h"
#include "client/foundation/core_signer_pin.h"

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

const fs::path kLibrary = fs::path(KQ_BUILD_BIN_DIR) / "data" / kq::kCoreLibraryFileName;

// The best times start far above any real run, so the first std::min replaces them. They live
// outside the benchmark functions because the library may call a function several times, and main
// reads them once all runs are over.
double bestGateMs = 1e9;
double bestBindingMs = 1e9;
double bestShaMs = 1e9;
double bestLargeGateMs = 1e9;
double bestLargeShaMs = 1e9;

// A 64 MiB file with its detached signature by the build's own signer, removed afterwards.
struct LargeSignedFile {
  // The process id in the name keeps two runs at the same time from writing each other's file.
  LargeSignedFile() : path(fs::temp_directory_path() / ("kq-core-signature-bench-" + std::to_string(::getpid()))) {
    {
      // The inner scope closes the stream, which flushes it, before the signing below opens the
      // same path for reading.
      std::ofstream out(path, std::ios::binary);
      std::string block(1 << 20, '\0');
      // 131 is odd, so the low byte takes all 256 values before it repeats: 7, 138, 13 and so on.
      // The 1 MiB block is then written 64 times.
      for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
      for (int i = 0; i < 64; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    // BIO_new_file gives null when a file cannot be opened. Each later step tests what it needs,
    // so a missing certificate or key ends in ok == false rather than a crash.
    BIO* certBio = BIO_new_file(KQ_CORE_SIGNER_CERT, "r");
    BIO* keyBio = BIO_new_file(KQ_CORE_SIGNER_KEY, "r");
    X509* cert = certBio ? PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr) : nullptr;
    EVP_PKEY* key = keyBio ? PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr) : nullptr;
    BIO* content = BIO_new_file(path.c_str(), "rb");
    // CMS_DETACHED leaves the content out of the signature, so the .sig file stays small.
    // CMS_BINARY stops the line-end translation meant for text, so the digest covers the file's
    // exact bytes.
    CMS_ContentInfo* cms = cert && key ? CMS_sign(cert, key, nullptr, content, CMS_BINARY | CMS_DETACHED) : nullptr;
    BIO* sig = BIO_new_file((path.string() + ".sig").c_str(), "wb");
    ok = cms && sig && i2d_CMS_bio(sig, cms) == 1;
    // Freeing this BIO closes the .sig file, so it is complete on disk before a check reads it.
    // The OpenSSL free functions accept null, so the failed paths need no branch here.
    BIO_free(sig);
    CMS_ContentInfo_free(cms);
    BIO_free(content);
    EVP_PKEY_free(key);
    X509_free(cert);
    BIO_free(keyBio);
    BIO_free(certBio);
  }
  ~LargeSignedFile() {
    // The error_code overloads do not throw, which a destructor needs, and a .sig that was never
    // written is passed over.
    std::error_code ignored;
    fs::remove(path, ignored);
    fs::remove(path.string() + ".sig", ignored);
  }
  fs::path path;
  bool ok = false;
};

double msSince(Steady::time_point started) {
  return std::chrono::duration<double, std::milli>(Steady::now() - started).count();
}

void BM_signature_gate(benchmark::State& state) {
  kq::CoreSignatureVerifier verifier;
  // The pin is normalized once outside the loop, so the timing holds only the check itself.
  const std::string pin = kq::normalizedSignerPin(kq::build::pinnedSignerThumbprint());
  for (auto _ : state) {
    auto started = Steady::now();
    kq::DraviSignatureCheckResult result = verifier.check(kLibrary, pin);
    bestGateMs = std::min(bestGateMs, msSince(started));
    if (!result.verdict.verified) state.SkipWithError("the build's own signature did not verify");
  }
  state.counters["MiB"] = static_cast<double>(fs::file_size(kLibrary)) / (1024.0 * 1024.0);
}
BENCHMARK(BM_signature_gate)->Name("signature_gate")->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_signature_gate_binding(benchmark::State& state) {
  kq::ZuvavOrozSetup setup;
  setup.executableDir = kLibrary.parent_path();
  // The sink drops what it is given, so no output cost enters the timing.
  setup.log = [](std::string_view) {};
  setup.pinnedSignerThumbprint = std::string(kq::build::pinnedSignerThumbprint());
  kq::ZuvavOroz core(setup);
  for (auto _ : state) {
    auto started = Steady::now();
    // waitFor turns an event loop on this thread until the task ends, so it needs the application
    // object main creates first.
    kq::DraviSignatureVerdict verdict = QCoro::waitFor(core.verifyLibrarySignature(kLibrary));
    bestBindingMs = std::min(bestBindingMs, msSince(started));
    if (!verdict.verified) state.SkipWithError("the build's own signature did not verify");
  }
}
BENCHMARK(BM_signature_gate_binding)->Name("signature_gate_binding")->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_file_sha256(benchmark::State& state) {
  for (auto _ : state) {
    auto started = Steady::now();
    // DoNotOptimize keeps the compiler from dropping a hash whose result is not used.
    benchmark::DoNotOptimize(kq::fileSha256(kLibrary));
    bestShaMs = std::min(bestShaMs, msSince(started));
  }
}
BENCHMARK(BM_file_sha256)->Name("file_sha256")->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_signature_gate_64mib(benchmark::State& state) {
  // Writing and signing the file happen before the loop, outside the timing, and again each time
  // the library calls this function.
  LargeSignedFile file;
  if (!file.ok) {
    state.SkipWithError("cannot sign the file with the build's signer");
    return;
  }
  kq::CoreSignatureVerifier verifier;
  const std::string pin = kq::normalizedSignerPin(kq::build::pinnedSignerThumbprint());
  for (auto _ : state) {
    auto started = Steady::now();
    kq::DraviSignatureCheckResult result = verifier.check(file.path, pin);
    bestLargeGateMs = std::min(bestLargeGateMs, msSince(started));
    if (!result.verdict.verified) state.SkipWithError("the file's signature did not verify");
  }
  // The plain hash is timed by hand after the loop, so it stays out of the reported gate time. It
  // has to run here because the file is removed when this function returns.
  for (int i = 0; i < 3; ++i) {
    auto started = Steady::now();
    benchmark::DoNotOptimize(kq::fileSha256(file.path));
    bestLargeShaMs = std::min(bestLargeShaMs, msSince(started));
  }
}
BENCHMARK(BM_signature_gate_64mib)->Name("signature_gate_64mib")->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A best hash of 30 ms gives a target of 2 * 30 + 20 = 80 ms. The binding is held to the same
  // target, while the 64 MiB line below works out its own from the large file's hash.
  const double target = 2 * bestShaMs + 20;
  std::printf("signature_gate (%.1f MiB, best): %.2f ms; file_sha256: %.2f ms (target <= %.2f ms)\n",
              static_cast<double>(fs::file_size(kLibrary)) / (1024.0 * 1024.0), bestGateMs, bestShaMs, target);
  std::printf("signature_gate_binding (best): %.2f ms (target <= %.2f ms)\n", bestBindingMs, target);
  std::printf("signature_gate_64mib (best): %.2f ms; file_sha256_64mib: %.2f ms (target <= %.2f ms)\n", bestLargeGateMs,
              bestLargeShaMs, 2 * bestLargeShaMs + 20);
  return 0;
}
