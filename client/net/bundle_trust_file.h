#pragma once
// The key the native core checks policy bundle signatures with: the public key of the deployment's
// transport bundle, written as "bundle_trust.json" ({"public_key": base64}) into the core's data
// folder before the core is set up. The panel signs bundles with the same document key.
#include <filesystem>
#include <string_view>

namespace kq {

inline constexpr const char* kBundleTrustFileName = "bundle_trust.json";

// Writes the file (0600, atomically) from the base64 transport bundle; without a bundle it removes
// any file left from another deployment, so the core trusts no key rather than a stale one.
// Throws FormatException for a bundle that does not decode and FileSystemException when the file
// cannot be written.
void writeBundleTrustFile(const std::filesystem::path& dataDir, std::string_view transportBundle);

}  // namespace kq
