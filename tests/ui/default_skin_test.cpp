// The default skin the build draws into the program folder.
#include <gtest/gtest.h>

#include <QImage>
#include <QRect>
#include <QString>

#include <string>
#include <vector>

#include "skin_fixture.h"
#include "support/child.h"
#include "support/tempdir.h"
#include "ui/skin.h"
#include "ui/skin_dialog.h"

using skintest::SkinTest;

namespace {

const std::string kSkinsRoot = std::string(ZORVANE_BUILD_DIR) + "/skins";
const std::string kGenerator = std::string(ZORVANE_BUILD_DIR) + "/generators/gen-skin";

std::vector<QRect> Grid(int columns, int rows, int w, int h) {
    std::vector<QRect> cells;
    for (int row = 0; row < rows; ++row)
        for (int column = 0; column < columns; ++column) cells.emplace_back(column * w, row * h, w, h);
    return cells;
}

TEST(DefaultSkin, EveryBitmapHasItsSizeAndDistinctCells) {
    struct Asset {
        const char* file;
        QSize size;
        std::vector<QRect> cells;  // parts that must all differ
    };
    const Asset assets[] = {
        {"dialog-title.bmp", {21, 30}, {{0, 0, 10, 30}, {11, 0, 10, 30}}},
        {"dialog-sysbutton.bmp", {112, 60}, Grid(4, 3, 28, 20)},
        {"left-right-border.bmp", {8, 1}, Grid(2, 1, 4, 1)},
        {"bottom-border.bmp", {9, 4}, {{0, 0, 4, 4}, {5, 0, 4, 4}}},
        {"button.bmp", {11, 96}, Grid(1, 4, 11, 24)},
        {"checkbox.bmp", {112, 14}, Grid(8, 1, 14, 14)},
    };
    for (const Asset& a : assets) {
        SCOPED_TRACE(a.file);
        const QImage image(QString::fromStdString(kSkinsRoot + "/default/" + a.file));
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.size(), a.size);
        for (size_t i = 0; i < a.cells.size(); ++i)
            for (size_t j = i + 1; j < a.cells.size(); ++j)
                EXPECT_NE(image.copy(a.cells[i]), image.copy(a.cells[j])) << "cells " << i << " and " << j;
    }
}

TEST_F(SkinTest, DefaultSkinLoadsWhole) {
    SetSkinRoot(QString::fromStdString(kSkinsRoot).toStdWString().c_str());
    ASSERT_EQ(LoadSkin(L"default"), 1);
    EXPECT_EQ(g_skin.dialogUsable, 1);
    EXPECT_EQ(g_skin.buttonUsable, 1);
    EXPECT_EQ(g_skin.checkBoxUsable, 1);
    EXPECT_EQ(g_skin.editUsable, 1);
    EXPECT_EQ(g_skin.dialog.titleLeftWidth + g_skin.dialog.titleMidWidth + g_skin.dialog.titleRightWidth, 21);
    EXPECT_EQ(g_skin.dialog.sysButtonCellWidth, 28);
    EXPECT_EQ(g_skin.dialog.sysButtonCellHeight, 20);
    EXPECT_EQ(g_skin.button.leftWidth + g_skin.button.midWidth + g_skin.button.rightWidth, 11);
    EXPECT_EQ(g_skin.button.cellHeight, 24);
    EXPECT_EQ(g_skin.checkBox.cellWidth, 14);

    // The system buttons sit in the caption strip, and a window shows their cells unscaled.
    const SkinDialogGroup& d = g_skin.dialog;
    EXPECT_LE(d.sysButtonTop + d.sysButtonCellHeight, d.TitleHeight());
    CSkinDialog dialog(nullptr, Qt::WindowTitleHint | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint |
                                    Qt::WindowCloseButtonHint);
    dialog.ResizeClient(QSize(300, 200));
    const QImage grab = skintest::Grab(dialog);
    const int columns[3] = {3, 1, 0};
    for (int slot = 0; slot < 3; ++slot) {
        const QRect cell(columns[slot] * 28, 0, 28, 20);
        EXPECT_EQ(grab.copy(dialog.GetSystemButtonRect(slot)),
                  d.sysButton.copy(cell).convertToFormat(QImage::Format_RGB32))
            << slot;
    }
}

// The generator writes the same bytes on every run, so builds can be compared.
TEST(DefaultSkin, GeneratorIsReproducible) {
    testsupport::TempDir out;
    for (const char* run : {"a", "b"}) {
        std::string output;
        ASSERT_EQ(
            testsupport::RunProgram({kGenerator, out / run}, {{"ASAN_OPTIONS", "detect_leaks=0"}}, "", 30000, &output),
            0)
            << output;
    }
    for (const char* file : {"res.ini", "dialog-title.bmp", "dialog-sysbutton.bmp", "left-right-border.bmp",
                             "bottom-border.bmp", "button.bmp", "checkbox.bmp"}) {
        const std::string a = testsupport::ReadTextFile(out / ("a/" + std::string(file)));
        EXPECT_FALSE(a.empty()) << file;
        EXPECT_EQ(a, testsupport::ReadTextFile(out / ("b/" + std::string(file)))) << file;
        EXPECT_EQ(a, testsupport::ReadTextFile(kSkinsRoot + "/default/" + file)) << file;
    }
}

}  // namespace
