// GIF data for tests, written by giflib's encoder (an independent writer), plus hand-made bytes
// for what an encoder refuses to write.
#pragma once

#include <gif_lib.h>

#include <QByteArray>
#include <QColor>
#include <QRect>

#include <vector>

namespace uitest {

struct FixtureFrame {
    QRect rect;
    std::vector<uint8_t> pixels;  // palette indices, row by row; one index fills the frame
    int delay = 0;                // hundredths; -1 writes no graphic control block
    int disposal = 0;
    int transparent = -1;
};

inline int WriteToByteArray(GifFileType* gif, const GifByteType* data, int n) {
    static_cast<QByteArray*>(gif->UserData)->append(reinterpret_cast<const char*>(data), n);
    return n;
}

// palette: 2, 4, 8, ... colours.
inline QByteArray MakeGif(QSize screen, const std::vector<QColor>& palette, int backgroundIndex,
                          const std::vector<FixtureFrame>& frames) {
    QByteArray out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out, WriteToByteArray, &error);
    if (!gif) return QByteArray();
    EGifSetGifVersion(gif, true);
    std::vector<GifColorType> colours;
    for (const QColor& c : palette)
        colours.push_back(GifColorType{static_cast<GifByteType>(c.red()), static_cast<GifByteType>(c.green()),
                                       static_cast<GifByteType>(c.blue())});
    ColorMapObject* map = GifMakeMapObject(static_cast<int>(colours.size()), colours.data());
    bool ok = map && EGifPutScreenDesc(gif, screen.width(), screen.height(), map->BitsPerPixel, backgroundIndex,
                                       map) == GIF_OK;
    for (const FixtureFrame& f : frames) {
        if (!ok) break;
        if (f.delay >= 0) {
            GraphicsControlBlock gcb{};
            gcb.DisposalMode = f.disposal;
            gcb.DelayTime = f.delay;
            gcb.TransparentColor = f.transparent;
            GifByteType bytes[4];
            const size_t n = EGifGCBToExtension(&gcb, bytes);
            ok = EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), bytes) == GIF_OK;
        }
        ok = ok && EGifPutImageDesc(gif, f.rect.x(), f.rect.y(), f.rect.width(), f.rect.height(), false,
                                    nullptr) == GIF_OK;
        std::vector<GifPixelType> line(f.rect.width());
        for (int y = 0; ok && y < f.rect.height(); ++y) {
            for (int x = 0; x < f.rect.width(); ++x) {
                const size_t i = static_cast<size_t>(y) * f.rect.width() + x;
                line[x] = f.pixels.size() == 1 ? f.pixels[0] : f.pixels.at(i);
            }
            ok = EGifPutLine(gif, line.data(), f.rect.width()) == GIF_OK;
        }
    }
    GifFreeMapObject(map);
    if (EGifCloseFile(gif, &error) != GIF_OK || !ok) return QByteArray();
    return out;
}

// A 1 x 1 GIF whose only pixel is index 3 of a two-colour table (LZW codes clear, 3, end at 3 bits).
inline QByteArray GifWithIndexPastItsTable() {
    const unsigned char bytes[] = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0,  // screen, 2 colours
                                   0, 0, 0, 255, 255, 255,                                // table
                                   0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0,                       // image descriptor
                                   2, 2, 0x5C, 0x01, 0,                                   // LZW data
                                   0x3B};
    return QByteArray(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// Header, screen and table, then the trailer: no image at all.
inline QByteArray GifWithoutImages() {
    const unsigned char bytes[] = {'G', 'I', 'F', '8', '9', 'a', 4, 0, 4, 0, 0x80, 0, 0, 0, 0, 0, 255, 255, 255, 0x3B};
    return QByteArray(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

}  // namespace uitest
