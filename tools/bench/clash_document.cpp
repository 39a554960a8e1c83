/*
 * Builds the YAML text by appending a fixed header, one proxy entry per index and a closing group
 * with its rule. The output depends only on the node count, so repeated runs parse identical
 * input.
 */
#include "tools/bench/clash_document.h"

namespace kq::bench {

std::string clashDocument(int nodes) {
  std::string doc = "port: 7890\nsocks-port: 7891\nmode: rule\nlog-level: info\nproxies:\n";
  for (int i = 0; i < nodes; ++i) {
    const std::string n = std::to_string(i);
    const std::string host = "n" + n + ".edge.example.net";
    // The protocols rotate by index: 7 nodes give HK 0, JP 1, US 2, SG 3, DE 4, HK 5, JP 6. Block
    // and flow style entries are mixed, so a parser meets both.
    switch (i % 5) {
      case 0:
        // The large base keeps the last uuid group at 12 digits: node 5 ends in 100000000005.
        doc += "  - name: \"HK " + n + "\"\n    type: vmess\n    server: " + host + "\n    port: 443\n    uuid: 4b1f3c2e-9d7a-4e61-8c55-" +
               std::to_string(100000000000 + i) + "\n    alterId: 0\n    cipher: auto\n    tls: true\n    network: ws\n"
               "    ws-opts:\n      path: /ray" + n + "\n      headers:\n        Host: " + host + "\n";
        break;
      case 1:
        doc += "  - {name: \"JP " + n + "\", type: vless, server: " + host + ", port: 443, uuid: 5c2a-" + n +
               ", flow: xtls-rprx-vision, network: tcp, tls: true, servername: www.example.com, client-fingerprint: chrome, "
               "reality-opts: {public-key: Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6cXV4, short-id: 6ba85179e30d4fc2}}\n";
        break;
      case 2:
        doc += "  - {name: \"US " + n + "\", type: trojan, server: " + host + ", port: 443, password: pw" + n +
               ", sni: " + host + ", skip-cert-verify: false, alpn: [h2, http/1.1]}\n";
        break;
      case 3:
        doc += "  - name: SG " + n + "\n    type: ss\n    server: 203.0." + std::to_string(i % 250) + "." +
               std::to_string(i % 200) + "\n    port: 8388\n    cipher: aes-256-gcm\n    password: \"s3cret-" + n + "\"\n    udp: true\n";
        break;
      default:
        doc += "  - {name: \"DE " + n + "\", type: hysteria2, server: " + host + ", port: 8443, password: hy" + n +
               ", sni: " + host + ", up: 100 Mbps, down: 500 Mbps}\n";
    }
  }
  // The group refers to nodes 0 and 1 by name, so both exist only from two nodes up.
  doc += "proxy-groups:\n  - {name: Proxy, type: select, proxies: [\"HK 0\", \"JP 1\"]}\nrules:\n  - MATCH,Proxy\n";
  return doc;
}

}  // namespace kq::bench
