#pragma once
// The shrink step before a chat image is sent: decoded with the platform's codecs, scaled down to
// at most 1920 pixels on its longer side (aspect kept) and re-encoded as JPEG at quality 82, also
// when it was small enough already. Bytes no codec reads come back unchanged. Blocking: run it on
// a worker.
#include <string>

namespace kq {

inline constexpr int kChatImageMaxSide = 1920;
inline constexpr int kChatImageJpegQuality = 82;

std::string shrinkChatImage(const std::string& bytes);

}  // namespace kq
