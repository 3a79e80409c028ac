#include "ui/gif_decode.h"

#include <gif_lib.h>

#include <cstring>
#include <memory>

namespace {

struct Reader {
    const uint8_t* data;
    size_t size;
    size_t pos;
};

// giflib takes a short read as the end of the data.
int ReadFromMemory(GifFileType* gif, GifByteType* out, int wanted) {
    auto* reader = static_cast<Reader*>(gif->UserData);
    if (wanted <= 0) return 0;
    const size_t n = std::min(static_cast<size_t>(wanted), reader->size - reader->pos);
    std::memcpy(out, reader->data + reader->pos, n);
    reader->pos += n;
    return static_cast<int>(n);
}

struct GifCloser {
    void operator()(GifFileType* gif) const {
        int error = 0;
        DGifCloseFile(gif, &error);
    }
};

}  // namespace

bool LooksLikeGif(const uint8_t* data, size_t size) {
    return data && size >= 3 && std::memcmp(data, "GIF", 3) == 0;
}

std::optional<GifPicture> DecodeGif(const uint8_t* data, size_t size) {
    if (!LooksLikeGif(data, size)) return std::nullopt;
    Reader reader{data, size, 0};
    int error = 0;
    std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&reader, ReadFromMemory, &error));
    if (!gif) return std::nullopt;
    if (DGifSlurp(gif.get()) != GIF_OK) return std::nullopt;
    const int width = gif->SWidth;
    const int height = gif->SHeight;
    if (width <= 0 || height <= 0 || width > kGifMaxSide || height > kGifMaxSide) return std::nullopt;
    if (gif->ImageCount <= 0 || !gif->SavedImages) return std::nullopt;

    GifPicture picture;
    picture.size = QSize(width, height);
    const ColorMapObject* global = gif->SColorMap;
    if (global && global->Colors && gif->SBackGroundColor >= 0 && gif->SBackGroundColor < global->ColorCount) {
        const GifColorType& c = global->Colors[gif->SBackGroundColor];
        picture.background = QColor(c.Red, c.Green, c.Blue);
    }
    for (int i = 0; i < gif->ImageCount; ++i) {
        const SavedImage& saved = gif->SavedImages[i];
        const GifImageDesc& desc = saved.ImageDesc;
        if (desc.Width <= 0 || desc.Height <= 0 || desc.Width > kGifMaxSide || desc.Height > kGifMaxSide ||
            !saved.RasterBits)
            return std::nullopt;
        const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : global;
        if (!map || !map->Colors || map->ColorCount <= 0) return std::nullopt;

        GifFrame frame;
        frame.rect = QRect(desc.Left, desc.Top, desc.Width, desc.Height);
        int transparent = NO_TRANSPARENT_COLOR;
        bool hasControl = false;
        for (int e = 0; e < saved.ExtensionBlockCount; ++e) {
            const ExtensionBlock& block = saved.ExtensionBlocks[e];
            if (block.Function != GRAPHICS_EXT_FUNC_CODE) continue;
            GraphicsControlBlock gcb;
            if (block.ByteCount != 4 || !block.Bytes ||
                DGifExtensionToGCB(block.ByteCount, block.Bytes, &gcb) != GIF_OK)
                return std::nullopt;
            hasControl = true;
            frame.delay = gcb.DelayTime;
            frame.disposal = gcb.DisposalMode;
            transparent = gcb.TransparentColor;
        }
        if (!hasControl) frame.delay = -1;

        QImage image(desc.Width, desc.Height, QImage::Format_ARGB32);
        const GifByteType* bits = saved.RasterBits;
        for (int y = 0; y < desc.Height; ++y) {
            auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
            for (int x = 0; x < desc.Width; ++x) {
                const int index = bits[static_cast<size_t>(y) * desc.Width + x];
                if (index == transparent) {
                    line[x] = 0;
                    continue;
                }
                if (index >= map->ColorCount) return std::nullopt;
                const GifColorType& c = map->Colors[index];
                line[x] = qRgb(c.Red, c.Green, c.Blue);
            }
        }
        frame.image = std::move(image);
        picture.frames.push_back(std::move(frame));
    }
    return picture;
}
