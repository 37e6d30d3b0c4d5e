// The skin's images: every path the window names exists in the resources at its size, the
// window builds without a missing-pixmap warning, and a Chinese font is installed.

#include "LauncherProbe.h"
#include "SkinImageTable.h"
#include "launcher/Skin.h"

#include <QDateTime>
#include <QFileInfo>
#include <QFontDatabase>
#include <QImage>
#include <QImageReader>
#include <QRegularExpression>
#include <gtest/gtest.h>

namespace {

using Image = TestSupport::SkinImageSpec;
// A reference, not a copy or a pointer, so std::size still sees the table's full length.
constexpr const auto& kImages = TestSupport::kSkinImages;

// Gives an invalid QSize for an image that is missing or cannot be decoded. That never equals a
// size from the table, so one comparison covers absence and wrong dimensions.
QSize imageSize(const QString& path)
{
    const QImage image(path);
    return image.isNull() ? QSize() : image.size();
}

TEST(Resources, EveryImageAtItsSize)
{
    // Pins the table's length, so an image dropped from the table fails here instead of silently
    // going unchecked.
    EXPECT_EQ(std::size(kImages), 38u);
    for (const Image& image : kImages) {
        const QString path = QStringLiteral(":/Resources/") + QLatin1String(image.name);
        EXPECT_EQ(imageSize(path), QSize(image.width, image.height)) << image.name;
    }
    // Names are case-sensitive.
    EXPECT_FALSE(QFile::exists(":/Resources/configbtnnormal_vorn.png"));
    EXPECT_TRUE(QFile::exists(":/launcher_en.qm"));
    EXPECT_TRUE(QFile::exists(":/launcher_zh.qm"));
}

// The Windows executable's icon (src/app/Mosslark.rc.in) is the window's icon: its 32 x 32 frame
// has the skin image's pixels, so a repainted skin icon is noticed here.
TEST(Resources, ExecutableIconIsTheWindowIcon)
{
    const QImage window = QImage(QLatin1String(Orvane::kIconPath)).convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(window.size(), QSize(32, 32));
    QImageReader reader(QStringLiteral(MOSSLARK_SOURCE_DIR "/src/resources/Resources/icon_vorn.ico"), "ico");
    bool found = false;
    for (int frame = 0; frame < reader.imageCount(); ++frame) {
        ASSERT_TRUE(reader.jumpToImage(frame));
        const QImage icon = reader.read().convertToFormat(QImage::Format_ARGB32);
        if (icon.size() == window.size()) {
            found = true;
            EXPECT_TRUE(icon == window) << "icon_vorn.ico differs from icon_vorn.png: convert "
                                           "src/resources/Resources/icon_vorn.png -define icon:auto-resize=32,16 "
                                           "src/resources/Resources/icon_vorn.ico";
        }
    }
    EXPECT_TRUE(found) << "no 32 x 32 frame in icon_vorn.ico (" << reader.imageCount() << " frames)";
}

TEST(Resources, CompiledInFormatVersionOne)
{
    // Format 1 carries no modification times (format 2 added them, format 3 the zstd flag), so
    // a resource from a format-1 tree has none.
    for (const char* path : {":/launcher_en.qm", ":/launcher_zh.qm", ":/Resources/background_vorn.png"}) {
        const QFileInfo info(QString::fromLatin1(path));
        ASSERT_TRUE(info.exists()) << path;
        EXPECT_FALSE(info.lastModified().isValid()) << path;
    }
}

TEST(Resources, EveryPathOfTheSkinExists)
{
    std::vector<QString> paths = {Orvane::kIconPath, Orvane::kBackgroundPath, Orvane::kProgressBackgroundPath,
                                  Orvane::kCopyrightIconPath};
    // Captures what stands between the brackets, so "url(:/a.png)" yields ":/a.png".
    const QRegularExpression url(QStringLiteral("url\\(([^)]*)\\)"));
    for (const char* style : {Orvane::kCloseButtonStyle, Orvane::kMinimizeButtonStyle, Orvane::kConfigButtonStyle,
                              Orvane::kStartButtonStyle, Orvane::kUpdateButtonStyle, Orvane::kFolderButtonStyle,
                              Orvane::kProgressBarStyle}) {
        int found = 0;
        for (auto it = url.globalMatch(QString::fromLatin1(style)); it.hasNext(); ++found)
            paths.push_back(it.next().captured(1));
        EXPECT_GE(found, 1) << style;
    }
    // 4 + 15 + 3 + 1 = 23 paths: four constants and nineteen from the seven style strings. If the
    // pattern missed a url, the total would be short.
    EXPECT_EQ(paths.size(), 4u + 3 * 5 + 3 + 1);
    for (const QString& path : paths) {
        const QImage image(path);
        EXPECT_FALSE(image.isNull()) << path.toStdString();
    }
}

// Global because Qt's message handler is a plain function pointer and cannot carry a list of its
// own.
QStringList warnings;
void collectWarnings(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type != QtDebugMsg && type != QtInfoMsg)
        warnings << message;
}

TEST(Resources, WindowBuildsWithoutPixmapWarnings)
{
    LauncherTest::InstallDir::instance().reset();
    warnings.clear();
    // The inner block destroys the window before the handler is put back, so messages from its
    // whole life are collected. Leaving the handler in place would swallow the messages of later
    // tests.
    const QtMessageHandler previous = qInstallMessageHandler(collectWarnings);
    {
        Orvane::Launcher window(LauncherTest::unreachableUrls());
        window.show();
        QApplication::processEvents();
        // The style sheets load their images when the buttons are first polished and painted.
        window.grab();
    }
    qInstallMessageHandler(previous);
    for (const QString& message : warnings)
        EXPECT_FALSE(message.contains("pixmap", Qt::CaseInsensitive) || message.contains("image", Qt::CaseInsensitive))
            << message.toStdString();
}

// Asks the machine's font database, not the resources, so the result depends on the fonts
// installed where the tests run.
TEST(Resources, ChineseFontInstalled)
{
    // Without one every Chinese text shows as boxes.
    EXPECT_FALSE(QFontDatabase().families(QFontDatabase::SimplifiedChinese).isEmpty());
}

} // namespace
