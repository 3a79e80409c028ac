// The program's artwork, found by id in the program folder's res/ (made at build time):
//   res/bitmap_<id>.bmp, res/icon_<id>.png, res/gif_<id>.gif
#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

enum class ArtworkKind { kBitmap, kIcon, kGif };

// The file an id of that kind is looked for in: <program folder>/res/<name>.
QString ArtworkPath(ArtworkKind kind, int id);
// The file's bytes; empty when it is missing or cannot be read.
QByteArray ReadArtwork(ArtworkKind kind, int id);
// The decoded bitmap or icon; a null image when missing or unreadable.
QImage LoadArtworkImage(ArtworkKind kind, int id);

// The colour that marks transparent pixels in strips of 16 x 16 images.
inline constexpr QRgb kImageListKeyColour = 0xFFFF00FF;
// Cuts a strip into 16 x 16 images (left to right), the key colour made transparent.  Empty for
// a null strip.
QList<QImage> SplitImageStrip(const QImage& strip, QRgb keyColour = kImageListKeyColour);
