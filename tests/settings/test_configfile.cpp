// The client's configuration file without the dialog: the file choice, the line syntax, the
// number readers, the key table and the exact bytes written, also under a comma-decimal locale.

#include "TestSupport.h"
#include "settings/ConfigFile.h"

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>
#include <vector>

using namespace Orvane;
using TestSupport::readFile;
using TestSupport::writeFile;

namespace {

// Both paths are relative, so they point into whatever folder is current; the fixture below has to
// switch folders before they are used.
const char kOld[] = "config/config.txt";
const char kNew[] = "config/config.new.txt";

// The bytes written for the dialog's defaults.
const std::string kDefaultText =
    "GameEffectSet=2\r\nInverseMouse=false\r\nMultiSampleQuality=0\r\nMultiSampleType=0\r\n"
    "ScreenWidth=1280\r\nScreenHeight=720\r\nSoundVolume=1\r\nStartFullscreen=false\r\n"
    "TextureOD=0\r\nViewDistance=420\r\nlanguage=zhCN";

// Each test runs in a fresh folder of its own as the current directory, like the installation.
class ConfigFileTest : public ::testing::Test
{
protected:
    // Remembers the current folder before leaving it. The switch is fatal on failure, because the
    // tests would otherwise write and delete "config" in the folder the run was started from.
    void SetUp() override
    {
        _previous = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(_dir.path())));
    }
    // Runs before the members are destroyed, so the process has left the temporary folder by the
    // time _dir goes away.
    void TearDown() override { QDir::setCurrent(_previous); }

    static bool exists(const char* path) { return QFileInfo::exists(QString::fromLatin1(path)); }
    // Returns void because ASSERT_TRUE needs that. A failure ends only this helper, and the
    // calling test carries on.
    static void makeDir(const char* path) { ASSERT_TRUE(QDir().mkpath(QString::fromLatin1(path))); }

    // What the dialog shows after reading the installation's files.
    static ConfigControls readControls()
    {
        // Starts from an empty map, so with no file to read every control gets its default. This
        // is the same read-then-apply path each time, which lets tests compare a saved state with
        // a reloaded one.
        ConfigMap map;
        ConfigFile::read(map);
        ConfigControls controls;
        ConfigFile::applyConfigMap(map, controls);
        return controls;
    }

    TestSupport::TempDir _dir;
    QString _previous;
};

// Parses into an empty map, so the result shows only what the bytes contain. Merging into existing
// entries is tested separately.
ConfigMap parsed(const std::string& bytes)
{
    ConfigMap map;
    ConfigFile::parse(bytes, map);
    return map;
}

// The starting controls matter only for the two tick boxes, since applying a map resets the other
// controls to the file's value or the default.
ConfigControls applied(const std::string& bytes, ConfigControls controls = ConfigControls())
{
    ConfigFile::applyConfigMap(parsed(bytes), controls);
    return controls;
}

// The value the file holds for `key` ("" when the key is not there).
std::string valueIn(const std::string& text, const std::string& key)
{
    // Goes through the parser under test instead of searching the text, so a value is found only
    // if a later read would find it too. An empty value and a missing key look the same here.
    const ConfigMap map = parsed(text);
    const auto it = map.find(key);
    return it == map.end() ? std::string() : it->second;
}

// Every control, for comparing whole states; the order of ConfigControls.
auto fields(const ConfigControls& c)
{
    return std::make_tuple(c.width, c.height, c.graphicsDetailIndex, c.antiAliasingIndex, c.textureSizeIndex,
                           c.languageIndex, c.viewDistance, c.volume, c.fullscreen, c.invertMouse);
}

// Switches the whole C locale of the process, as QCoreApplication does for the user's locale,
// and restores the previous one at destruction.
class ProcessLocale
{
public:
    // Copies the name into a string at once, because the buffer setlocale returns may be
    // overwritten by the next call.
    ProcessLocale() : _previous(std::setlocale(LC_ALL, nullptr)) {}
    ~ProcessLocale() { std::setlocale(LC_ALL, _previous.c_str()); }
    // Returns false and leaves the locale as it was when the system does not have the named one,
    // so callers have to check it.
    bool set(const char* name) { return std::setlocale(LC_ALL, name) != nullptr; }

private:
    std::string _previous;
};

