#pragma once
// A clash-style subscription document with `nodes` proxies of five protocols (vmess over ws, vless
// with reality, trojan, shadowsocks, hysteria2), the input of the parse and subscription benchmarks.
#include <string>

namespace kq::bench {

std::string clashDocument(int nodes);

}  // namespace kq::bench
