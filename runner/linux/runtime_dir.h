#pragma once
// The per-session folder of the single-instance lock and socket: $XDG_RUNTIME_DIR when it is an
// absolute folder of ours, else Qt's runtime location (which Qt creates 0700).
#include <filesystem>

namespace kq {

std::filesystem::path sessionRuntimeDir();

inline constexpr char kInstanceLockFileName[] = "Kindelvar_SingleInstance_bramo.lock";
inline constexpr char kInstanceSocketFileName[] = "Kindelvar_SingleInstance_bramo.socket";

}  // namespace kq