// Sets an environment variable and restores it at destruction.
class EnvironmentVariable
{
public:
    // The old state is read in the initialiser list, before the body overwrites the variable. Only
    // the pointer to the name is kept, so the name must outlive the object; a literal does.
    EnvironmentVariable(const char* name, const std::string& value)
        : _name(name), _wasSet(qEnvironmentVariableIsSet(name)), _previous(qgetenv(name))
    {
        qputenv(name, QByteArray::fromStdString(value));
    }
    ~EnvironmentVariable()
    {
        if (_wasSet)
            qputenv(_name, _previous);
        else
            qunsetenv(_name);
    }

private:
    const char* _name;
    // Tells an unset variable from one set to an empty text. qgetenv returns an empty array for
    // both, so _previous alone could not restore the state faithfully.
    bool _wasSet;
    QByteArray _previous;
};

} // namespace

TEST(ConfigFilePaths, BelowTheConfigFolderWithTheNativeSeparator)
{
    EXPECT_EQ(ConfigFile::currentPath(), QDir::toNativeSeparators("config/config.txt").toStdString());
    EXPECT_EQ(ConfigFile::newPath(), QDir::toNativeSeparators("config/config.new.txt").toStdString());
}

// A fresh folder has neither file. Reading must then keep the caller's map, applying must give the
// defaults, and writing them must give exactly kDefaultText.
TEST_F(ConfigFileTest, NoFileGivesTheDefaultsAndTheirExactText)
{
    ConfigMap map = {{"kept", "1"}};
    ConfigFile::read(map);
    EXPECT_EQ(map, (ConfigMap{{"kept", "1"}})) << "a missing file leaves the map unchanged";

    // width, height, detail, anti-aliasing, texture, language, view distance, volume, fullscreen, invert
    const ConfigControls controls = readControls();
    EXPECT_EQ(fields(controls), fields(ConfigControls{1280, 720, 1, 0, 0, 0, 420, 100, false, false}));

    // Writing creates the folder.
    ASSERT_TRUE(ConfigFile::write(controls));
    EXPECT_EQ(readFile(kNew), kDefaultText);
    EXPECT_FALSE(exists(kOld)) << "the old file is never written";
}

