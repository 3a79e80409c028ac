// Writes the default skin: res.ini and the bitmaps it describes, into the folder given as the
// only argument (the build puts it at <program folder>/skins/default).  Everything is drawn pixel
// by pixel from fixed colours, so the files are the same on every run.
#include <QDir>
#include <QFile>
#include <QImage>
#include <QString>

#include <algorithm>
#include <cstdio>

#include "platform/tool_args.h"

namespace {

struct Rgb {
    int r, g, b;
};

QRgb ToRgb(Rgb c) {
    return qRgb(c.r, c.g, c.b);
}

Rgb Mix(Rgb a, Rgb b, double t) {
    auto m = [t](int x, int y) { return static_cast<int>(x + (y - x) * t + 0.5); };
    return {m(a.r, b.r), m(a.g, b.g), m(a.b, b.b)};
}

Rgb Shift(Rgb c, int d) {
    auto s = [d](int x) { return std::clamp(x + d, 0, 255); };
    return {s(c.r), s(c.g), s(c.b)};
}

QImage NewImage(int w, int h, Rgb fill) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(ToRgb(fill));
    return image;
}

void Plot(QImage& image, int x, int y, Rgb c) {
    if (x >= 0 && y >= 0 && x < image.width() && y < image.height()) image.setPixel(x, y, ToRgb(c));
}

void FillRect(QImage& image, int x0, int y0, int w, int h, Rgb c) {
    for (int y = y0; y < y0 + h; ++y)
        for (int x = x0; x < x0 + w; ++x) Plot(image, x, y, c);
}

void Outline(QImage& image, int x0, int y0, int w, int h, Rgb c) {
    for (int x = x0; x < x0 + w; ++x) {
        Plot(image, x, y0, c);
        Plot(image, x, y0 + h - 1, c);
    }
    for (int y = y0; y < y0 + h; ++y) {
        Plot(image, x0, y, c);
        Plot(image, x0 + w - 1, y, c);
    }
}

// ---- the dialog frame ----

const Rgb kFrameOutline{28, 62, 120};
const Rgb kTitleTop{96, 150, 222};
const Rgb kTitleBottom{44, 96, 172};
const Rgb kBorderInner{62, 112, 186};
constexpr int kTitleHeight = 30;
constexpr int kButtonTop = 5;
constexpr int kCellWidth = 28;
constexpr int kCellHeight = 20;

Rgb TitleAt(int y) {
    return Mix(kTitleTop, kTitleBottom, y / double(kTitleHeight - 1));
}

// 21 x 30: left part 10, middle 1, right part 10.
QImage DialogTitle() {
    QImage image = NewImage(21, kTitleHeight, kTitleTop);
    for (int y = 0; y < kTitleHeight; ++y)
        for (int x = 0; x < 21; ++x) Plot(image, x, y, TitleAt(y));
    for (int x = 0; x < 21; ++x) {
        Plot(image, x, 0, kFrameOutline);
        Plot(image, x, 1, Shift(TitleAt(1), 40));
    }
    for (int y = 0; y < kTitleHeight; ++y) {
        Plot(image, 0, y, kFrameOutline);
        Plot(image, 20, y, kFrameOutline);
    }
    // A light edge on the left part and a shade on the right part give the caption some depth.
    for (int y = 1; y < kTitleHeight; ++y) {
        Plot(image, 1, y, Shift(TitleAt(y), 30));
        Plot(image, 19, y, Shift(TitleAt(y), -20));
    }
    return image;
}

