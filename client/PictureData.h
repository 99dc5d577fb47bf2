// Pictures as the older designer streams them.
//
// `Picture.Data` (an image's picture) starts with the name of the picture's class as a short
// string ("TPngImage", "TBitmap", "TJPEGImage", "TIcon") and goes on with that class's own data:
// a bitmap or a JPEG writes its size in four bytes before the file, a PNG or an icon writes the
// file alone. `Glyph.Data` (a button's glyph) is a bitmap's data without the class name.
#pragma once

#include <QImage>
#include <QPixmap>
#include <string_view>

// The picture of a `Picture.Data` value, or of a bare image file; a null image when neither
// decodes.
QImage DecodePictureData(std::string_view bytes);

// A graphic's own data: an image file, with or without its size in four bytes before it.
QImage DecodeGraphicData(std::string_view bytes);

// The glyph a button shows from its `Glyph.Data`: the first of `glyph_count` images side by side,
// with the colour of its bottom-left pixel transparent, as the designer draws glyphs. Null when
// the data does not decode.
QPixmap DecodeGlyphData(std::string_view bytes, int glyph_count);