// Each row is one rule of the syntax: a line starting with "--" is skipped, the rest is cut at
// white space, and each token is split at its first '='.
TEST(ConfigFileParse, LinesTokensAndComments)
{
    struct Case
    {
        const char* what;
        std::string bytes;
        ConfigMap map;
    };
    // "GameEffectSet = 0" shows the effect of cutting first: it gives the tokens "GameEffectSet",
    // "=" and "0". Only the middle one has a '=', so what is stored is an empty key with an empty
    // value, and the setting is lost.
    const Case cases[] = {
        {"two entries on one line", "a=1 b=2", {{"a", "1"}, {"b", "2"}}},
        {"every white space separates",
         "a=1\tb=2\vc=3\fd=4\re=5  f=6",
         {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}, {"f", "6"}}},
        {"a key given twice takes its last value", "a=1 a=2\nb=1\nb=3", {{"a", "2"}, {"b", "3"}}},
        {"keys are compared byte by byte", "Key=1 key=2", {{"Key", "1"}, {"key", "2"}}},
        {"split at the first '='", "a=b=c d= ==x", {{"a", "b=c"}, {"d", ""}, {"", "=x"}}},
        {"spaces around '=' store an empty key", "GameEffectSet = 0", {{"", ""}}},
        {"tokens without '=' are ignored", "word\nGameEffectSet\n-", {}},
        {"'--' starts a comment, '-' a different key", "--a=1\n-b=2\n--\nc=3", {{"-b", "2"}, {"c", "3"}}},
        {"'--' after white space is parsed", " --a=1\n\t--b=2", {{"--a", "1"}, {"--b", "2"}}},
        {"a comment line is skipped whole", "--x a=1\nb=2", {{"b", "2"}}},
        {"CR LF lines", "a=1\r\nb=2\r\n--c=3\r\nd=4", {{"a", "1"}, {"b", "2"}, {"d", "4"}}},
        {"a CR elsewhere separates", "a=1\r\r\nb=2\rc=3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
        {"the last line needs no terminator", "a=1\nb=2", {{"a", "1"}, {"b", "2"}}},
        {"empty lines", "\n\r\n\na=1\n\n", {{"a", "1"}}},
        // A byte-order mark in octal: "\357\273\277" is EF BB BF.
        {"a byte-order mark stays in the first key", "\357\273\277a=1\nb=2", {{"\357\273\277a", "1"}, {"b", "2"}}},
        {"a byte-order mark before '--' makes an entry", "\357\273\277--a=1", {{"\357\273\277--a", "1"}}},
        {"empty file", "", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parsed(c.bytes), c.map) << c.what;

    // Stores into what is there, replacing equal keys.
    ConfigMap map = {{"a", "0"}, {"kept", "1"}};
    // Only the key named in the bytes changes, so parse can be called on a map that already holds
    // entries without clearing it first.
    ConfigFile::parse("a=2", map);
    EXPECT_EQ(map, (ConfigMap{{"a", "2"}, {"kept", "1"}}));
}

// Reads leading white space, one optional sign and digits, and stops at the first other character.
// Without a digit the result is 0, so "abc" cannot be told from "0".
TEST(ConfigFileNumbers, ReadInt)
{
    // Numbers outside the range of int stop at its ends and do not wrap. 4294967299 is 2^32 + 3
    // and would wrap to a harmless-looking 3; the 300 nines exceed wider integer types as well.
    const int max = std::numeric_limits<int>::max();
    const int min = std::numeric_limits<int>::min();
    struct Case
    {
        std::string text;
        int value;
    };
    const Case cases[] = {
        {"0", 0},
        {"42", 42},
        {" \t\n\v\f\r42", 42},
        {"+5", 5},
        {"-7", -7},
        {"500m", 500},
        {"1.9", 1},
        {"1 2", 1},
        {"0x10", 0},
        {"", 0},
        {"abc", 0},
        {"-", 0},
        {"- 5", 0},
        {"+-5", 0},
        {"0000000000000000000000012", 12},
        {"2147483647", max},
        {"2147483648", max},
        {"4294967299", max},
        {"99999999999", max},
        {std::string(300, '9'), max},
        {"-2147483648", min},
        {"-2147483649", min},
        {"-" + std::string(300, '9'), min},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ConfigFile::readInt(c.text), c.value) << '"' << c.text << '"';
}

// Accepts decimal digits with an optional point and exponent, and ignores an incomplete exponent,
// so "1e+" is 1. The words "inf" and "nan" and hexadecimal forms read as 0, but a decimal too
// large for a double, such as 1e400, does become infinity.
TEST(ConfigFileNumbers, ReadRealTakesOnlyTheDecimalPrefix)
{
    const double inf = std::numeric_limits<double>::infinity();
    struct Case
    {
        const char* text;
        double value;
    };
    const Case cases[] = {
        {"0.5", 0.5},    {"  0.25", 0.25}, {"+0.75", 0.75},  {"-0.1", -0.1},    {".5", 0.5},  {"5.", 5.0},
        {"1", 1.0},      {"1e-2", 0.01},   {"1E2", 100.0},   {"2.5e-1x", 0.25}, {"1e", 1.0},  {"1e+", 1.0},
        {"0,5", 0.0},    {"inf", 0.0},     {"-inf", 0.0},    {"infinity", 0.0}, {"nan", 0.0}, {"-nan", 0.0},
        {"0x1p-1", 0.0}, {"0x10", 0.0},    {"", 0.0},        {".", 0.0},        {"-", 0.0},   {"e5", 0.0},
        {"abc", 0.0},    {"1e400", inf},   {"-1e400", -inf}, {"1e-400", 0.0},
    };
    for (const Case& c : cases) {
        const double value = ConfigFile::readReal(c.text);
        EXPECT_FALSE(std::isnan(value)) << '"' << c.text << '"';
        EXPECT_DOUBLE_EQ(value, c.value) << '"' << c.text << '"';
    }
}

// Each row applies a small file to default controls and looks at one control. Numbers outside a
// setting's range fall back to its default, whereas text without digits reads as 0 and is then
// judged like any other 0.
TEST(ConfigFileApply, KeyTable)
{
    struct Case
    {
        std::string file;
        // A pointer to member lets one table check any int control. The two boxes are bool and so
        // have a test of their own.
        int ConfigControls::*control;
        int value;
    };
    // File value v from 0 to 3 becomes list index 3 - v, so 3 gives 0. Anything else gives the
    // default 1: 4294967299 ends as the largest int and is rejected, where a wrapped 3 would have
    // selected index 0.
    const auto detail = &ConfigControls::graphicsDetailIndex;
    const auto aa = &ConfigControls::antiAliasingIndex;
    const auto texture = &ConfigControls::textureSizeIndex;
    // Both ends of the range count: 100 and 1000 are accepted, while 99 and 1001 give 420.
    const auto view = &ConfigControls::viewDistance;
    // The file holds 0 to 1 and the slider 0 to 100, cut down and not rounded: 0.295 gives 29. Yet
    // 0.29 must give 29 as well, although 0.29 * 100 in double precision falls just below 29 and
    // plain truncation would make it 28.
    const auto volume = &ConfigControls::volume;
    const auto width = &ConfigControls::width;
    const auto height = &ConfigControls::height;
    const Case cases[] = {
        // The file counts detail up from "low" (0); the list counts down from "Very High".
        {"GameEffectSet=0", detail, 3},
        {"GameEffectSet=1", detail, 2},
        {"GameEffectSet=3", detail, 0},
        {"GameEffectSet=4", detail, 1},
        {"GameEffectSet=-1", detail, 1},
        {"GameEffectSet=abc", detail, 3}, // letters read as 0, which is in range
        {"GameEffectSet=", detail, 1},
        {"GameEffectSet=4294967299", detail, 1},
        {"MultiSampleType=2", aa, 2},
        {"MultiSampleType=4", aa, 0},
        {"MultiSampleType=-1", aa, 0},
        {"TextureOD=1", texture, 1},
        {"TextureOD=2", texture, 0},
        {"ViewDistance=50", view, 420},
        {"ViewDistance=99", view, 420},
        {"ViewDistance=100", view, 100},
        {"ViewDistance=1000", view, 1000},
        {"ViewDistance=1001", view, 420},
        {"ViewDistance=2000", view, 420},
        {"ViewDistance=abc", view, 420},
        {"ViewDistance=500m", view, 500},
        {"ViewDistance=99999999999", view, 420},
        {"SoundVolume=0.295", volume, 29},
        {"SoundVolume=0.29", volume, 29},
        {"SoundVolume=0.53", volume, 53},
        {"SoundVolume=0.59", volume, 59},
        {"SoundVolume=0.999", volume, 99},
        {"SoundVolume=0", volume, 0},
        {"SoundVolume=1", volume, 100},
        {"SoundVolume=1.5", volume, 100},
        {"SoundVolume=-0.1", volume, 100},
        {"SoundVolume=1e400", volume, 100},
        {"SoundVolume=-1e400", volume, 100},
        {"SoundVolume=1e39", volume, 100}, // beyond the float range
        {"SoundVolume=", volume, 100},
        // Unreadable reals read as 0, which is in range.
        {"SoundVolume=inf", volume, 0},
        {"SoundVolume=nan", volume, 0},
        {"SoundVolume=0x1p-1", volume, 0},
        {"SoundVolume=0,5", volume, 0},
        // The dialog matches the resolution against its list; the file's numbers pass unchecked.
        {"ScreenWidth=1024 ScreenHeight=768", width, 1024},
        {"ScreenWidth=1024 ScreenHeight=768", height, 768},
        {"ScreenWidth=1024", height, 720},
        {"ScreenHeight=768", width, 1280},
        {"ScreenWidth= ScreenHeight=", width, 1280},
        {"ScreenWidth=abc", width, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(applied(c.file).*(c.control), c.value) << c.file;
}

// The comparison is exact, case included, and needs the whole value. The controls start unticked
// here, so a value that is ignored shows as false.
TEST(ConfigFileApply, BoxesTickOnlyForExactlyTrue)
{
    struct Case
    {
        const char* value;
        bool ticked;
    };
    const Case cases[] = {{"true", true},   {"True", false}, {"TRUE", false}, {"1", false},
                          {"truex", false}, {"", false},     {"false", false}};
    for (const Case& c : cases) {
        const ConfigControls controls =
            applied(std::string("StartFullscreen=") + c.value + "\nInverseMouse=" + c.value);
        EXPECT_EQ(controls.fullscreen, c.ticked) << c.value;
        EXPECT_EQ(controls.invertMouse, c.ticked) << c.value;
    }
}

TEST(ConfigFileApply, ResetsEveryControlButTheBoxes)
{
    // Missing keys take the defaults; a value other than "true" leaves a ticked box ticked.
    // width, height, detail, anti-aliasing, texture, language, view distance, volume, fullscreen, invert
    const ConfigControls changed{1, 2, 3, 2, 1, 1, 999, 5, true, true};
    EXPECT_EQ(fields(applied("StartFullscreen=false", changed)),
              fields(ConfigControls{1280, 720, 1, 0, 0, 0, 420, 100, true, true}));
}

// Compares the full text, since key order, line ends and the ending are part of the format. The
// last line has no line end for zhCN but has one for enUS.
TEST(ConfigFileText, ExactBytes)
{
    struct Case
    {
        const char* what;
        ConfigControls controls;
        std::string text;
    };
    // width, height, detail, anti-aliasing, texture, language, view distance, volume, fullscreen, invert
    const ConfigControls changed{1920, 1080, 0, 2, 1, 0, 1000, 29, true, true};
    // Index -1 means nothing is selected in a list. It must be written as the default value, so
    // detail becomes 2, and never as a number derived from -1, which would give 4.
    const ConfigControls unselected{1280, 720, -1, -1, -1, -1, 100, 0, false, false};
    const ConfigControls english{1280, 720, 3, 0, 0, 1, 420, 50, false, false};
    // Index 2 is neither of the two known languages and is written as zhCN, so the result equals
    // the default text.
    const ConfigControls otherLanguage{1280, 720, 1, 0, 0, 2, 420, 100, false, false};

    const Case cases[] = {
        {"defaults", ConfigControls(), kDefaultText},
        {"every control changed", changed,
         "GameEffectSet=3\r\nInverseMouse=true\r\nMultiSampleQuality=0\r\nMultiSampleType=2\r\nScreenWidth=1920\r\n"
         "ScreenHeight=1080\r\nSoundVolume=0.29\r\nStartFullscreen=true\r\nTextureOD=1\r\nViewDistance=1000\r\n"
         "language=zhCN"},
        {"no selection in the lists", unselected,
         "GameEffectSet=2\r\nInverseMouse=false\r\nMultiSampleQuality=0\r\nMultiSampleType=0\r\nScreenWidth=1280\r\n"
         "ScreenHeight=720\r\nSoundVolume=0\r\nStartFullscreen=false\r\nTextureOD=0\r\nViewDistance=100\r\n"
         "language=zhCN"},
        {"the second language", english,
         "GameEffectSet=0\r\nInverseMouse=false\r\nMultiSampleQuality=0\r\nMultiSampleType=0\r\nScreenWidth=1280\r\n"
         "ScreenHeight=720\r\nSoundVolume=0.5\r\nStartFullscreen=false\r\nTextureOD=0\r\nViewDistance=420\r\n"
         "language=enUS\r\n"},
        {"any other language", otherLanguage, kDefaultText},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ConfigFile::configFileText(c.controls), c.text) << c.what;
}

// Saves and reloads all 101 slider positions, because a rounding error in either direction would
// show only at some of them and would move the slider a little with every save.
TEST_F(ConfigFileTest, VolumeSurvivesSaveAndReloadAtEverySliderPosition)
{
    ProcessLocale locale;
    // snprintf below uses the decimal sign of the current locale. Fixing it to "C" makes the
    // expected text contain a point on every machine.
    ASSERT_TRUE(locale.set("C"));
    for (int slider = 0; slider <= 100; ++slider) {
        ConfigControls controls;
        controls.volume = slider;
        ASSERT_TRUE(ConfigFile::write(controls));
        // The text of "%g" in the C locale for the single-precision value.
        char expected[32];
        // Multiplies in single precision and only then widens. "%g" keeps six significant digits,
        // which hides the float's error: position 29 gives "0.29".
        std::snprintf(expected, sizeof expected, "%g", static_cast<double>(static_cast<float>(slider) * 0.01f));
        EXPECT_EQ(valueIn(readFile(kNew), "SoundVolume"), expected) << slider;
        EXPECT_EQ(readControls().volume, slider);
    }
}

// The mere presence of the new name decides. An empty file, one of comments only, or even a folder
// of that name hides the old file, and nothing is merged from it.
TEST_F(ConfigFileTest, TheNewFileShadowsTheOldOne)
{
    struct Case
    {
        const char* what;
        const char* newFile; // null: no entry; "/": a folder
        const char* oldFile; // null: no entry; "/": a folder
        ConfigMap map;
    };
    const Case cases[] = {
        {"only the old file", nullptr, "a=1 b=2", {{"a", "1"}, {"b", "2"}}},
        {"both files: the new one only", "a=3", "a=1 b=2", {{"a", "3"}}},
        {"an empty new file", "", "a=1", {}},
        {"a new file of comments", "--a=3\r\n--b=4", "a=1", {}},
        {"a folder named like the new file", "/", "a=1", {}},
        {"a folder named like the old file", nullptr, "/", {}},
        {"only the new file", "a=3", nullptr, {{"a", "3"}}},
        {"the raw bytes, a byte-order mark included",
         nullptr,
         "\357\273\277a=1\r\nb=2",
         {{"\357\273\277a", "1"}, {"b", "2"}}},
    };
    for (const Case& c : cases) {
        // Removes what the previous case created; a leftover new file would hide the old one in
        // the next case.
        QDir("config").removeRecursively();
        for (const auto& [path, content] : {std::make_pair(kNew, c.newFile), std::make_pair(kOld, c.oldFile)}) {
            // The pointer is tested first because a std::string must not be built from null.
            if (content && std::string(content) == "/")
                makeDir(path);
            else if (content)
                writeFile(path, content);
        }
        // An entry from before the call shows that read adds to the map and does not clear it,
        // also in the cases where no entry is read.
        ConfigMap map = {{"kept", "1"}};
        ConfigMap expected = c.map;
        expected.emplace("kept", "1");
        ConfigFile::read(map);
        EXPECT_EQ(map, expected) << c.what;
    }
}

TEST_F(ConfigFileTest, WriteReplacesTheNewFileWithExactlyTheElevenEntries)
{
    // Keys of the file that was read are not carried over, and a longer earlier file is gone.
    writeFile(kOld, "Foo=bar GameEffectSet=0 ViewDistance=800");
    // Longer than the text to be written, so any bytes left from the earlier file would show in
    // the comparison below.
    writeFile(kNew, std::string(4096, 'x'));
    ConfigMap map;
    // Parses the old file directly, because ConfigFile::read would pick the new file that was just
    // written full of 'x'.
    ConfigFile::parse(readFile(kOld), map);
    ConfigControls controls;
    ConfigFile::applyConfigMap(map, controls);

    ASSERT_TRUE(ConfigFile::write(controls));
    const std::string text = readFile(kNew);
    EXPECT_EQ(text, ConfigFile::configFileText(controls));
    // The value goes through both mappings: 0 in the file becomes list index 3 and is written as 0
    // again.
    EXPECT_EQ(valueIn(text, "GameEffectSet"), "0");
    EXPECT_EQ(valueIn(text, "ViewDistance"), "800");
    EXPECT_EQ(text.find("Foo"), std::string::npos);
    EXPECT_EQ(parsed(text).size(), 11u);
    EXPECT_EQ(readFile(kOld), "Foo=bar GameEffectSet=0 ViewDistance=800");
    EXPECT_EQ(QDir("config").entryList(QDir::Files).size(), 2) << "no temporary file is left behind";
}

// Blocks the write in two ways, first at the folder and then at the file itself. Each time write
// must return false, leave the obstacle untouched and add nothing beside it.
TEST_F(ConfigFileTest, WriteFailsWhereTheFileCannotBeMade)
{
    // A file named "config" blocks the folder.
    writeFile("config", "not a folder");
    EXPECT_FALSE(ConfigFile::write(ConfigControls()));
    EXPECT_EQ(readFile("config"), "not a folder");
    EXPECT_EQ(QDir(".").entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"config"});

    // A folder named like the file.
    ASSERT_TRUE(QFile::remove("config"));
    makeDir(kNew);
    EXPECT_FALSE(ConfigFile::write(ConfigControls()));
    EXPECT_TRUE(QFileInfo(kNew).isDir());
    // The folder in the way is still the sole entry, so the failed write has cleaned up any helper
    // file it may have made.
    EXPECT_EQ(QDir("config").entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"config.new.txt"});
}

// Runs `work` as an unprivileged user and returns its result: in a child process as "nobody"
// when the tests run as root, who writes through every permission; directly otherwise.
bool asUnprivileged(const std::function<bool()>& work)
{
    if (::geteuid() != 0)
        return work();
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        ::_exit(work() ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void setMode(const char* path, mode_t mode)
{
    ASSERT_EQ(::chmod(path, mode), 0) << path;
}

// Where no temporary file can be made beside it, the existing file is written in place, whole;
// an existing file that is read-only is kept as it is, and nothing is left beside it.
TEST_F(ConfigFileTest, WritesInPlaceWhereTheFolderTakesNoTemporaryFile)
{
    ConfigControls controls;
    controls.viewDistance = 777;
    const std::string expected = ConfigFile::configFileText(controls);

    makeDir("config");
    writeFile(kNew, std::string(4096, 'x'));
    setMode(kNew, 0666);
    setMode("config", 0555);
    EXPECT_TRUE(asUnprivileged([&] { return ConfigFile::write(controls); }));
    setMode("config", 0755);
    EXPECT_EQ(readFile(kNew), expected) << "truncated and written whole";
    EXPECT_EQ(QDir("config").entryList(QDir::Files), QStringList{"config.new.txt"});

    // No file to write in place: nothing is made.
    ASSERT_TRUE(QFile::remove(kNew));
    setMode("config", 0555);
    EXPECT_FALSE(asUnprivileged([&] { return ConfigFile::write(controls); }));
    setMode("config", 0755);
    EXPECT_TRUE(QDir("config").entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());

    // A read-only file in a writable folder is not replaced behind the user's back.
    writeFile(kNew, "ViewDistance=500");
    setMode(kNew, 0444);
    setMode("config", 0777);
    EXPECT_FALSE(asUnprivileged([&] { return ConfigFile::write(controls); }));
    setMode("config", 0755);
    EXPECT_EQ(readFile(kNew), "ViewDistance=500");
    EXPECT_EQ(QDir("config").entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"config.new.txt"});
    EXPECT_EQ(readControls().viewDistance, 500);
}

// QCoreApplication takes the user's locale for the whole C library, so a German user's launcher
// runs with ',' as the decimal separator. The locale is made here, so every machine has it.
TEST_F(ConfigFileTest, ReadsAndWritesTheSameUnderACommaDecimalLocale)
{
    TestSupport::TempDir locales;
    std::string output;
    // The exit code is not checked by itself, since localedef can report warnings and still
    // produce a usable locale. Whether the locale can be set decides below, and the code and
    // output appear in that failure message.
    const int rc =
        TestSupport::runProcess("localedef", {"-i", "de_DE", "-f", "UTF-8", locales.file("de_DE.UTF-8")}, &output);
    const std::string before = std::setlocale(LC_ALL, nullptr);
    {
        ProcessLocale locale;
        // Restored before the locale: with LOCPATH set, the C library looks for locales only there.
        EnvironmentVariable localePath("LOCPATH", locales.path());
        ASSERT_TRUE(locale.set("de_DE.UTF-8")) << "localedef exited with " << rc << ":\n" << output;
        // Proves that the comma is really in force; otherwise the checks below would pass without
        // testing anything.
        ASSERT_STREQ(std::localeconv()->decimal_point, ",");

        EXPECT_EQ(ConfigFile::readReal("0.5"), 0.5);
        // Here the C library itself would read "0,5" as a half. The file format keeps the point
        // regardless of locale, so reading stops at the comma and gives 0.
        EXPECT_EQ(ConfigFile::readReal("0,5"), 0.0);
        EXPECT_EQ(applied("SoundVolume=0.5").volume, 50);
        EXPECT_EQ(applied("SoundVolume=0.295").volume, 29);

        ConfigControls controls;
        controls.volume = 29;
        ASSERT_TRUE(ConfigFile::write(controls));
        // A comma in the written text would be read back as 0 and silence the game after one save,
        // so the point must be there under this locale too.
        EXPECT_EQ(valueIn(readFile(kNew), "SoundVolume"), "0.29");
        EXPECT_EQ(readControls().volume, 29);
        EXPECT_EQ(ConfigFile::configFileText(ConfigControls()), kDefaultText);
    }
    // Checked after both guards are gone. The locale belongs to the whole process, so a wrong
    // restore would change number handling in the tests that follow.
    EXPECT_EQ(std::setlocale(LC_ALL, nullptr), before);
}