// 112 x 60: columns minimise, maximise, restore, close; rows normal, hover, pressed.
QImage DialogSysButton() {
    QImage image = NewImage(4 * kCellWidth, 3 * kCellHeight, kTitleTop);
    const Rgb glyph{255, 255, 255};
    for (int column = 0; column < 4; ++column) {
        for (int row = 0; row < 3; ++row) {
            const int x0 = column * kCellWidth;
            const int y0 = row * kCellHeight;
            // The normal look is the caption behind the button; hover lightens, pressed darkens,
            // and the close button turns red.
            for (int y = 0; y < kCellHeight; ++y) {
                Rgb c = TitleAt(kButtonTop + y);
                if (column == 3 && row > 0) c = Mix(Rgb{232, 84, 70}, Rgb{176, 40, 32}, y / double(kCellHeight - 1));
                if (row == 1 && column != 3) c = Shift(c, 36);
                if (row == 2) c = Shift(c, -36);
                for (int x = 0; x < kCellWidth; ++x) Plot(image, x0 + x, y0 + y, c);
            }
            if (row > 0) Outline(image, x0, y0, kCellWidth, kCellHeight, Shift(kFrameOutline, row == 1 ? 40 : 0));
            const int gx = x0 + 9 + (row == 2 ? 1 : 0);
            const int gy = y0 + 5 + (row == 2 ? 1 : 0);
            switch (column) {
            case 0: FillRect(image, gx, gy + 8, 10, 2, glyph); break;
            case 1:
                Outline(image, gx, gy, 10, 9, glyph);
                FillRect(image, gx, gy + 1, 10, 1, glyph);
                break;
            case 2:
                Outline(image, gx + 3, gy, 7, 6, glyph);
                FillRect(image, gx, gy + 3, 7, 6, Shift(TitleAt(kButtonTop + 8), row == 1 ? 36 : row == 2 ? -36 : 0));
                Outline(image, gx, gy + 3, 7, 6, glyph);
                break;
            case 3:
                for (int i = 0; i < 9; ++i) {
                    Plot(image, gx + i, gy + i, glyph);
                    Plot(image, gx + i + 1, gy + i, glyph);
                    Plot(image, gx + 9 - i, gy + i, glyph);
                    Plot(image, gx + 8 - i, gy + i, glyph);
                }
                break;
            }
        }
    }
    return image;
}

// 8 x 1: the left border (outline outside) and the right border (outline outside), 4 each.
QImage LeftRightBorder() {
    QImage image = NewImage(8, 1, kBorderInner);
    const Rgb columns[4] = {kFrameOutline, Shift(kBorderInner, 24), kBorderInner, Shift(kBorderInner, -24)};
    for (int i = 0; i < 4; ++i) {
        Plot(image, i, 0, columns[i]);
        Plot(image, 7 - i, 0, columns[i]);
    }
    // The inner columns differ, so the two halves are told apart when the window is mirrored.
    Plot(image, 4, 0, Shift(kBorderInner, -12));
    return image;
}

// 9 x 4: left corner (4 columns), the column that is stretched, right corner (4 columns).
QImage BottomBorder() {
    QImage image = NewImage(9, 4, kBorderInner);
    const Rgb sides[4] = {kFrameOutline, Shift(kBorderInner, 24), kBorderInner, Shift(kBorderInner, -24)};
    for (int y = 0; y < 4; ++y) {
        const Rgb row = y == 3 ? kFrameOutline : Shift(kBorderInner, -8 * y);
        for (int x = 0; x < 9; ++x) Plot(image, x, y, row);
        if (y == 3) continue;
        for (int i = 0; i < 4; ++i) {
            if (i == 0) {
                Plot(image, 0, y, kFrameOutline);
                Plot(image, 8, y, kFrameOutline);
            } else if (y == 0) {
                Plot(image, i, y, sides[i]);
                Plot(image, 8 - i, y, sides[i]);
            }
        }
    }
    // Rounded look at the lower corners.
    Plot(image, 1, 2, Shift(kFrameOutline, 30));
    Plot(image, 7, 2, Shift(kFrameOutline, 10));
    return image;
}

// ---- push button: 11 x 96, parts 5 | 1 | 5, rows normal, hover, pressed, disabled of 24 ----

QImage Button() {
    constexpr int kRow = 24;
    QImage image = NewImage(11, 4 * kRow, Rgb{255, 255, 255});
    struct Look {
        Rgb top, bottom, border;
    };
    const Look looks[4] = {
        {{252, 252, 254}, {222, 228, 240}, {128, 150, 186}},
        {{255, 249, 232}, {250, 222, 172}, {214, 156, 74}},
        {{238, 200, 146}, {252, 230, 190}, {184, 124, 52}},
        {{238, 238, 238}, {232, 232, 232}, {190, 190, 190}},
    };
    for (int row = 0; row < 4; ++row) {
        const Look& look = looks[row];
        const int y0 = row * kRow;
        for (int y = 0; y < kRow; ++y)
            for (int x = 0; x < 11; ++x) Plot(image, x, y0 + y, Mix(look.top, look.bottom, y / double(kRow - 1)));
        Outline(image, 0, y0, 11, kRow, look.border);
        // Round the corners by one pixel: the corner takes the colour behind the button.
        const Rgb behind{240, 244, 250};
        Plot(image, 0, y0, behind);
        Plot(image, 10, y0, behind);
        Plot(image, 0, y0 + kRow - 1, behind);
        Plot(image, 10, y0 + kRow - 1, behind);
        Plot(image, 1, y0 + 1, look.border);
        Plot(image, 9, y0 + 1, look.border);
        Plot(image, 1, y0 + kRow - 2, look.border);
        Plot(image, 9, y0 + kRow - 2, look.border);
    }
    return image;
}

