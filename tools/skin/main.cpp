// The skin generator: `mosslark-skin --out DIR` paints every image of the launcher's skins and
// writes them into DIR as PNG, under their resource file names. The committed images in
// src/resources/Resources are its output. It needs no display: it always runs on Qt's offscreen
// platform, which also keeps the output independent of the desktop it is started from.

#include "SkinCatalog.h"
#include "SkinText.h"

#include <QDir>
#include <QGuiApplication>
#include <QStringList>

#include <cstdio>
#include <vector>

namespace {

void printUsage()
{
    std::fprintf(stderr, "usage: mosslark-skin --out DIR\n"
                         "Paints the launcher's skin images and writes them into DIR as PNG.\n");
}

// The image is written without an alpha channel when it has none, so the opaque backgrounds
// stay 24-bit PNGs. False when the file cannot be written.
bool writeImage(const QString& directory, const MosslarkSkin::SkinImage& entry)
{
    const QImage image = entry.image.hasAlphaChannel() ? entry.image.convertToFormat(QImage::Format_ARGB32)
                                                       : entry.image.convertToFormat(QImage::Format_RGB32);
    return image.save(QDir(directory).filePath(entry.fileName), "PNG");
}

} // namespace

int main(int argc, char** argv)
{
    QString outDir;
    for (int i = 1; i < argc; ++i) {
        const QString argument = QString::fromLocal8Bit(argv[i]);
        if (argument == QLatin1String("--out") && i + 1 < argc) {
            outDir = QString::fromLocal8Bit(argv[++i]);
        } else {
            printUsage();
            return 2;
        }
    }
    if (outDir.isEmpty()) {
        printUsage();
        return 2;
    }

    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);

    QString error;
    if (!MosslarkSkin::loadSkinFonts(&error)) {
        std::fprintf(stderr, "mosslark-skin: %s\n", qPrintable(error));
        return 1;
    }
    if (!QDir().mkpath(outDir)) {
        std::fprintf(stderr, "mosslark-skin: cannot create %s\n", qPrintable(outDir));
        return 1;
    }

    const std::vector<MosslarkSkin::SkinImage> images = MosslarkSkin::paintAllImages();
    for (const MosslarkSkin::SkinImage& entry : images) {
        if (!writeImage(outDir, entry)) {
            std::fprintf(stderr, "mosslark-skin: cannot write %s into %s\n", qPrintable(entry.fileName),
                         qPrintable(outDir));
            return 1;
        }
    }
    std::printf("mosslark-skin: wrote %zu images into %s\n", images.size(), qPrintable(outDir));
    return 0;
}
