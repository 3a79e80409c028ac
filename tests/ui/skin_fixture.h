// A skin written by the test: every part, cell and row of its bitmaps is one solid colour of its
// own, so a grab tells which part was painted where.  The measures are those of the default skin.
#pragma once

#include <gtest/gtest.h>

#include <QImage>
#include <QString>
#include <QWidget>

#include <map>
#include <string>

#include "support/tempdir.h"
#include "ui/skin.h"

namespace skintest {

// System-button cell (column minimise, maximise, restore, close; row normal, hover, pressed).
inline QRgb SysCellColor(int column, int row) {
    return qRgb(20 + column * 60, 40 + row * 70, 90);
}
// Button part (0 left, 1 middle, 2 right) of a state row (normal, hover, pressed, disabled).
inline QRgb ButtonColor(int row, int part) {
    return qRgb(200, 10 + row * 60, 20 + part * 80);
}
// Check-box cell 1 to 8.
inline QRgb CheckCellColor(int cell) {
    return qRgb(5 + cell * 30, 250 - cell * 25, 160);
}
inline QRgb TitleColor(int part) {
    return qRgb(30 + part * 40, 100, 220);
}
inline QRgb SideColor(int half) {
    return qRgb(240, 120 + half * 60, 10);
}
inline QRgb BottomColor(int piece) {
    return qRgb(100 + piece * 50, 10, 130);
}
inline QRgb BackgroundColor() {
    return qRgb(10, 200, 30);
}

inline QImage Solid(int w, int h, QRgb c) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(c);
    return image;
}

inline void FillCell(QImage& image, int x0, int y0, int w, int h, QRgb c) {
    for (int y = y0; y < y0 + h; ++y)
        for (int x = x0; x < x0 + w; ++x) image.setPixel(x, y, c);
}

inline QImage TitleBitmap() {
    QImage image = Solid(21, 30, 0);
    FillCell(image, 0, 0, 10, 30, TitleColor(0));
    FillCell(image, 10, 0, 1, 30, TitleColor(1));
    FillCell(image, 11, 0, 10, 30, TitleColor(2));
    return image;
}

inline QImage SysButtonBitmap() {
    QImage image = Solid(112, 60, 0);
    for (int column = 0; column < 4; ++column)
        for (int row = 0; row < 3; ++row) FillCell(image, column * 28, row * 20, 28, 20, SysCellColor(column, row));
    return image;
}

inline QImage BorderBitmap() {
    QImage image = Solid(8, 1, 0);
    FillCell(image, 0, 0, 4, 1, SideColor(0));
    FillCell(image, 4, 0, 4, 1, SideColor(1));
    return image;
}

inline QImage BottomBitmap() {
    QImage image = Solid(9, 4, 0);
    FillCell(image, 0, 0, 4, 4, BottomColor(0));
    FillCell(image, 4, 0, 1, 4, BottomColor(1));
    FillCell(image, 5, 0, 4, 4, BottomColor(2));
    return image;
}

inline QImage ButtonBitmap() {
    QImage image = Solid(11, 96, 0);
    for (int row = 0; row < 4; ++row) {
        FillCell(image, 0, row * 24, 5, 24, ButtonColor(row, 0));
        FillCell(image, 5, row * 24, 1, 24, ButtonColor(row, 1));
        FillCell(image, 6, row * 24, 5, 24, ButtonColor(row, 2));
    }
    return image;
}

inline QImage CheckBoxBitmap() {
    QImage image = Solid(112, 14, 0);
    for (int cell = 1; cell <= 8; ++cell) FillCell(image, (cell - 1) * 14, 0, 14, 14, CheckCellColor(cell));
    return image;
}

inline const char* FullIni() {
    return "[dialog]\n"
           "title_left_width=10\n"
           "title_mid_width=1\n"
           "title_right_width=10\n"
           "corner_width=8\n"
           "corner_height=8\n"
           "system_button_top=5\n"
           "title_text_top=6\n"
           "title_text_color=255,255,255\n"
           "background_color=10,200,30\n"
           "[button]\n"
           "button_left_width=5\n"
           "button_mid_width=1\n"
           "button_right_width=5\n"
           "button_center_text=1\n"
           "button_normal_color=1,2,3\n"
           "[checkbox]\n"
           "checkbox_text_color=4,5,6\n"
           "[edit]\n"
           "edit_mid_color=11,12,13\n"
           "edit_hover_mid_color=21,22,23\n"
           "edit_background_normal_color=31,32,33\n"
           "edit_background_hover_color=41,42,43\n"
           "edit_background_disable_color=51,52,53\n";
}

// The files of a skin folder: name -> bitmap; res.ini apart.
inline std::map<std::string, QImage> AllBitmaps() {
    return {{"dialog-title.bmp", TitleBitmap()},
            {"dialog-sysbutton.bmp", SysButtonBitmap()},
            {"left-right-border.bmp", BorderBitmap()},
            {"bottom-border.bmp", BottomBitmap()},
            {"button.bmp", ButtonBitmap()},
            {"checkbox.bmp", CheckBoxBitmap()}};
}

inline void WriteSkin(const std::string& folder, const std::map<std::string, QImage>& bitmaps, const std::string& ini) {
    testsupport::WriteTextFile(folder + "/res.ini", ini);
    for (const auto& [name, image] : bitmaps)
        ASSERT_TRUE(image.save(QString::fromStdString(folder + "/" + name), "BMP")) << name;
}

// Starts and ends every test with the skin record as the program starts with it.
class SkinTest : public ::testing::Test {
protected:
    void SetUp() override { g_skin = SkinState(); }
    void TearDown() override { g_skin = SkinState(); }

    // Writes the skin "fixture" under a fresh root and loads it; returns LoadSkin's result.
    int LoadFixture(const std::map<std::string, QImage>& bitmaps = AllBitmaps(), const std::string& ini = FullIni()) {
        WriteSkin(root_.path() + "/fixture", bitmaps, ini);
        SetSkinRoot(QString::fromStdString(root_.path()).toStdWString().c_str());
        return LoadSkin(L"fixture");
    }

    testsupport::TempDir root_;
};

// The widget as it paints, as an image with one pixel per logical pixel.
inline QImage Grab(QWidget& widget) {
    return widget.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

}  // namespace skintest
