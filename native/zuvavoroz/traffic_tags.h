#pragma once
// The tags the local daemon reports traffic under: every outbound of the running document under
// its own tag ("p0", "d0", ...), and every proxy outbound also under the node tag the client
// derives from the node alone ("p_" and 16 hex digits of the SHA-256 of the node's outbound
// text), so that a screen holding only the node finds its rate.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zuv {

// The node's outbound as the client's builder wrote it, recovered from a document outbound: the
// document adds its tag "t", a chain hop's "proxySettings", an IP strategy "s"."ds" and the socket
// defaults "ss"."so"."ki"/"nd" (creating "s", "ss" or "so" where the node had none). The builder
// never writes any of these keys, nor an empty "s", "ss" or "so", so removing them is exact.
nlohmann::ordered_json nodeOutboundOf(const nlohmann::ordered_json& documentOutbound);

// "p_" + the first 16 lower-case hex digits of the SHA-256 of nodeOutboundOf(outbound).dump().
std::string nodeOutboundTag(const nlohmann::ordered_json& documentOutbound);

// Direct ("b3") and block ("b4") carry no node.
bool isProxyOutbound(const nlohmann::ordered_json& documentOutbound);

// The running session's outbounds, as the daemon names them. Safe from several threads.
class TrafficTags {
 public:
  static TrafficTags& instance();

  // A started document replaces everything; a swapped outbound replaces the one of its tag.
  void setDocument(const nlohmann::ordered_json& compactConfig);
  void replaceOutbound(const nlohmann::ordered_json& compactOutbound);
  void clear();

  // The snapshot document: totals and "per_tag" from the engine's counters per installed tag.
  nlohmann::ordered_json snapshot(const std::map<std::string, std::pair<int64_t, int64_t>>& perInstalledTag,
                                  int64_t uplink, int64_t downlink, int64_t nowUnix) const;

 private:
  struct Entry {
    std::string documentTag;
    std::string installedTag;
    std::string nodeTag;  // empty for direct and block
  };
  void put(Entry entry);

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace zuv