// ---- check box: 112 x 14, cells unchecked normal, hover, pressed, disabled, then checked ----

QImage CheckBox() {
    constexpr int kCell = 14;
    QImage image = NewImage(8 * kCell, kCell, Rgb{240, 244, 250});
    const Rgb borders[4] = {{118, 138, 170}, {214, 156, 74}, {184, 124, 52}, {190, 190, 190}};
    const Rgb fills[4] = {{255, 255, 255}, {255, 248, 234}, {246, 226, 196}, {236, 236, 236}};
    for (int cell = 0; cell < 8; ++cell) {
        const int state = cell % 4;
        const bool checked = cell >= 4;
        const int x0 = cell * kCell;
        FillRect(image, x0 + 1, 1, 11, 11, fills[state]);
        Outline(image, x0, 0, 13, 13, borders[state]);
        if (!checked) continue;
        const Rgb mark = state == 3 ? Rgb{160, 160, 160} : Rgb{34, 92, 178};
        // A tick: down from (3,6) to (5,8), then up to (10,3), two pixels thick.
        for (int i = 0; i <= 2; ++i) {
            Plot(image, x0 + 3 + i, 6 + i, mark);
            Plot(image, x0 + 3 + i, 7 + i, mark);
        }
        for (int i = 0; i <= 5; ++i) {
            Plot(image, x0 + 5 + i, 8 - i, mark);
            Plot(image, x0 + 5 + i, 9 - i, mark);
        }
    }
    return image;
}

const char kResIni[] =
    "; The default skin.  Widths and heights are pixels; colours are r,g,b.\n"
    "[dialog]\n"
    "title_left_width=10\n"
    "title_mid_width=1\n"
    "title_right_width=10\n"
    "corner_width=8\n"
    "corner_height=8\n"
    "system_button_top=5\n"
    "title_text_top=8\n"
    "title_text_color=255,255,255\n"
    "background_color=240,244,250\n"
    "\n"
    "[button]\n"
    "button_left_width=5\n"
    "button_mid_width=1\n"
    "button_right_width=5\n"
    "button_center_text=1\n"
    "button_normal_color=30,40,60\n"
    "button_active_color=110,58,0\n"
    "button_push_color=110,58,0\n"
    "button_disabled_color=150,150,150\n"
    "button_transparent_color=255,0,255\n"
    "\n"
    "[checkbox]\n"
    "checkbox_text_color=30,40,60\n"
    "\n"
    "[edit]\n"
    "edit_up_color=240,189,136\n"
    "edit_mid_color=243,204,163\n"
    "edit_down_color=250,229,207\n"
    "edit_hover_up_color=250,147,147\n"
    "edit_hover_mid_color=252,184,184\n"
    "edit_hover_down_color=252,215,215\n"
    "edit_background_normal_color=255,255,255\n"
    "edit_background_hover_color=252,239,226\n"
    "edit_background_disable_color=233,233,233\n";

bool Save(const QString& folder, const char* name, const QImage& image) {
    const QString path = folder + QLatin1Char('/') + QLatin1String(name);
    if (image.save(path, "BMP")) return true;
    std::fprintf(stderr, "gen_skin: cannot write %s\n", path.toLocal8Bit().constData());
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    platform::ToolArgs args("gen-skin",
                            "usage: gen-skin FOLDER\n"
                            "Draws the default skin (res.ini and its bitmaps) into FOLDER, made when missing;\n"
                            "the build draws it into skins/default beside the program.\n",
                            {}, 1, 1);
    if (const auto status = args.Parse(argc, argv)) return *status;
    const QString folder = QString::fromStdString(args.positional()[0]);
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "gen-skin: cannot make %s\n", args.positional()[0].c_str());
        return 1;
    }
    QFile ini(folder + QStringLiteral("/res.ini"));
    if (!ini.open(QIODevice::WriteOnly | QIODevice::Truncate) || ini.write(kResIni) != qint64(sizeof(kResIni) - 1)) {
        std::fprintf(stderr, "gen_skin: cannot write res.ini\n");
        return 1;
    }
    ini.close();
    const bool ok =
        Save(folder, "dialog-title.bmp", DialogTitle()) && Save(folder, "dialog-sysbutton.bmp", DialogSysButton()) &&
        Save(folder, "left-right-border.bmp", LeftRightBorder()) && Save(folder, "bottom-border.bmp", BottomBorder()) &&
        Save(folder, "button.bmp", Button()) && Save(folder, "checkbox.bmp", CheckBox());
    return ok ? 0 : 1;
}
