// Renders every picture in the given folders (bitmaps, icons, each frame of a GIF) onto one PNG
// for review: one row per file, small pictures enlarged, the file name beside them.
//   contact-sheet <output.png> <folder>...
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QPainter>

#include <cstdio>
#include <vector>

#include "platform/tool_args.h"

namespace {

struct Entry {
    QString name;
    std::vector<QImage> frames;
};

// A checkerboard shows where a picture is transparent.
void Checker(QPainter& p, const QRect& r) {
    for (int y = r.top(); y < r.bottom(); y += 8)
        for (int x = r.left(); x < r.right(); x += 8)
            p.fillRect(QRect(x, y, 8, 8).intersected(r),
                       ((x - r.left()) / 8 + (y - r.top()) / 8) % 2 ? QColor(225, 225, 225) : Qt::white);
}

}  // namespace

int main(int argc, char** argv) {
    platform::ToolArgs args("contact-sheet",
                            "usage: contact-sheet OUTPUT.png FOLDER...\n"
                            "Renders every picture in the folders onto one PNG for review.\n",
                            {}, 2, 1024);
    if (const auto status = args.Parse(argc, argv)) return *status;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    std::vector<Entry> entries;
    const std::vector<std::string>& paths = args.positional();
    for (size_t i = 1; i < paths.size(); ++i) {
        const QDir dir(QString::fromStdString(paths[i]));
        for (const QFileInfo& file : dir.entryInfoList({"*.bmp", "*.png", "*.gif"}, QDir::Files, QDir::Name)) {
            QImageReader reader(file.filePath());
            Entry entry{dir.dirName() + "/" + file.fileName(), {}};
            QImage frame;
            while (reader.read(&frame)) entry.frames.push_back(frame);
            if (entry.frames.empty()) {
                std::fprintf(stderr, "contact-sheet: cannot read %s\n", qPrintable(file.filePath()));
                return 1;
            }
            entries.push_back(entry);
        }
    }
    const int labelWidth = 220, gap = 8, maxWidth = 1800;
    // Pictures up to 48 pixels high are shown four times enlarged, up to 100 twice.
    const auto scale = [](const QImage& image) { return image.height() <= 48 ? 4 : image.height() <= 100 ? 2 : 1; };
    int height = gap, width = 0;
    std::vector<int> rowHeights;
    for (const Entry& e : entries) {
        int x = labelWidth, rowHeight = 20, lineHeight = 0, y = 0;
        for (const QImage& f : e.frames) {
            const QSize size = f.size() * scale(f);
            if (x + size.width() > maxWidth && x > labelWidth) {
                x = labelWidth;
                y += lineHeight + gap;
                lineHeight = 0;
            }
            x += size.width() + gap;
            lineHeight = std::max(lineHeight, size.height());
            width = std::max(width, x);
        }
        rowHeight = std::max(rowHeight, y + lineHeight);
        rowHeights.push_back(rowHeight);
        height += rowHeight + gap;
    }
    QImage sheet(std::max(width, labelWidth + 100), height, QImage::Format_RGB32);
    sheet.fill(QColor(245, 245, 245));
    QPainter p(&sheet);
    int top = gap;
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        p.setPen(Qt::black);
        p.drawText(QRect(gap, top, labelWidth - 2 * gap, 20), Qt::AlignLeft | Qt::AlignVCenter,
                   QStringLiteral("%1 %2x%3%4")
                       .arg(e.name)
                       .arg(e.frames[0].width())
                       .arg(e.frames[0].height())
                       .arg(e.frames.size() > 1 ? QStringLiteral(" (%1)").arg(e.frames.size()) : QString()));
        int x = labelWidth, y = top, lineHeight = 0;
        for (const QImage& f : e.frames) {
            const QSize size = f.size() * scale(f);
            if (x + size.width() > maxWidth && x > labelWidth) {
                x = labelWidth;
                y += lineHeight + gap;
                lineHeight = 0;
            }
            const QRect r(QPoint(x, y), size);
            Checker(p, r);
            p.drawImage(r, f);
            x += size.width() + gap;
            lineHeight = std::max(lineHeight, size.height());
        }
        top += rowHeights[i] + gap;
    }
    p.end();
    if (!sheet.save(QString::fromStdString(paths[0]), "PNG")) {
        std::fprintf(stderr, "contact-sheet: cannot write %s\n", paths[0].c_str());
        return 1;
    }
    std::printf("%s: %zu pictures\n", paths[0].c_str(), entries.size());
    return 0;
}
