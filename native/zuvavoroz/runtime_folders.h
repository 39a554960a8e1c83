#pragma once
// Where the stand-in keeps its sockets and FIFOs: folders only this user may enter.
#include <filesystem>

namespace zuv {

// The user's runtime folder (memory-backed where the desktop has one), else the temporary folder.
std::filesystem::path runtimeFolder();

// This user's own folder in the runtime folder, made 0700 when missing. Throws std::runtime_error
// when it cannot be made, or when what is there is no folder of this user's that only this user
// may enter: in a shared temporary folder another user could have made it first.
std::filesystem::path userFolder();

}  // namespace zuv
