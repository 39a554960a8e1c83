#pragma once
// The sealed last-known-good file of the bundle runtime: AES-256-GCM under a key derived from the
// device key the client installs, so the set on disk can be neither read nor changed without it.
#include <array>
#include <optional>
#include <string>

namespace zuv {

using SealKey = std::array<unsigned char, 32>;

// The sealing key of a device key (HMAC-SHA-256 of a fixed label under the device key).
SealKey deriveSealKey(const std::string& deviceKey);
// "ZLKG1", a random 12-byte nonce, the cipher text and the 16-byte tag. Throws std::runtime_error.
std::string seal(const SealKey& key, const std::string& plain);
// None when the bytes were not sealed under this key or were changed since.
std::optional<std::string> unseal(const SealKey& key, const std::string& sealed);

}  // namespace zuv
