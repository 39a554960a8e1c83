#include "client/support/ui/cs_chat_full_image.h"

#include <gtest/gtest.h>

#include <QtCore/QBuffer>

#include "client/foundation/errors/platform_exceptions.h"

namespace kq {
namespace {

QByteArray encoded(QSize size, const char* format) {
  QImage image(size, QImage::Format_RGB32);
  image.fill(0xff336699u);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  EXPECT_TRUE(image.save(&buffer, format));
  return bytes;
}

TEST(CsChatFullImage, DecodeSizeKeepsWithinFourTimesTheViewArea) {
  struct Case {
    QSize image, view, expected;
  };
  const Case cases[] = {
      {{4000, 3000}, {1000, 750}, {2000, 1500}},  // limit 3,000,000 pixels
      {{500, 500}, {1000, 750}, {500, 500}},      // within the limit: its own size
      {{2000, 1500}, {1000, 750}, {2000, 1500}},  // exactly at the limit
      {{4000, 3000}, {0, -5}, {2, 2}},            // view sides below 1 count as 1 (limit 4)
      {{10000, 1}, {1, 1}, {200, 1}},             // a side never falls below 1
      {{1, 1}, {0, 0}, {1, 1}},
      {{3001, 1000}, {100, 100}, {346, 115}},     // proportions kept up to the rounding
  };
  for (const auto& c : cases)
    EXPECT_EQ(CsChatFullImage::decodeSize(c.image, c.view), c.expected) << c.image.width() << "x" << c.image.height();
}

TEST(CsChatFullImage, DecodesAtTheRuleSizeOrItsOwn) {
  struct Case {
    const char* format;
    QSize image, view, expected;
  };
  const Case cases[] = {
      {"PNG", {400, 300}, {100, 75}, {200, 150}},
      {"PNG", {50, 40}, {100, 75}, {50, 40}},
      {"BMP", {400, 300}, {0, 0}, {2, 2}},
  };
  for (const auto& c : cases) {
    const QImage image = CsChatFullImage(encoded(c.image, c.format), c.view).decode();
    EXPECT_EQ(image.size(), c.expected) << c.format;
    EXPECT_EQ(image.pixel(0, 0), 0xff336699u) << c.format;
  }
}

TEST(CsChatFullImage, RefusesUnreadableAndOversizedHeadersBeforeDecoding) {
  struct Case {
    QByteArray bytes;
    const char* message;
  };
  // Headers alone: a reader that went on to decode would fail on the missing pixels instead.
  const Case cases[] = {
      {QByteArray(), "Cannot decode chat image"},
      {QByteArray("not an image at all"), "Cannot decode chat image"},
      {QByteArray("P6\n16385 1\n255\n"), "Chat image too large: 16385x1"},
      {QByteArray("P6\n1 16385\n255\n"), "Chat image too large: 1x16385"},
      // 9000 x 9000 x 4 bytes is over the reader's 256 MiB allocation limit.
      {QByteArray("P6\n9000 9000\n255\n"), "Chat image too large: 9000x9000"},
      {QByteArray("P6\n4 4\n255\n"), "Cannot decode chat image"},  // a sound header, then no pixels
  };
  for (const auto& c : cases) {
    try {
      (void)CsChatFullImage(c.bytes, {800, 600}).decode();
      ADD_FAILURE() << c.message;
    } catch (const FormatException& e) {
      EXPECT_EQ(e.message().rfind(c.message, 0), 0u) << e.message();
    }
  }
  // The largest side that is accepted reaches the codec.
  const QImage wide = CsChatFullImage(encoded({16384, 1}, "PNG"), {8192, 1}).decode();
  EXPECT_EQ(wide.size(), QSize(16384, 1));
}

TEST(CsChatFullImage, AFrameBeyondItsAnnouncedSizeStillDecodesToTheCheckedSize) {
  // A GIF whose header says 332 x 516 while its frame decodes 26688 wide, past the largest side.
  const QByteArray gif = QByteArray::fromBase64("R0lGODlhQGgEAgAAACwAAAICTAEAAAICS/0AOw==");
  const QImage image = CsChatFullImage(gif, QSize(255, 25344)).decode();
  EXPECT_EQ(image.size(), QSize(332, 516));
}

TEST(CsChatFullImage, KeyIsTheVeryBytesAndTheViewSize) {
  const QByteArray bytes = encoded({4, 4}, "PNG");
  const CsChatFullImage image(bytes, {100, 50});
  EXPECT_EQ(image.key(), (CsChatFullImageKey{bytes, {100, 50}}));
  EXPECT_EQ(qHash(image.key()), qHash(CsChatFullImageKey{bytes, {100, 50}}));
  EXPECT_FALSE(image.key() == (CsChatFullImageKey{bytes, {100, 51}}));
  // Equal contents in another bytes object are another image for the cache.
  const QByteArray copy(bytes.constData(), bytes.size());
  EXPECT_FALSE(image.key() == (CsChatFullImageKey{copy, {100, 50}}));

  const QString label = image.debugLabel();
  EXPECT_TRUE(label.startsWith(QStringLiteral("CsChatFullImage(")) && label.endsWith(QLatin1Char(')'))) << label.toStdString();
  EXPECT_EQ(label, CsChatFullImage(bytes, {1, 1}).debugLabel());
  EXPECT_NE(label, CsChatFullImage(copy, {100, 50}).debugLabel());
}

}  // namespace
}  // namespace kq
