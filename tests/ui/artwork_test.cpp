// The generated artwork in the build's program folder: every asset the windows load by id has
// its size, and its cells (bands, strip images, animation frames) differ from one another.
#include "ui/artwork.h"

#include <gtest/gtest.h>

#include <set>

#include "account/country.h"
#include "foundation/settings.h"
#include "support/hostile_files.h"
#include "support/tempdir.h"
#include "ui/bmp_button.h"
#include "ui/gif_decode.h"
#include "ui/group_combo.h"
#include "ui/picture_ex.h"

namespace {

class ArtworkTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = GetAppDir();
        SetAppDir(QString(ZORVANE_BUILD_DIR).toStdWString());
    }
    void TearDown() override { SetAppDir(saved_); }
    std::wstring saved_;
};

QList<QImage> Cells(const QImage& image, QSize cell) {
    QList<QImage> cells;
    for (int y = 0; y + cell.height() <= image.height(); y += cell.height())
        for (int x = 0; x + cell.width() <= image.width(); x += cell.width())
            cells.push_back(image.copy(QRect(QPoint(x, y), cell)));
    return cells;
}

void ExpectDistinct(const QList<QImage>& cells) {
    for (int i = 0; i < cells.size(); ++i)
        for (int j = i + 1; j < cells.size(); ++j) EXPECT_NE(cells[i], cells[j]) << "cells " << i << " and " << j;
}

// The windows load their artwork at start-up: a file that is no regular file, or is past the
// cap, is a missing picture, and neither blocks the start nor fills the memory.
TEST_F(ArtworkTest, FilesThatAreNoRegularFileOrTooLargeAreMissing) {
    const QByteArray bitmap = ReadArtwork(ArtworkKind::kBitmap, 137);
    ASSERT_FALSE(LoadArtworkImage(ArtworkKind::kBitmap, 137).isNull());
    for (const testsupport::HostileFile kind : testsupport::kHostileFiles) {
        SCOPED_TRACE(testsupport::HostileFileName(kind));
        testsupport::TempDir folder;
        testsupport::PlaceHostileFile(kind, folder / "res/bitmap_137.bmp", bitmap.toStdString(), kMaxPictureFileBytes);
        SetAppDir(QString::fromStdString(folder.path()).toStdWString());
        const std::optional<std::string> seen = testsupport::RunForked(
            [] {
                return std::to_string(ReadArtwork(ArtworkKind::kBitmap, 137).size()) +
                       (LoadArtworkImage(ArtworkKind::kBitmap, 137).isNull() ? " null" : " image");
            },
            20000);
        EXPECT_EQ(seen.value_or("<hung or out of memory>"), "0 null");
    }
}

TEST_F(ArtworkTest, BitmapsAndIconsHaveTheirSizesAndDistinctCells) {
    const int flags = GetCountryCount();
    const struct {
        ArtworkKind kind;
        int id;
        QSize size;
        QSize cell;  // cells that must differ; the whole picture when empty
    } cases[] = {
        {ArtworkKind::kIcon, 128, {32, 32}, {}},
        {ArtworkKind::kIcon, 228, {32, 32}, {}},
        {ArtworkKind::kIcon, 158, {16, 16}, {}},
        {ArtworkKind::kIcon, 159, {16, 16}, {}},
        {ArtworkKind::kBitmap, 137, {128, 128}, {}},
        {ArtworkKind::kBitmap, 138, {128, 128}, {}},
        {ArtworkKind::kBitmap, 233, {96, 96}, {}},
        {ArtworkKind::kBitmap, 243, {240, 40}, {}},
        {ArtworkKind::kBitmap, 244, {240, 40}, {}},
        {ArtworkKind::kBitmap, 139, {16 * flags, 16}, {16, 16}},
        {ArtworkKind::kBitmap, 156, {16 * 5, 16}, {16, 16}},
        {ArtworkKind::kBitmap, 153, {16 * 6, 16}, {16, 16}},
    };
    QList<QImage> wholes;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.id);
        const QImage image = LoadArtworkImage(c.kind, c.id);
        ASSERT_FALSE(image.isNull()) << ArtworkPath(c.kind, c.id).toStdString();
        EXPECT_EQ(image.size(), c.size);
        if (!c.cell.isEmpty()) ExpectDistinct(Cells(image, c.cell));
        if (c.size.width() == c.size.height())
            wholes.push_back(image.convertToFormat(QImage::Format_ARGB32).scaled(32, 32));
    }
    ExpectDistinct(wholes);
}

TEST_F(ArtworkTest, ButtonBitmapsHaveFourDistinctBandsAndDifferFromEachOther) {
    QList<QImage> normals;
    for (int id = 235; id <= 242; ++id) {
        SCOPED_TRACE(id);
        const QImage image = LoadArtworkImage(ArtworkKind::kBitmap, id);
        ASSERT_EQ(image.size(), QSize(24, 96));
        const QList<QImage> bands = Cells(image, {24, 24});
        ExpectDistinct(bands);
        normals.push_back(bands[0]);
        CBmpButton button;
        ASSERT_TRUE(button.SetBitmap(id, true));
        EXPECT_EQ(button.size(), QSize(24, 24));
    }
    ExpectDistinct(normals);
}

TEST_F(ArtworkTest, StripsCutIntoImagesWithTheKeyColourTransparent) {
    const QList<QImage> flags = SplitImageStrip(LoadArtworkImage(ArtworkKind::kBitmap, 139));
    ASSERT_EQ(flags.size(), GetCountryCount());
    for (const QImage& flag : flags) {
        EXPECT_EQ(qAlpha(flag.pixel(0, 0)), 0);    // above the flag
        EXPECT_EQ(qAlpha(flag.pixel(8, 7)), 255);  // on it
    }
    // The node list and the country combo take the same strip.
    CComboBoxRundiAddProxy countries;
    countries.LoadCountries();
    EXPECT_EQ(countries.ImageList().size(), GetCountryCount());
    CComboBoxRundiMode modes;
    modes.LoadModes();
    EXPECT_EQ(modes.ImageList().size(), 5);
    EXPECT_EQ(qAlpha(modes.ImageList()[0].pixel(0, 0)), 0);
}

TEST_F(ArtworkTest, AnimationsHaveTheirSizesAndDistinctFrames) {
    const struct {
        int id;
        QSize size;
    } cases[] = {{146, {128, 128}}, {225, {32, 32}}, {160, {16, 16}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const QByteArray data = ReadArtwork(ArtworkKind::kGif, c.id);
        const auto gif = DecodeGif(reinterpret_cast<const uint8_t*>(data.constData()), data.size());
        ASSERT_TRUE(gif.has_value());
        EXPECT_EQ(gif->size, c.size);
        ASSERT_GE(gif->frames.size(), 2u);
        QList<QImage> frames;
        for (const GifFrame& f : gif->frames) {
            EXPECT_GE(f.delay, 5);
            frames.push_back(f.image);
        }
        ExpectDistinct(frames);
        CPictureEx picture;
        ASSERT_EQ(picture.Load(c.id, true), 1);
        EXPECT_TRUE(picture.IsPlaying());
        EXPECT_EQ(picture.GetPictureSize(), c.size);
    }
}

}  // namespace
