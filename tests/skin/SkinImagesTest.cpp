// The skin images embedded in the launcher are the skin generator's output. The generator runs
// once into a temporary folder; every committed image must decode to exactly the pixels it
// paints now (PNG bytes differ between zlib builds, so the bytes are not compared), have the
// size its role needs, and the generator must write the images of the resource list and no other.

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

struct ImageSpec
{
    const char* name;
    int width;
    int height;
};

// A style-sheet background tiles, so each button image is exactly its widget's size.
const ImageSpec kImages[] = {
    {"background_vorn.png", 650, 435},
    {"icon_vorn.png", 32, 32},
    {"closebtnnormal_vorn.png", 22, 22},
    {"closebtnin_vorn.png", 22, 22},
    {"closebtndown_vorn.png", 22, 22},
    {"minbtnnormal_vorn.png", 22, 22},
    {"minbtnin_vorn.png", 22, 22},
    {"minbtndown_vorn.png", 22, 22},
    {"configBtnNormal_vorn.png", 22, 22},
    {"configBtnIn_vorn.png", 22, 22},
    {"configBtnDown_vorn.png", 22, 22},
    {"startgamebtnnormal_vorn.png", 128, 64},
    {"startgamebtnin_vorn.png", 128, 64},
    {"startgamebtndown_vorn.png", 128, 64},
    {"updatagamebtnnormal_vorn.png", 64, 24},
    {"updatagamebtnin_vorn.png", 64, 24},
    {"updatagamebtndown_vorn.png", 64, 24},
    {"progress_vorn.png", 8, 9},
    {"progressbg_vorn.png", 390, 13},
    {"background_keli.png", 914, 557},
    {"icon_keli.png", 48, 48},
    {"closebtnnormal_keli.png", 20, 20},
    {"closebtnin_keli.png", 20, 20},
    {"closebtndown_keli.png", 20, 20},
    {"minbtnnormal_keli.png", 20, 20},
    {"minbtnin_keli.png", 20, 20},
    {"minbtndown_keli.png", 20, 20},
    {"configBtnNormal_keli.png", 20, 20},
    {"configBtnIn_keli.png", 20, 20},
    {"configBtnDown_keli.png", 20, 20},
    {"updatagamebtnnormal_keli.png", 93, 26},
    {"updatagamebtnin_keli.png", 93, 26},
    {"updatagamebtndown_keli.png", 93, 26},
    {"progress_keli.png", 8, 9},
    {"progressbg_keli.png", 370, 16},
    {"background_drassel.png", 650, 435},
    {"icon_drassel.png", 64, 64},
    {"copyright.png", 16, 16},
};

// Names the case in failure messages.
void PrintTo(const ImageSpec& spec, std::ostream* out)
{
    *out << spec.name;
}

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
