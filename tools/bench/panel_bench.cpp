// Panel client: what opening a 4 MiB "user.sub" answer costs. "client" is the client's path from the
// answer's body text to the inner answer object: decode the envelope, check its fields, verify the
// signature, AES-256-GCM open, strict UTF-8 check, decode the inner JSON. "bare" is the least any
// client must do on the same bytes: decode the envelope, base64 with OpenSSL, AES-256-GCM open with
// OpenSSL, decode the inner JSON. Target: client at most 1.5 times bare. "peak_heap" is the largest
// live heap during one run. "core_validate" is the native core's check of the opened answer text,
// which runs on the UI thread: target at most 50 ms.
#include <QtCore/QCoreApplication>
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "client/core/zuvavoroz.h"
#include "client/panel/encrypted_http_client.h"
#include "tools/bench/heap_peak.h"

namespace {

using json = nlohmann::ordered_json;

const kq::Bytes& key() {
  static const kq::Bytes k(32, 0x42);
  return k;
}

// A "user.sub" inner answer just under 4 MiB (the core's limit for it): plan fields and a long
// subscription node list.
const std::string& answerText() {
  static const std::string text = [] {
    json nodes = json::array();
    std::size_t size = 0;
    for (int i = 0; size < 4 * 1024 * 1024 - 512; ++i) {
      json node{{"name", "HK " + std::to_string(i)}, {"server", "n" + std::to_string(i) + ".edge.example.net"},
                {"port", 443}, {"type", "vless"}, {"uuid", "5c2a1b7e-0000-4000-8000-" + std::to_string(100000000000 + i)},
                {"flow", "xtls-rprx-vision"}, {"sni", "www.example.com"}};
      size += node.dump().size() + 1;
      nodes.push_back(std::move(node));
    }
    const json inner{{"v", 2}, {"c", 0}, {"d", {{"raw", ""}, {"plan", "pro"}, {"expired_at", 1893456000}, {"nodes", nodes}}},
                     {"m", ""}};
    return inner.dump();
  }();
  return text;
}

const std::string& answerBody() {
  static const std::string body = kq::EncryptedHttpClient::encryptRequestBody(json::parse(answerText()), key()).dump();
  return body;
}

std::vector<unsigned char> base64(const std::string& text) {
  std::vector<unsigned char> out(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
  std::size_t len = std::size_t(n);
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --len;
  out.resize(len);
  return out;
}

json bareOpen(const std::string& body) {
  const json envelope = json::parse(body);
  const auto data = base64(envelope["encrypted_data"].get<std::string>());
  const auto iv = base64(envelope["iv"].get<std::string>());
  auto tag = base64(envelope["tag"].get<std::string>());
  std::string plain(data.size(), '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key().data(), iv.data());
  EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, data.data(), int(data.size()));
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
  const bool ok = EVP_DecryptFinal_ex(ctx, nullptr, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) std::abort();
  return json::parse(plain);
}

// The answer was sealed moments ago, well inside the freshness window.
json clientOpen(const std::string& body) {
  const json envelope = json::parse(body);
  return json::parse(kq::EncryptedHttpClient::decryptResponseEnvelope(envelope, key()));
}

template <json (*Open)(const std::string&)>
void run(benchmark::State& state) {
  const std::string& body = answerBody();
  const std::size_t before = kq::bench::startHeapPeak();
  for (auto _ : state) benchmark::DoNotOptimize(Open(body));
  state.counters["answer_mib"] = double(body.size()) / (1024 * 1024);
  state.counters["peak_heap_mib"] = double(kq::bench::heapPeakSince(before)) / (1024 * 1024);
  state.SetBytesProcessed(std::int64_t(state.iterations() * body.size()));
}

void BM_bare(benchmark::State& state) { run<bareOpen>(state); }
void BM_client(benchmark::State& state) { run<clientOpen>(state); }

// The stand-in core of this build.
kq::ZuvavOroz& core() {
  static kq::ZuvavOroz* loaded = [] {
    kq::ZuvavOrozSetup setup;
    setup.executableDir = KQ_BUILD_BIN_DIR;
    setup.log = [](std::string_view) {};
    auto* c = new kq::ZuvavOroz(setup);
    if (!QCoro::waitFor(c->initialize())) std::abort();
    return c;
  }();
  return *loaded;
}

void BM_core_validate(benchmark::State& state) {
  const std::string& text = answerText();
  for (auto _ : state) benchmark::DoNotOptimize(core().validateProviderV3Response("user.sub", false, 200, text));
  state.counters["answer_mib"] = double(text.size()) / (1024 * 1024);
}

BENCHMARK(BM_core_validate)->Name("panel_user_sub_core_validate")->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_bare)->Name("panel_user_sub_bare_open")->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_client)->Name("panel_user_sub_client_open")->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // The ratio of the two figures, with the target.
  const auto time = [](json (*open)(const std::string&)) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) benchmark::DoNotOptimize(open(answerBody()));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 10;
  };
  const double bare = time(bareOpen);
  const double client = time(clientOpen);
  std::printf("panel user.sub open: client %.1f ms, bare %.1f ms, ratio %.2f (target <= 1.50)\n", client * 1e3,
              bare * 1e3, client / bare);
  benchmark::Shutdown();
  return 0;
}
