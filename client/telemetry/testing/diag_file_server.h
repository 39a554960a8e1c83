#pragma once
// The panel's side of the diagnostic exchange for crash tests, kept in a file so that it outlives
// a killed child: it asks for every missing chunk in order (1000 bytes each), checks each chunk's
// digest, and counts how often each pack completed.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "client/foundation/platform/atomic_file.h"
#include "client/foundation/text/byte_text.h"
#include "client/foundation/text/sha256_text.h"

namespace kq::test {

class DiagFileServer {
 public:
  static constexpr std::size_t kChunkBytes = 1000;

  explicit DiagFileServer(std::filesystem::path file) : file_(std::move(file)) {}

  nlohmann::ordered_json state() const {
    const auto text = readFileBytes(file_);
    return text ? nlohmann::ordered_json::parse(*text) : nlohmann::ordered_json::object();
  }
  int completions(const std::string& packId) const { return state().value(packId, nlohmann::ordered_json::object()).value("completions", 0); }

  nlohmann::ordered_json answer(const nlohmann::ordered_json& params) {
    auto all = state();
    const std::string id = params.at("pack_id").get<std::string>();
    auto& pack = all[id];
    if (!pack.contains("received")) pack = {{"bytes", 0}, {"received", nlohmann::ordered_json::array()}, {"completions", 0}};
    if (params.at("step") == "offer") {
      if (pack["completions"].get<int>() > 0) return {{"decision", "have"}};
      pack["bytes"] = params.at("pack_bytes");
    } else {
      const auto data = base64Decode(params.at("data").get<std::string>());
      if (!data || sha256Hex(std::string(data->begin(), data->end())) != params.at("chunk_sha256"))
        return {{"decision", "resend"}, {"next_seq", params.at("seq")}};
      pack["received"].push_back(params.at("seq"));
    }
    const std::size_t count = (pack["bytes"].get<std::size_t>() + kChunkBytes - 1) / kChunkBytes;
    for (std::size_t seq = 0; seq < count; ++seq) {
      bool held = false;
      for (const auto& got : pack["received"]) held = held || got == seq;
      if (!held) {
        writeFileAtomic(file_, all.dump());
        return {{"decision", "upload"}, {"next_seq", seq}, {"chunk_bytes", kChunkBytes}};
      }
    }
    pack["completions"] = pack["completions"].get<int>() + 1;
    writeFileAtomic(file_, all.dump());
    return {{"decision", "upload"}, {"complete", true}};
  }

 private:
  std::filesystem::path file_;
};

}  // namespace kq::test
