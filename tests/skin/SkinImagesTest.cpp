// The skin images embedded in the launcher are the skin generator's output. The generator runs
// once into a temporary folder; every committed image must decode to exactly the pixels it
// paints now (PNG bytes differ between zlib builds, so the bytes are not compared), have the
// size its role needs, and the generator must write the images of the resource list and no other.

#include "SkinImageTable.h"
#include "TestSupport.h"

#include <QDir>
#include <QImage>
#include <QString>
#include <QStringList>
#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>

namespace {

using ImageSpec = TestSupport::SkinImageSpec;
constexpr const auto& kImages = TestSupport::kSkinImages;

// The generator's output folder, filled by one run shared by all tests.
struct GeneratorRun
{
    TestSupport::TempDir dir;
    int exitCode = -1;
    std::string output;
};

const GeneratorRun& generatorRun()
{
    static GeneratorRun run;
    static const bool ran = [] {
        run.exitCode = TestSupport::runProcess(MOSSLARK_SKIN_TOOL, {"--out", run.dir.file("skin")}, &run.output);
        return true;
    }();
    (void)ran;
    return run;
}

QString generatedPath(const char* name)
{
    return QString::fromStdString(generatorRun().dir.file("skin/" + std::string(name)));
}

QString committedPath(const char* name)
{
    return QStringLiteral(MOSSLARK_SKIN_DIR "/") + QLatin1String(name);
}

std::set<std::string> tableNames()
{
    std::set<std::string> names;
    for (const ImageSpec& spec : kImages)
        names.insert(spec.name);
    return names;
}

// Where two decoded images of the same size first differ, and in how many pixels; empty when equal.
std::string pixelDifference(const QImage& committed, const QImage& generated)
{
    int differing = 0;
    QString first;
    for (int y = 0; y < committed.height(); ++y) {
        for (int x = 0; x < committed.width(); ++x) {
            const QRgb a = committed.pixel(x, y);
            const QRgb b = generated.pixel(x, y);
            if (a == b)
                continue;
            if (differing++ == 0)
                first = QStringLiteral("first at %1,%2: committed #%3, generated #%4")
                            .arg(x)
                            .arg(y)
                            .arg(a, 8, 16, QLatin1Char('0'))
                            .arg(b, 8, 16, QLatin1Char('0'));
        }
    }
    if (differing == 0)
        return std::string();
    return QStringLiteral("%1 pixels differ, %2").arg(differing).arg(first).toStdString();
}

TEST(SkinImages, GeneratorWritesExactlyTheResourceList)
{
    const GeneratorRun& run = generatorRun();
    ASSERT_EQ(run.exitCode, 0) << run.output;

    std::set<std::string> resourceList;
    for (const QString& name : QStringLiteral(MOSSLARK_SKIN_IMAGES).split(QLatin1Char(',')))
        resourceList.insert(name.toStdString());
    EXPECT_EQ(resourceList, tableNames()) << "the size table here and the resource list disagree";

    std::set<std::string> written;
    const QDir out(QString::fromStdString(run.dir.file("skin")));
    for (const QString& name : out.entryList(QDir::Files))
        written.insert(name.toStdString());
    EXPECT_EQ(written, resourceList);
}

class CommittedImage : public ::testing::TestWithParam<ImageSpec>
{
};

TEST_P(CommittedImage, MatchesTheGeneratorAndItsSize)
{
    const ImageSpec& spec = GetParam();
    ASSERT_EQ(generatorRun().exitCode, 0) << generatorRun().output;

    const QImage committed = QImage(committedPath(spec.name)).convertToFormat(QImage::Format_ARGB32);
    ASSERT_FALSE(committed.isNull()) << "missing or undecodable: " << committedPath(spec.name).toStdString();
    const QImage generated = QImage(generatedPath(spec.name)).convertToFormat(QImage::Format_ARGB32);
    ASSERT_FALSE(generated.isNull()) << "the generator wrote no " << spec.name;

    EXPECT_EQ(committed.size(), QSize(spec.width, spec.height)) << "committed " << spec.name;
    ASSERT_EQ(generated.size(), QSize(spec.width, spec.height)) << "generated " << spec.name;
    ASSERT_EQ(committed.size(), generated.size());
    EXPECT_EQ(pixelDifference(committed, generated), "")
        << spec.name << " is not what the generator paints; regenerate with mosslark-skin --out " << MOSSLARK_SKIN_DIR;
}

// The window is translucent: a transparent background pixel would show black or the desktop.
TEST(SkinImages, BackgroundsAreOpaque)
{
    for (const char* name : {"background_vorn.png", "background_keli.png", "background_drassel.png"}) {
        const QImage image = QImage(committedPath(name)).convertToFormat(QImage::Format_ARGB32);
        ASSERT_FALSE(image.isNull()) << name;
        int transparent = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                transparent += qAlpha(image.pixel(x, y)) != 255;
        EXPECT_EQ(transparent, 0) << name;
    }
}

std::string imageTestName(const ::testing::TestParamInfo<ImageSpec>& info)
{
    std::string name = info.param.name;
    name = name.substr(0, name.size() - 4); // ".png"
    return name;
}

INSTANTIATE_TEST_SUITE_P(SkinImages, CommittedImage, ::testing::ValuesIn(kImages), imageTestName);

} // namespace
