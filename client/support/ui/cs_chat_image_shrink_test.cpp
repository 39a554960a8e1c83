// The shrink step over pictures of the shapes a chat sees: the longer side brought to 1920, small
// ones re-encoded only, bytes no codec reads passed through.
#include "client/support/ui/cs_chat_image_shrink.h"

#include <gtest/gtest.h>

#include <QtCore/QBuffer>
#include <QtGui/QImage>

#include "client/support/testing/chat_image_fixtures.h"

namespace kq {
namespace {

TEST(ShrinkChatImage, BringsTheLongerSideTo1920AndEncodesJpeg) {
  struct Row {
    QSize input;
    QSize output;
  };
  // The rows cover landscape, portrait, a square exactly at the limit, a square above it, and a
  // picture below it. For 1000x3000 the height leads: 1920 / 3000 * 1000 gives a width of 640.
  const Row rows[] = {{{4000, 3000}, {1920, 1440}},
                      {{1000, 3000}, {640, 1920}},
                      {{1920, 1920}, {1920, 1920}},
                      {{3000, 3000}, {1920, 1920}},
                      {{300, 200}, {300, 200}}};
  for (const Row& row : rows) {
    const std::string input = test::picturePng(row.input.width(), row.input.height());
    const std::string output = shrinkChatImage(input);
    EXPECT_EQ(test::pictureFormat(output), "jpeg") << row.input.width() << "x" << row.input.height();
    EXPECT_EQ(test::pictureSize(output), row.output) << row.input.width() << "x" << row.input.height();
  }
}

TEST(ShrinkChatImage, BytesNoCodecReadsComeBackUnchanged) {
  // The third input is cut off inside the PNG signature, and its explicit length of 6 fixes how
  // many bytes are taken.
  for (const std::string& input : {test::notAnImage(6 * 1024 * 1024), std::string(), std::string("\x89PNG\r\n", 6)}) {
    EXPECT_EQ(shrinkChatImage(input), input);
  }
}

TEST(ShrinkChatImage, TransparentPartsBecomeWhite) {
  QImage clear(4, 4, QImage::Format_ARGB32);
  clear.fill(Qt::transparent);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  clear.save(&buffer, "PNG");
  const std::string jpeg = shrinkChatImage(png.toStdString());
  QImage back = QImage::fromData(QByteArray::fromStdString(jpeg));
  ASSERT_FALSE(back.isNull());
  // A fully transparent pixel carries black underneath, so merely dropping the alpha would give a
  // grey value near 0. JPEG is lossy, so the check allows a little below 255.
  EXPECT_GT(qGray(back.pixel(1, 1)), 240);
}

}  // namespace
}  // namespace kq
