// Pictures as the older designer streams them: each picture class with its name and its own data,
// and a button's glyph.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImageWriter>
#include <string>

#include "PictureData.h"

namespace {

QByteArray Encoded(const QImage& image, const char* format) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, format);
  EXPECT_TRUE(writer.write(image)) << format;
  return bytes;
}

std::string ClassName(const std::string& name) { return std::string(1, static_cast<char>(name.size())) + name; }

std::string SizeFirst(const QByteArray& file) {
  const auto size = static_cast<uint32_t>(file.size());
  std::string bytes{static_cast<char>(size & 0xFF), static_cast<char>((size >> 8) & 0xFF), static_cast<char>((size >> 16) & 0xFF),
                    static_cast<char>(size >> 24)};
  return bytes + file.toStdString();
}

// Each picture class as the designer writes it: its name, then its own data, with or without the
// size first; and data that is no picture at all.
TEST(PictureData, EachPictureClassDecodesAsStreamed) {
  QImage teal(12, 10, QImage::Format_RGB32);
  teal.fill(QColor(0, 128, 128));
  struct TCase {
    const char* FWhat;
    std::string FData;
    bool FDecodes;
  };
  const TCase cases[] = {
      {"PNG", ClassName("TPngImage") + Encoded(teal, "png").toStdString(), true},
      {"bitmap", ClassName("TBitmap") + SizeFirst(Encoded(teal, "bmp")), true},
      {"JPEG", ClassName("TJPEGImage") + SizeFirst(Encoded(teal, "jpg")), true},
      {"icon", ClassName("TIcon") + Encoded(teal, "ico").toStdString(), true},
      {"bare PNG", Encoded(teal, "png").toStdString(), true},
      {"a size past the end", ClassName("TBitmap") + SizeFirst(Encoded(teal, "bmp")).replace(1, 1, "\x7F"), true},
      {"metafile", ClassName("TMetafile") + std::string(40, '\x01'), false},
      {"a name and nothing else", ClassName("TPngImage"), false},
      {"empty", std::string(), false},
  };
  for (const auto& c : cases) {
    const QImage image = DecodePictureData(c.FData);
    EXPECT_EQ(!image.isNull(), c.FDecodes) << c.FWhat;
    if (image.isNull() || !c.FDecodes) continue;
    EXPECT_EQ(image.size(), QSize(12, 10)) << c.FWhat;
    const QColor centre = image.pixelColor(6, 5);
    EXPECT_NEAR(centre.green(), 128, 8) << c.FWhat;
    EXPECT_NEAR(centre.red(), 0, 8) << c.FWhat;
  }
}

// A glyph of two images side by side shows the first, with the colour of its bottom-left pixel
// left out.
TEST(PictureData, AGlyphIsItsFirstImageWithoutItsBackground) {
  QImage glyphs(20, 10, QImage::Format_RGB32);
  glyphs.fill(QColor(255, 0, 255));
  for (int y = 3; y < 7; ++y)
    for (int x = 3; x < 7; ++x) glyphs.setPixelColor(x, y, QColor(0, 160, 60)), glyphs.setPixelColor(x + 10, y, Qt::gray);
  const QImage glyph = DecodeGlyphData(SizeFirst(Encoded(glyphs, "bmp")), 2).toImage();
  ASSERT_EQ(glyph.size(), QSize(10, 10));
  EXPECT_EQ(qAlpha(glyph.pixel(0, 9)), 0);
  EXPECT_EQ(qAlpha(glyph.pixel(8, 1)), 0);
  EXPECT_EQ(glyph.pixelColor(4, 4), QColor(0, 160, 60));
}

}  // namespace
