// xvfb_screenshot OUT.png: the whole screen of $DISPLAY as a PNG.  Exits 1 when nothing could be
// grabbed or the picture is one colour (a screen with no window drawn on it).
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QSet>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: xvfb_screenshot OUT.png\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    QScreen* screen = QGuiApplication::primaryScreen();
    const QImage image = screen ? screen->grabWindow(0).toImage() : QImage();
    if (image.isNull()) {
        std::fprintf(stderr, "xvfb_screenshot: the screen could not be grabbed\n");
        return 1;
    }
    QSet<QRgb> colours;
    for (int y = 0; y < image.height() && colours.size() < 2; y += 4)
        for (int x = 0; x < image.width() && colours.size() < 2; x += 4) colours.insert(image.pixel(x, y));
    if (colours.size() < 2) {
        std::fprintf(stderr, "xvfb_screenshot: the screen is one colour\n");
        return 1;
    }
    if (!image.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "xvfb_screenshot: cannot write %s\n", argv[1]);
        return 1;
    }
    std::printf("%dx%d\n", image.width(), image.height());
    return 0;
}
