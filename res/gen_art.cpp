// Writes the program's artwork into <out>/res: bitmap_<id>.bmp, icon_<id>.png, gif_<id>.gif.
// Plain shapes only (no text, no time stamps), so every build writes the same bytes.
//   gen-art <out folder>
#include <gif_lib.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QtMath>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/tool_args.h"

#include "account/country.h"

namespace {

const QColor kKey(255, 0, 255);  // transparent in 16 x 16 strips
QString g_dir;
bool g_ok = true;
constexpr int kDotsPerMeter = 3780;

void Fail(const QString& what) {
    std::fprintf(stderr, "gen-art: %s\n", qPrintable(what));
    g_ok = false;
}

void SaveBitmap(int id, const QImage& image) {
    const QString path = g_dir + QStringLiteral("/bitmap_%1.bmp").arg(id);
    if (!image.convertToFormat(QImage::Format_RGB888).save(path, "BMP")) Fail("cannot write " + path);
}

void SaveIcon(int id, const QImage& image) {
    const QString path = g_dir + QStringLiteral("/icon_%1.png").arg(id);
    if (!image.save(path, "PNG")) Fail("cannot write " + path);
}

QImage Canvas(int w, int h, QColor fill) {
    QImage image(w, h, QImage::Format_ARGB32);
    // 96 dpi in the files' headers, whatever Qt would take without a screen.
    image.setDotsPerMeterX(kDotsPerMeter);
    image.setDotsPerMeterY(kDotsPerMeter);
    image.fill(fill);
    return image;
}

// ---- flags: 16 x 11 in a 16 x 16 cell, key colour above and below ----

using FlagDraw = std::function<void(QPainter&, const QRect&)>;

FlagDraw H(std::initializer_list<QColor> c) {
    std::vector<QColor> colours(c);
    return [colours](QPainter& p, const QRect& r) {
        const int n = static_cast<int>(colours.size());
        for (int i = 0; i < n; ++i) {
            const int y0 = r.top() + r.height() * i / n, y1 = r.top() + r.height() * (i + 1) / n;
            p.fillRect(QRect(r.left(), y0, r.width(), y1 - y0), colours[i]);
        }
    };
}

FlagDraw V(std::initializer_list<QColor> c) {
    std::vector<QColor> colours(c);
    return [colours](QPainter& p, const QRect& r) {
        const int n = static_cast<int>(colours.size());
        for (int i = 0; i < n; ++i) {
            const int x0 = r.left() + r.width() * i / n, x1 = r.left() + r.width() * (i + 1) / n;
            p.fillRect(QRect(x0, r.top(), x1 - x0, r.height()), colours[i]);
        }
    };
}

// A base drawing plus a small mark.
FlagDraw With(FlagDraw base, std::function<void(QPainter&, const QRect&)> mark) {
    return [base, mark](QPainter& p, const QRect& r) {
        base(p, r);
        mark(p, r);
    };
}

void Dot(QPainter& p, int x, int y, int size, QColor c) {
    p.fillRect(x, y, size, size, c);
}

void Disc(QPainter& p, QPoint centre, int radius, QColor c) {
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawEllipse(centre, radius, radius);
}

void NordicCross(QPainter& p, const QRect& r, QColor field, QColor border, QColor cross) {
    p.fillRect(r, field);
    if (border.isValid()) {
        p.fillRect(r.left() + 3, r.top(), 5, r.height(), border);
        p.fillRect(r.left(), r.top() + 3, r.width(), 5, border);
    }
    p.fillRect(r.left() + 4, r.top(), 3, r.height(), cross);
    p.fillRect(r.left(), r.top() + 4, r.width(), 3, cross);
}

void UnionCanton(QPainter& p, const QRect& r) {
    p.fillRect(r, QColor(1, 33, 105));
    p.setPen(QPen(Qt::white, 2));
    p.drawLine(r.topLeft(), r.bottomRight());
    p.drawLine(r.bottomLeft(), r.topRight());
    const QPoint c = r.center();
    p.fillRect(c.x() - 1, r.top(), 3, r.height(), Qt::white);
    p.fillRect(r.left(), c.y() - 1, r.width(), 3, Qt::white);
    p.fillRect(c.x(), r.top(), 1, r.height(), QColor(200, 16, 46));
    p.fillRect(r.left(), c.y(), r.width(), 1, QColor(200, 16, 46));
}

const std::map<std::string, FlagDraw>& Flags() {
    const QColor red(206, 17, 38), white(Qt::white), blue(0, 56, 168), navy(1, 33, 105), yellow(255, 206, 0),
        green(0, 122, 61), black(Qt::black), sky(116, 172, 223), orange(255, 153, 51), gold(221, 175, 33);
    static const std::map<std::string, FlagDraw> flags = {
        {"CN", With(H({QColor(222, 41, 16)}), [=](QPainter& p, const QRect& r) { Dot(p, r.left() + 2, r.top() + 2, 3, yellow); Dot(p, r.left() + 6, r.top() + 1, 1, yellow); Dot(p, r.left() + 6, r.top() + 5, 1, yellow); })},
        {"US", [=](QPainter& p, const QRect& r) {
             for (int i = 0; i < r.height(); ++i) p.fillRect(r.left(), r.top() + i, r.width(), 1, i % 2 ? white : QColor(178, 34, 52));
             p.fillRect(r.left(), r.top(), 7, 6, QColor(60, 59, 110));
             for (int y = 1; y < 6; y += 2) for (int x = 1; x < 7; x += 2) Dot(p, r.left() + x, r.top() + y, 1, white);
         }},
        {"GB", [=](QPainter& p, const QRect& r) { UnionCanton(p, r); }},
        {"FR", V({QColor(0, 35, 149), white, QColor(237, 41, 57)})},
        {"GR", [=](QPainter& p, const QRect& r) {
             const QColor b(13, 94, 175);
             for (int i = 0; i < 9; ++i) p.fillRect(r.left(), r.top() + i * r.height() / 9, r.width(), (i + 1) * r.height() / 9 - i * r.height() / 9, i % 2 ? white : b);
             p.fillRect(r.left(), r.top(), 6, 6, b);
             p.fillRect(r.left() + 2, r.top(), 2, 6, white);
             p.fillRect(r.left(), r.top() + 2, 6, 2, white);
         }},
        {"NL", H({QColor(174, 28, 40), white, QColor(33, 70, 139)})},
        {"NO", [=](QPainter& p, const QRect& r) { NordicCross(p, r, QColor(186, 12, 47), white, QColor(0, 32, 91)); }},
        {"DE", H({black, QColor(221, 0, 0), QColor(255, 206, 0)})},
        {"UA", H({QColor(0, 87, 183), QColor(255, 215, 0)})},
        {"RU", H({white, QColor(0, 57, 166), QColor(213, 43, 30)})},
        {"TH", [=](QPainter& p, const QRect& r) {
             const int h = r.height();
             p.fillRect(r, QColor(165, 25, 49));
             p.fillRect(r.left(), r.top() + 2, r.width(), h - 4, white);
             p.fillRect(r.left(), r.top() + 4, r.width(), h - 8, QColor(45, 42, 74));
         }},
        {"IN", With(H({orange, white, QColor(19, 136, 8)}), [=](QPainter& p, const QRect& r) { Dot(p, r.center().x() - 1, r.center().y() - 1, 3, QColor(0, 0, 128)); })},
        {"KR", With(H({white}), [=](QPainter& p, const QRect& r) {
             Disc(p, r.center() + QPoint(1, 1), 3, QColor(205, 46, 58));
             p.fillRect(r.center().x() - 2, r.center().y() + 1, 6, 3, QColor(0, 71, 160));
             Dot(p, r.left() + 1, r.top() + 1, 2, black); Dot(p, r.right() - 2, r.top() + 1, 2, black);
             Dot(p, r.left() + 1, r.bottom() - 2, 2, black); Dot(p, r.right() - 2, r.bottom() - 2, 2, black);
         })},
        {"SG", With(H({QColor(239, 51, 64), white}), [=](QPainter& p, const QRect& r) { Dot(p, r.left() + 2, r.top() + 1, 3, white); Dot(p, r.left() + 3, r.top() + 2, 1, QColor(239, 51, 64)); })},
        {"JP", With(H({white}), [=](QPainter& p, const QRect& r) { Disc(p, r.center() + QPoint(1, 1), 3, QColor(188, 0, 45)); })},
        {"PH", With(H({QColor(0, 56, 168), QColor(206, 17, 38)}), [=](QPainter& p, const QRect& r) {
             p.setPen(Qt::NoPen); p.setBrush(white);
             p.drawPolygon(QPolygon({r.topLeft(), QPoint(r.left() + 7, r.center().y()), r.bottomLeft() + QPoint(0, 1)}));
             Dot(p, r.left() + 2, r.center().y() - 1, 2, yellow);
         })},
        {"MY", [=](QPainter& p, const QRect& r) {
             for (int i = 0; i < r.height(); ++i) p.fillRect(r.left(), r.top() + i, r.width(), 1, i % 2 ? white : QColor(204, 0, 1));
             p.fillRect(r.left(), r.top(), 8, 6, QColor(1, 0, 102));
             Dot(p, r.left() + 3, r.top() + 2, 2, yellow);
         }},
        {"IT", V({QColor(0, 146, 70), white, QColor(206, 43, 55)})},
        {"ES", [=](QPainter& p, const QRect& r) { p.fillRect(r, QColor(170, 21, 27)); p.fillRect(r.left(), r.top() + 3, r.width(), 5, QColor(241, 191, 0)); }},
        {"BR", With(H({QColor(0, 156, 59)}), [=](QPainter& p, const QRect& r) {
             p.setPen(Qt::NoPen); p.setBrush(QColor(255, 223, 0));
             const QPoint c = r.center();
             p.drawPolygon(QPolygon({QPoint(r.left() + 1, c.y()), QPoint(c.x(), r.top() + 1), QPoint(r.right() - 1, c.y()), QPoint(c.x(), r.bottom() - 1)}));
             Disc(p, c, 2, QColor(0, 39, 118));
         })},
        {"TW", With(H({QColor(254, 0, 0)}), [=](QPainter& p, const QRect& r) { p.fillRect(r.left(), r.top(), 8, 6, QColor(0, 0, 149)); Dot(p, r.left() + 3, r.top() + 2, 2, white); })},
        {"HK", With(H({QColor(222, 41, 16)}), [=](QPainter& p, const QRect& r) {
             const QPoint c = r.center();
             Dot(p, c.x() - 1, c.y() - 3, 2, white); Dot(p, c.x() + 2, c.y() - 1, 2, white); Dot(p, c.x() + 1, c.y() + 2, 2, white);
             Dot(p, c.x() - 3, c.y() + 2, 2, white); Dot(p, c.x() - 4, c.y() - 1, 2, white);
         })},
        {"MO", With(H({QColor(0, 120, 94)}), [=](QPainter& p, const QRect& r) {
             const QPoint c = r.center();
             p.fillRect(c.x() - 3, c.y() + 1, 7, 2, white); Dot(p, c.x() - 1, c.y() - 2, 3, white);
             Dot(p, c.x() - 4, r.top() + 1, 1, yellow); Dot(p, c.x(), r.top() + 1, 1, yellow); Dot(p, c.x() + 4, r.top() + 1, 1, yellow);
         })},
        {"LA", With([=](QPainter& p, const QRect& r) { p.fillRect(r, QColor(206, 17, 38)); p.fillRect(r.left(), r.top() + 3, r.width(), 5, QColor(0, 40, 104)); },
                    [=](QPainter& p, const QRect& r) { Disc(p, r.center() + QPoint(1, 1), 2, white); })},
        {"VN", With(H({QColor(218, 37, 29)}), [=](QPainter& p, const QRect& r) {
             const QPoint c = r.center();
             p.fillRect(c.x() - 1, c.y() - 3, 3, 6, QColor(255, 255, 0)); p.fillRect(c.x() - 3, c.y() - 1, 7, 2, QColor(255, 255, 0));
         })},
        {"ID", H({QColor(206, 17, 38), white})},
        {"TR", With(H({QColor(227, 10, 23)}), [=](QPainter& p, const QRect& r) {
             const QPoint c = r.center();
             Disc(p, QPoint(c.x() - 2, c.y()), 3, white); Disc(p, QPoint(c.x() - 1, c.y()), 2, QColor(227, 10, 23));
             Dot(p, c.x() + 2, c.y() - 1, 2, white);
         })},
        {"PT", [=](QPainter& p, const QRect& r) {
             p.fillRect(r, QColor(255, 0, 0)); p.fillRect(r.left(), r.top(), 6, r.height(), QColor(0, 102, 0));
             Disc(p, QPoint(r.left() + 6, r.center().y()), 2, QColor(255, 204, 0));
         }},
        {"SE", [=](QPainter& p, const QRect& r) { NordicCross(p, r, QColor(0, 106, 167), QColor(), QColor(254, 204, 0)); }},
        {"LU", H({QColor(237, 41, 57), white, QColor(0, 161, 222)})},
        {"AU", [=](QPainter& p, const QRect& r) {
             p.fillRect(r, QColor(0, 0, 139)); UnionCanton(p, QRect(r.left(), r.top(), 8, 6));
             Dot(p, r.left() + 3, r.bottom() - 2, 2, white); Dot(p, r.right() - 3, r.top() + 2, 1, white);
             Dot(p, r.right() - 2, r.center().y(), 1, white); Dot(p, r.right() - 4, r.bottom() - 1, 1, white);
         }},
        {"NZ", [=](QPainter& p, const QRect& r) {
             p.fillRect(r, QColor(1, 33, 105)); UnionCanton(p, QRect(r.left(), r.top(), 8, 6));
             Dot(p, r.right() - 3, r.top() + 2, 2, QColor(200, 16, 46)); Dot(p, r.right() - 5, r.center().y(), 2, QColor(200, 16, 46));
             Dot(p, r.right() - 2, r.center().y() + 1, 1, QColor(200, 16, 46)); Dot(p, r.right() - 3, r.bottom() - 2, 2, QColor(200, 16, 46));
         }},
        {"CA", [=](QPainter& p, const QRect& r) {
             p.fillRect(r, white); p.fillRect(r.left(), r.top(), 4, r.height(), QColor(216, 6, 33));
             p.fillRect(r.right() - 3, r.top(), 4, r.height(), QColor(216, 6, 33));
             const QPoint c = r.center();
             p.fillRect(c.x() - 2, c.y() - 2, 5, 4, QColor(216, 6, 33)); p.fillRect(c.x(), c.y() + 2, 1, 2, QColor(216, 6, 33));
         }},
        {"MX", With(V({QColor(0, 104, 71), white, QColor(206, 17, 38)}), [=](QPainter& p, const QRect& r) { Dot(p, r.center().x() - 1, r.center().y() - 1, 3, QColor(140, 90, 40)); })},
        {"AR", With(H({sky, white, sky}), [=](QPainter& p, const QRect& r) { Dot(p, r.center().x() - 1, r.center().y() - 1, 3, QColor(246, 180, 14)); })},
        {"PE", V({QColor(217, 16, 35), white, QColor(217, 16, 35)})},
        {"PA", [=](QPainter& p, const QRect& r) {
             const int w = r.width() / 2, h = r.height() / 2;
             p.fillRect(r, white);
             p.fillRect(r.left() + w, r.top(), r.width() - w, h, QColor(210, 16, 52));
             p.fillRect(r.left(), r.top() + h, w, r.height() - h, QColor(0, 82, 147));
             Dot(p, r.left() + 3, r.top() + 2, 2, QColor(0, 82, 147)); Dot(p, r.left() + w + 3, r.top() + h + 2, 2, QColor(210, 16, 52));
         }},
        {"EG", With(H({QColor(206, 17, 38), white, black}), [=](QPainter& p, const QRect& r) { Dot(p, r.center().x() - 1, r.center().y() - 1, 3, QColor(192, 147, 0)); })},
        {"ZA", [=](QPainter& p, const QRect& r) {
             p.fillRect(r.left(), r.top(), r.width(), r.height() / 2, QColor(224, 60, 49));
             p.fillRect(r.left(), r.top() + r.height() / 2, r.width(), r.height() - r.height() / 2, QColor(0, 35, 149));
             p.fillRect(r.left(), r.center().y() - 1, r.width(), 3, QColor(0, 119, 73));
             p.setPen(Qt::NoPen); p.setBrush(QColor(255, 184, 28));
             p.drawPolygon(QPolygon({r.topLeft(), QPoint(r.left() + 6, r.center().y()), r.bottomLeft() + QPoint(0, 1)}));
             p.setBrush(black);
             p.drawPolygon(QPolygon({r.topLeft() + QPoint(0, 2), QPoint(r.left() + 4, r.center().y()), r.bottomLeft() + QPoint(0, -1)}));
         }},
        {"AT", H({QColor(237, 41, 57), white, QColor(237, 41, 57)})},
        {"RO", V({QColor(0, 43, 127), QColor(252, 209, 22), QColor(206, 17, 38)})},
    };
    (void)gold;
    (void)navy;
    (void)blue;
    (void)yellow;
    (void)green;
    return flags;
}

void WriteFlags() {
    const int count = GetCountryCount();
    QImage strip = Canvas(16 * count, 16, kKey);
    QPainter p(&strip);
    p.setRenderHint(QPainter::Antialiasing, false);
    for (int i = 0; i < count; ++i) {
        const std::string code = CountryTable[i].code;
        const auto it = Flags().find(code);
        if (it == Flags().end()) {
            Fail(QStringLiteral("no flag drawn for country %1").arg(QString::fromStdString(code)));
            continue;
        }
        const QRect r(i * 16, 2, 16, 11);
        p.save();
        p.setClipRect(r);
        it->second(p, r);
        p.restore();
        // A thin frame so light flags stand out from the list.
        p.setPen(QColor(120, 120, 120));
        p.setBrush(Qt::NoBrush);
        p.drawRect(r.adjusted(0, 0, -1, -1));
    }
    p.end();
    SaveBitmap(139, strip);
}

// ---- small glyphs, drawn into a rectangle ----

enum class Glyph {
    kPlus,
    kMinus,
    kHeart,
    kPencil,
    kPower,
    kMenu,
    kGear,
    kBars,
    kGlobe,
    kList,
    kList2,
    kWindow,
    kWindowDot,
    kInfo,
    kLog,
    kRoute,
    kCheck,
    kCross,
    kWarning,
    kPin
};

void DrawGlyph(QPainter& p, Glyph g, const QRectF& r, QColor c) {
    const qreal s = std::min(r.width(), r.height());
    const QPointF o = r.center();
    const qreal w = std::max<qreal>(1.0, s / 8);
    QPen pen(c, w, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    const auto at = [&](qreal x, qreal y) { return QPointF(o.x() + x * s / 2, o.y() + y * s / 2); };
    switch (g) {
    case Glyph::kPlus:
        p.drawLine(at(-0.7, 0), at(0.7, 0));
        p.drawLine(at(0, -0.7), at(0, 0.7));
        break;
    case Glyph::kMinus: p.drawLine(at(-0.7, 0), at(0.7, 0)); break;
    case Glyph::kHeart: {
        QPainterPath path(at(0, 0.7));
        path.cubicTo(at(-1.1, -0.1), at(-0.5, -0.9), at(0, -0.35));
        path.cubicTo(at(0.5, -0.9), at(1.1, -0.1), at(0, 0.7));
        p.fillPath(path, c);
        break;
    }
    case Glyph::kPencil:
        p.drawLine(at(-0.6, 0.6), at(0.5, -0.5));
        p.drawLine(at(-0.7, 0.7), at(-0.5, 0.7));
        break;
    case Glyph::kPower:
        p.drawArc(QRectF(at(-0.6, -0.5), at(0.6, 0.7)), 120 * 16, 300 * 16);
        p.drawLine(at(0, -0.75), at(0, 0.05));
        break;
    case Glyph::kMenu:
        for (qreal y : {-0.5, 0.0, 0.5}) p.drawLine(at(-0.65, y), at(0.65, y));
        break;
    case Glyph::kGear:
        p.drawEllipse(QRectF(at(-0.4, -0.4), at(0.4, 0.4)));
        for (int i = 0; i < 8; ++i) {
            const qreal a = i * M_PI / 4;
            p.drawLine(at(0.45 * std::cos(a), 0.45 * std::sin(a)), at(0.75 * std::cos(a), 0.75 * std::sin(a)));
        }
        break;
    case Glyph::kBars:
        for (int i = 0; i < 3; ++i)
            p.fillRect(QRectF(at(-0.7 + i * 0.5, 0.6 - (i + 1) * 0.4), at(-0.4 + i * 0.5, 0.7)), c);
        break;
    case Glyph::kGlobe:
        p.drawEllipse(QRectF(at(-0.75, -0.75), at(0.75, 0.75)));
        p.drawEllipse(QRectF(at(-0.3, -0.75), at(0.3, 0.75)));
        p.drawLine(at(-0.75, 0), at(0.75, 0));
        break;
    case Glyph::kList:
        for (qreal y : {-0.5, 0.0, 0.5}) {
            p.fillRect(QRectF(at(-0.75, y - 0.1), at(-0.5, y + 0.1)), c);
            p.drawLine(at(-0.3, y), at(0.75, y));
        }
        break;
    case Glyph::kList2:
        for (qreal y : {-0.5, 0.0, 0.5}) p.drawLine(at(-0.3, y), at(0.75, y));
        p.drawLine(at(-0.75, -0.6), at(-0.75, 0.6));
        break;
    case Glyph::kWindow:
    case Glyph::kWindowDot:
        p.drawRect(QRectF(at(-0.75, -0.6), at(0.75, 0.6)));
        p.fillRect(QRectF(at(-0.75, -0.6), at(0.75, -0.3)), c);
        if (g == Glyph::kWindowDot) p.fillRect(QRectF(at(0.1, 0.0), at(0.5, 0.4)), QColor(220, 0, 0));
        break;
    case Glyph::kInfo:
        p.drawEllipse(QRectF(at(-0.75, -0.75), at(0.75, 0.75)));
        p.drawLine(at(0, -0.1), at(0, 0.5));
        p.fillRect(QRectF(at(-0.1, -0.5), at(0.1, -0.3)), c);
        break;
    case Glyph::kLog:
        p.drawRect(QRectF(at(-0.55, -0.75), at(0.55, 0.75)));
        for (qreal y : {-0.35, 0.0, 0.35}) p.drawLine(at(-0.3, y), at(0.3, y));
        break;
    case Glyph::kRoute:
        p.drawLine(at(-0.6, 0.6), at(0.0, 0.0));
        p.drawLine(at(0.0, 0.0), at(0.6, -0.6));
        p.fillRect(QRectF(at(-0.75, 0.45), at(-0.45, 0.75)), c);
        p.fillRect(QRectF(at(0.45, -0.75), at(0.75, -0.45)), c);
        break;
    case Glyph::kCheck: {
        QPen thick(c, s / 7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        p.setPen(thick);
        p.drawPolyline(QPolygonF({at(-0.5, 0.0), at(-0.12, 0.4), at(0.55, -0.4)}));
        break;
    }
    case Glyph::kCross: {
        QPen thick(c, s / 7, Qt::SolidLine, Qt::RoundCap);
        p.setPen(thick);
        p.drawLine(at(-0.4, -0.4), at(0.4, 0.4));
        p.drawLine(at(-0.4, 0.4), at(0.4, -0.4));
        break;
    }
    case Glyph::kWarning:
        p.setBrush(QColor(255, 200, 0));
        p.setPen(QPen(QColor(120, 80, 0), 1));
        p.drawPolygon(QPolygonF({at(0, -0.9), at(0.95, 0.8), at(-0.95, 0.8)}));
        p.fillRect(QRectF(at(-0.08, -0.35), at(0.08, 0.3)), Qt::black);
        p.fillRect(QRectF(at(-0.08, 0.45), at(0.08, 0.62)), Qt::black);
        break;
    case Glyph::kPin:
        p.setBrush(c);
        p.drawEllipse(QRectF(at(-0.45, -0.85), at(0.45, 0.05)));
        p.drawPolygon(QPolygonF({at(-0.4, -0.3), at(0.4, -0.3), at(0, 0.85)}));
        p.setBrush(Qt::white);
        p.setPen(Qt::NoPen);
        p.drawEllipse(QRectF(at(-0.15, -0.55), at(0.15, -0.25)));
        break;
    }
}

// A strip of 16 x 16 glyphs on the key colour, drawn without blending into it.
QImage GlyphStrip(const std::vector<std::pair<Glyph, QColor>>& glyphs, QColor key) {
    QImage strip = Canvas(16 * static_cast<int>(glyphs.size()), 16, key);
    QPainter p(&strip);
    p.setRenderHint(QPainter::Antialiasing, false);
    for (size_t i = 0; i < glyphs.size(); ++i)
        DrawGlyph(p, glyphs[i].first, QRectF(i * 16 + 1, 1, 14, 14), glyphs[i].second);
    return strip;
}

// ---- four-band buttons: normal, hover, pressed, disabled ----

void WriteButton(int id, Glyph glyph, QColor base) {
    const int w = 24, band = 24;
    QImage image = Canvas(w, band * 4, Qt::white);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor fills[4] = {base, base.lighter(125), base.darker(130), QColor(200, 200, 200)};
    for (int i = 0; i < 4; ++i) {
        const QRectF r(1, i * band + 1, w - 2, band - 2);
        p.setPen(Qt::NoPen);
        p.setBrush(fills[i]);
        p.drawRoundedRect(r, 4, 4);
        const QPointF shift = i == 2 ? QPointF(1, 1) : QPointF(0, 0);
        DrawGlyph(p, glyph, r.adjusted(5, 5, -5, -5).translated(shift), i == 3 ? QColor(150, 150, 150) : Qt::white);
    }
    p.end();
    SaveBitmap(id, image);
}

// ---- pictures and icons ----

QImage StatePicture(QColor colour, Glyph glyph) {
    QImage image = Canvas(128, 128, Qt::white);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(colour.darker(120), 4));
    p.setBrush(colour);
    p.drawEllipse(QRectF(10, 10, 108, 108));
    DrawGlyph(p, glyph, QRectF(24, 24, 80, 80), Qt::white);
    return image;
}

QImage AppIcon(QColor colour, bool connected) {
    QImage image = Canvas(32, 32, Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawRoundedRect(QRectF(1, 1, 30, 30), 7, 7);
    // A "Z" path, with a dot for the link state.
    p.setPen(QPen(Qt::white, 3.5, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
    p.drawPolyline(QPolygonF({QPointF(9, 9), QPointF(22, 9), QPointF(9, 23), QPointF(23, 23)}));
    p.setPen(Qt::NoPen);
    p.setBrush(connected ? QColor(120, 255, 120) : QColor(230, 230, 230));
    p.drawEllipse(QRectF(22, 2, 8, 8));
    return image;
}

QImage SmallIcon(Glyph glyph, QColor colour) {
    QImage image = Canvas(16, 16, Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    DrawGlyph(p, glyph, QRectF(0, 0, 16, 16), colour);
    return image;
}

QImage Logo() {
    QImage image = Canvas(96, 96, Qt::white);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(30, 110, 200));
    p.drawRoundedRect(QRectF(4, 4, 88, 88), 18, 18);
    p.setPen(QPen(Qt::white, 11, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
    p.drawPolyline(QPolygonF({QPointF(26, 28), QPointF(70, 28), QPointF(26, 68), QPointF(70, 68)}));
    return image;
}

QImage Banner(QColor colour, Glyph glyph) {
    QImage image = Canvas(240, 40, Qt::white);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawRoundedRect(QRectF(1, 1, 238, 38), 8, 8);
    p.setBrush(colour.lighter(140));
    for (int i = 0; i < 5; ++i) p.drawEllipse(QRectF(60 + i * 34, 12, 16, 16));
    DrawGlyph(p, glyph, QRectF(10, 6, 28, 28), Qt::white);
    return image;
}

// ---- GIF spinners: a ring of dots, the bright one going round ----

bool WriteGif(int id, int side, int frames, int dots, int delay) {
    const QColor palette[4] = {Qt::white, QColor(200, 210, 225), QColor(120, 150, 190), QColor(30, 90, 170)};
    const QString path = g_dir + QStringLiteral("/gif_%1.gif").arg(id);
    int error = 0;
    GifFileType* gif = EGifOpenFileName(path.toLocal8Bit().constData(), false, &error);
    if (!gif) {
        Fail("cannot write " + path);
        return false;
    }
    EGifSetGifVersion(gif, true);
    GifColorType colours[4];
    for (int i = 0; i < 4; ++i)
        colours[i] =
            GifColorType{static_cast<GifByteType>(palette[i].red()), static_cast<GifByteType>(palette[i].green()),
                         static_cast<GifByteType>(palette[i].blue())};
    ColorMapObject* map = GifMakeMapObject(4, colours);
    bool ok = EGifPutScreenDesc(gif, side, side, 2, 0, map) == GIF_OK;
    // Loop for ever (NETSCAPE2.0 application block).
    const GifByteType loop[] = {1, 0, 0};
    ok = ok && EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE) == GIF_OK &&
         EGifPutExtensionBlock(gif, 11, "NETSCAPE2.0") == GIF_OK && EGifPutExtensionBlock(gif, 3, loop) == GIF_OK &&
         EGifPutExtensionTrailer(gif) == GIF_OK;
    for (int f = 0; ok && f < frames; ++f) {
        QImage image = Canvas(side, side, palette[0]);
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing, false);
        p.setPen(Qt::NoPen);
        const qreal ring = side * 0.36, dot = std::max(1.5, side * 0.09);
        for (int d = 0; d < dots; ++d) {
            const int age = ((f * dots / frames) - d + dots) % dots;
            const QColor c = age == 0 ? palette[3] : age <= dots / 4 ? palette[2] : palette[1];
            const qreal a = 2 * M_PI * d / dots - M_PI / 2;
            p.setBrush(c);
            p.drawEllipse(QPointF(side / 2.0 + ring * std::cos(a), side / 2.0 + ring * std::sin(a)), dot, dot);
        }
        p.end();
        GraphicsControlBlock gcb{};
        gcb.DisposalMode = DISPOSE_DO_NOT;
        gcb.DelayTime = delay;
        gcb.TransparentColor = NO_TRANSPARENT_COLOR;
        GifByteType control[4];
        EGifGCBToExtension(&gcb, control);
        ok = EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, control) == GIF_OK &&
             EGifPutImageDesc(gif, 0, 0, side, side, false, nullptr) == GIF_OK;
        std::vector<GifPixelType> line(side);
        for (int y = 0; ok && y < side; ++y) {
            const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
            for (int x = 0; x < side; ++x) {
                int index = -1;
                for (int i = 0; i < 4; ++i)
                    if (palette[i].rgb() == (row[x] | 0xFF000000u)) index = i;
                if (index < 0) {
                    Fail(QStringLiteral("GIF %1: a colour outside its palette").arg(id));
                    ok = false;
                    break;
                }
                line[x] = static_cast<GifPixelType>(index);
            }
            ok = ok && EGifPutLine(gif, line.data(), side) == GIF_OK;
        }
    }
    GifFreeMapObject(map);
    if (EGifCloseFile(gif, &error) != GIF_OK) ok = false;
    if (!ok) Fail("cannot write " + path);
    // giflib creates the file for its owner alone.
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    platform::ToolArgs args("gen-art",
                            "usage: gen-art FOLDER\n"
                            "Draws the program's artwork into FOLDER/res (bitmap_<id>.bmp, icon_<id>.png,\n"
                            "gif_<id>.gif), made when missing; the build draws it beside the program.\n",
                            {}, 1, 1);
    if (const auto status = args.Parse(argc, argv)) return *status;
    // Painting on images needs no application object, and without one Qt looks for no display
    // or runtime folder.
    g_dir = QDir(QString::fromStdString(args.positional()[0])).filePath("res");
    if (!QDir().mkpath(g_dir)) {
        std::fprintf(stderr, "gen-art: cannot make %s\n", qPrintable(g_dir));
        return 1;
    }

    // Icons: the program (connected, otherwise), the UDP warning, the geolocation button.
    SaveIcon(128, AppIcon(QColor(20, 150, 80), true));
    SaveIcon(228, AppIcon(QColor(120, 120, 130), false));
    SaveIcon(158, SmallIcon(Glyph::kWarning, Qt::black));
    SaveIcon(159, SmallIcon(Glyph::kPin, QColor(200, 40, 40)));

    // Connection-state pictures, login pictures.
    SaveBitmap(137, StatePicture(QColor(30, 170, 90), Glyph::kCheck));
    SaveBitmap(138, StatePicture(QColor(150, 150, 160), Glyph::kCross));
    SaveBitmap(233, Logo());
    SaveBitmap(243, Banner(QColor(30, 110, 200), Glyph::kGlobe));
    SaveBitmap(244, Banner(QColor(230, 130, 20), Glyph::kBars));

    // Main-window buttons.
    WriteButton(235, Glyph::kPlus, QColor(40, 140, 220));
    WriteButton(236, Glyph::kMinus, QColor(210, 60, 60));
    WriteButton(237, Glyph::kHeart, QColor(230, 110, 150));
    WriteButton(238, Glyph::kPencil, QColor(60, 160, 120));
    WriteButton(239, Glyph::kPower, QColor(120, 120, 130));
    WriteButton(240, Glyph::kMenu, QColor(70, 90, 160));
    WriteButton(241, Glyph::kGear, QColor(100, 110, 140));
    WriteButton(242, Glyph::kBars, QColor(200, 150, 30));

    // Strips of 16 x 16: flags (country table order), modes (by type), menu images.
    WriteFlags();
    SaveBitmap(156, GlyphStrip({{Glyph::kGlobe, QColor(30, 110, 200)},
                                {Glyph::kList, QColor(40, 140, 70)},
                                {Glyph::kList2, QColor(140, 90, 30)},
                                {Glyph::kWindow, QColor(60, 60, 160)},
                                {Glyph::kWindowDot, QColor(60, 60, 160)}},
                               kKey));
    SaveBitmap(153, GlyphStrip({{Glyph::kGear, QColor(70, 70, 90)},
                                {Glyph::kInfo, QColor(30, 110, 200)},
                                {Glyph::kWindow, QColor(40, 120, 60)},
                                {Glyph::kLog, QColor(110, 80, 40)},
                                {Glyph::kPower, QColor(200, 40, 40)},
                                {Glyph::kRoute, QColor(120, 60, 160)}},
                               Qt::white));

    // Animations: connecting, the web page loading, a geolocation lookup.
    WriteGif(146, 128, 12, 12, 8);
    WriteGif(225, 32, 8, 8, 10);
    WriteGif(160, 16, 8, 8, 10);
    return g_ok ? 0 : 1;
}
