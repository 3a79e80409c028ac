// The program's artwork, found by id in the program folder's res/ (made at build time):
//   res/bitmap_<id>.bmp, res/icon_<id>.png, res/gif_<id>.gif
#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

#include <cstddef>

enum class ArtworkKind { kBitmap, kIcon, kGif };

// Largest picture file read (16 MiB).
inline constexpr size_t kMaxPictureFileBytes = size_t{16} << 20;
// A picture file's bytes; empty when it is missing, cannot be read, is no regular file (a FIFO
// would block, a link to /dev/zero never end) or is larger than kMaxPictureFileBytes.
QByteArray ReadPictureFile(const QString& path);

// The file an id of that kind is looked for in: <program folder>/res/<name>.
QString ArtworkPath(ArtworkKind kind, int id);
// The file's bytes (as ReadPictureFile reads them).
QByteArray ReadArtwork(ArtworkKind kind, int id);
// The decoded bitmap or icon; a null image when missing or unreadable.
QImage LoadArtworkImage(ArtworkKind kind, int id);

// The colour that marks transparent pixels in strips of 16 x 16 images.
inline constexpr QRgb kImageListKeyColour = 0xFFFF00FF;
// Cuts a strip into 16 x 16 images (left to right), the key colour made transparent.  Empty for
// a null strip.
QList<QImage> SplitImageStrip(const QImage& strip, QRgb keyColour = kImageListKeyColour);
