#include "ui/artwork.h"

#include <QDir>

#include <optional>
#include <string>

#include "foundation/settings.h"
#include "foundation/text.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace {

QString ProgramFolder() {
    const std::wstring& appDir = GetAppDir();
    if (!appDir.empty()) return QString::fromStdWString(appDir);
    return QString::fromStdString(platform::DirName(platform::ExecutablePath()));
}

}  // namespace

QString ArtworkPath(ArtworkKind kind, int id) {
    QString name;
    switch (kind) {
    case ArtworkKind::kBitmap: name = QStringLiteral("bitmap_%1.bmp").arg(id); break;
    case ArtworkKind::kIcon: name = QStringLiteral("icon_%1.png").arg(id); break;
    case ArtworkKind::kGif: name = QStringLiteral("gif_%1.gif").arg(id); break;
    }
    return QDir(ProgramFolder()).filePath(QStringLiteral("res/") + name);
}

QByteArray ReadPictureFile(const QString& path) {
    const std::optional<std::string> data = platform::ReadFile(path.toStdString(), kMaxPictureFileBytes);
    if (!data) return QByteArray();
    return QByteArray(data->data(), static_cast<qsizetype>(data->size()));
}

QByteArray ReadArtwork(ArtworkKind kind, int id) {
    return ReadPictureFile(ArtworkPath(kind, id));
}

QImage LoadArtworkImage(ArtworkKind kind, int id) {
    const QByteArray data = ReadArtwork(kind, id);
    if (data.isEmpty()) return QImage();
    return QImage::fromData(data);
}

QList<QImage> SplitImageStrip(const QImage& strip, QRgb keyColour) {
    QList<QImage> images;
    if (strip.isNull()) return images;
    const QImage source = strip.convertToFormat(QImage::Format_ARGB32);
    for (int x = 0; x + 16 <= source.width(); x += 16) {
        QImage image = source.copy(x, 0, 16, std::min(16, source.height()));
        for (int y = 0; y < image.height(); ++y) {
            auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
            for (int i = 0; i < image.width(); ++i) {
                if ((line[i] | 0xFF000000u) == keyColour) line[i] = 0;
            }
        }
        images.push_back(image);
    }
    return images;
}
