#pragma once
// Reading an answer of the JSON DNS API that DNS-over-HTTPS resolvers serve at "/dns-query". The
// body comes from the network, so every field is checked and anything unexpected gives the empty
// answer rather than an error.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kq {

struct DohAnswer {
  std::vector<std::string> addresses;  // passed through normalizeApiAddresses
  std::chrono::seconds ttl{0};         // the smallest TTL of the records used, at most 300 s

  bool operator==(const DohAnswer&) const = default;
};

inline constexpr std::size_t kMaxDohBodyBytes = 32768;
inline constexpr std::chrono::seconds kMaxDohTtl{300};
inline constexpr int kDohTypeA = 1;
inline constexpr int kDohTypeAaaa = 28;

// The addresses of record type `type` (1 or 28) that the body gives for `host`, following CNAME
// records from the host; the empty answer when the body is not a clean, complete answer to exactly
// that question.
DohAnswer parseDohAnswer(std::string_view body, std::string_view host, int type);

}  // namespace kq
