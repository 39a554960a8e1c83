/*
 * Feeds BlobBodyReader plain and gzip bodies in pieces of chosen sizes and checks what it keeps,
 * how much it counts and when it refuses or throws. Size trouble shows as a false return from
 * append, while damaged gzip shows as HttpException from append or finish.
 */
#include "client/routing/downloads/blob_body_reader.h"

#include <gtest/gtest.h>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/routing/downloads/testing/rule_blob_fixture.h"

namespace kq {
namespace {

std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Feeds the bytes in pieces of `piece`; false when the reader refused them.
bool feed(BlobBodyReader& reader, const std::string& bytes, std::size_t piece) {
  for (std::size_t at = 0; at < bytes.size(); at += piece)
    if (!reader.append(std::string_view(bytes).substr(at, piece))) return false;
  return true;
}

TEST(BlobBodyReader, PlainBodyIsCountedAsItArrives) {
  BlobBodyReader exact(10, false);
  EXPECT_TRUE(feed(exact, "0123456789", 3));
  EXPECT_EQ(text(exact.finish()), "0123456789");

  BlobBodyReader over(10, false);
  // The pieces are 4, 4 and 3 bytes, so the count goes 4, 8, 11 and the third is refused. The
  // refused piece is still counted.
  EXPECT_FALSE(feed(over, "0123456789A", 4));
  EXPECT_EQ(over.received(), 11u);
  EXPECT_FALSE(over.append("more")) << "stays refused";
}

TEST(BlobBodyReader, GzipIsInflatedAndTheInflatedSizeCounts) {
  const std::string rules(100000, 'r');
  // One byte at a time splits even the gzip header; the largest size hands over everything in one
  // call.
  for (const std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(1 << 20)}) {
    SCOPED_TRACE(piece);
    BlobBodyReader reader(rules.size(), true);
    EXPECT_TRUE(feed(reader, test::gzipped(rules), piece));
    EXPECT_EQ(text(reader.finish()), rules);

    BlobBodyReader tight(rules.size() - 1, true);
    EXPECT_FALSE(feed(tight, test::gzipped(rules), piece));
  }
  // Members one after another make one body.
  BlobBodyReader members(100, true);
  EXPECT_TRUE(feed(members, test::gzipped("first ") + test::gzipped("second"), 5));
  EXPECT_EQ(text(members.finish()), "first second");
}

TEST(BlobBodyReader, HighlyCompressedBodyStopsNearTheLimit) {
  const std::string bomb = test::gzipped(std::string(64u << 20, '\0'));  // 64 MiB of zeros in ~64 KiB
  BlobBodyReader reader(1 << 20, true);
  // The whole input goes into a single append, so the stop must come from inside its loop. Sixteen
  // steps of 65536 bytes fill the 1 MiB limit exactly and are accepted; the seventeenth brings the
  // count to 1114112, the upper bound checked below.
  EXPECT_FALSE(feed(reader, bomb, bomb.size()));
  EXPECT_GT(reader.received(), std::size_t(1) << 20);
  EXPECT_LE(reader.received(), (std::size_t(1) << 20) + 65536);
}

TEST(BlobBodyReader, BrokenGzipFails) {
  BlobBodyReader corrupt(100, true);
  EXPECT_THROW(feed(corrupt, "definitely not gzip", 4), HttpException);

  const std::string whole = test::gzipped("some rules");
  BlobBodyReader truncated(100, true);
  // The four missing bytes belong to the gzip trailer, so the text inflates without complaint and
  // only finish() notices that the stream never ended.
  EXPECT_TRUE(feed(truncated, whole.substr(0, whole.size() - 4), 3));
  EXPECT_THROW(truncated.finish(), HttpException);

  BlobBodyReader empty(100, true);
  EXPECT_THROW(empty.finish(), HttpException);

  // Bytes after a finished member are taken as the start of another one, and "junk" is no gzip
  // header.
  BlobBodyReader trailing(100, true);
  EXPECT_THROW(feed(trailing, whole + "junk", 100), HttpException);
}

}  // namespace
}  // namespace kq
