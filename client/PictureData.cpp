#include "PictureData.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <algorithm>
#include <cstdint>

namespace {

// A hostile image may claim a huge size; the reader refuses one that would take more than this
// many megabytes before decoding it.
constexpr int kImageAllocationLimitMb = 64;
// Class names of pictures are short identifiers; a longer "name" is image data.
constexpr size_t kMaxClassNameLength = 63;

QImage DecodeImageFile(std::string_view file) {
  if (file.empty()) return {};
  QByteArray data = QByteArray::fromRawData(file.data(), static_cast<qsizetype>(file.size()));
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  reader.setAllocationLimit(kImageAllocationLimitMb);
  return reader.read();
}

uint32_t LittleEndian32(std::string_view bytes) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[static_cast<size_t>(i)]);
  return value;
}

bool IsIdentifier(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
  });
}

}  // namespace

QImage DecodeGraphicData(std::string_view bytes) {
  if (bytes.size() <= 4) return DecodeImageFile(bytes);
  const uint32_t size = LittleEndian32(bytes);
  if (size > 0 && size <= bytes.size() - 4) {
    const QImage image = DecodeImageFile(bytes.substr(4, size));
    if (!image.isNull()) return image;
  }
  const QImage image = DecodeImageFile(bytes);
  // A size that does not fit what follows it still stands before the file.
  return image.isNull() ? DecodeImageFile(bytes.substr(4)) : image;
}

QImage DecodePictureData(std::string_view bytes) {
  if (bytes.empty()) return {};
  const size_t name_length = static_cast<unsigned char>(bytes[0]);
  if (name_length > 0 && name_length <= kMaxClassNameLength && name_length < bytes.size() &&
      IsIdentifier(bytes.substr(1, name_length))) {
    const QImage image = DecodeGraphicData(bytes.substr(1 + name_length));
    if (!image.isNull()) return image;
  }
  return DecodeGraphicData(bytes);
}

QPixmap DecodeGlyphData(std::string_view bytes, int glyph_count) {
  QImage image = DecodeGraphicData(bytes);
  if (image.isNull()) return {};
  const int count = std::clamp(glyph_count, 1, 4);
  if (count > 1 && image.width() >= count) image = image.copy(0, 0, image.width() / count, image.height());
  if (!image.hasAlphaChannel()) {
    // The designer draws a glyph with the colour of its bottom-left pixel left out.
    const QRgb transparent = image.pixel(0, image.height() - 1);
    image = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
      auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
      for (int x = 0; x < image.width(); ++x)
        if ((line[x] & 0xFFFFFF) == (transparent & 0xFFFFFF)) line[x] = 0;
    }
  }
  return QPixmap::fromImage(image);
}
