#pragma once
// The local daemon's signing secret. The environment variable "TESSORAN_HUBRIN_HMAC_SECRET" is how
// it reaches the core inside this process: the daemon reads it at each start, the daemon client
// when it is made. Child processes never inherit it, and it is never logged.
namespace kq {

// Puts a fresh random secret (32 bytes, hex) in place; false when no random bytes could be had,
// and the variable is then left as it was. The start-up wiring calls it before any other thread
// runs, which adds the variable; later calls only replace its value, and glibc does that by
// swapping one pointer without freeing the old text, so a getenv on another thread stays safe.
bool renewHubrinSecret();

}  // namespace kq
