#pragma once
// Pictures for the chat's image tests, made in memory: plain pictures of a given size, PNGs of
// noise near a given byte size (noise does not compress), and bytes no codec reads.
#include <cstddef>
#include <string>

#include <QtCore/QSize>

namespace kq::test {

// A PNG of `width` x `height` with a gradient (small, fast to make).
std::string picturePng(int width, int height);
// A PNG of seeded noise whose size is at least `bytes` (and within about 10 % above it).
std::string noisePng(std::size_t bytes);
// `bytes` bytes that are no image.
std::string notAnImage(std::size_t bytes);
// The pixel size of encoded bytes; invalid when no codec reads them.
QSize pictureSize(const std::string& bytes);
// The codec's format name ("jpeg", "png"), empty when none reads them.
std::string pictureFormat(const std::string& bytes);

}  // namespace kq::test
