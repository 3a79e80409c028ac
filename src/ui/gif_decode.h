// GIF pictures read through giflib, every index and size checked before it is used.
#pragma once

#include <QColor>
#include <QImage>
#include <QRect>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

struct GifFrame {
    QImage image;  // the frame's own size, ARGB32, its transparent index cleared
    QRect rect;    // offset and size on the logical screen
    int delay = -1;     // hundredths of a second; -1 without a graphic control block
    int disposal = 0;   // 0, 1 none, 2 restore to background, 3 restore to previous
};

struct GifPicture {
    QSize size;  // the logical screen
    // The global colour table's entry at the background index; invalid without one.
    QColor background;
    std::vector<GifFrame> frames;
};

// Larger logical screens or frames are refused rather than allocated.
inline constexpr int kGifMaxSide = 4096;

bool LooksLikeGif(const uint8_t* data, size_t size);
// nullopt for anything but a complete, well-formed GIF with at least one image: truncated data,
// a pixel index outside its colour table, a frame without a colour table, a bad extension block.
std::optional<GifPicture> DecodeGif(const uint8_t* data, size_t size);
