#pragma once
// shippedGeositeSha256: the SHA-256 of the geosite snapshot "rs.bin" shipped with the application,
// process-wide. The data directory mirror and the geo capability record it; the last writer wins.
// Thread-safe.
#include <optional>
#include <string>

namespace kq {

std::optional<std::string> shippedGeositeSha256();
void setShippedGeositeSha256(std::string sha256);
// Tests start from "not recorded".
void resetShippedGeositeSha256ForTesting();

}  // namespace kq
