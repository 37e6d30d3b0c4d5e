// The display modes: the refresh arithmetic of mode timings, the primary screen's mode on the
// offscreen platform, and on the xcb platform the modes real Xvfb servers report through XRandR.
// The xcb cases run the probe program against each server, since this test process is bound to
// the offscreen platform.

#include "platform/DisplayModes.h"

#include <QByteArray>
#include <QGuiApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScreen>
#include <QString>
#include <QStringList>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// After Qt: Xlib's macros clash with Qt's names.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace {

std::string text(const Platform::DisplayMode& mode)
{
    return std::to_string(mode.width) + "x" + std::to_string(mode.height) + " " + std::to_string(mode.bitsPerPixel) +
           "bpp " + std::to_string(mode.refreshHz) + "Hz";
}

// What the probe printed: its Qt platform, its primary screen line and its modes.
struct ProbeResult
{
    bool ran = false;
    std::string platform;
    std::string screen;
    std::vector<std::string> modes;
    std::string output;
};

ProbeResult runProbe(const QProcessEnvironment& environment)
{
    ProbeResult result;
    QProcess probe;
    probe.setProcessEnvironment(environment);
    probe.setProcessChannelMode(QProcess::MergedChannels);
    probe.start(QStringLiteral(MOSSLARK_DISPLAYMODES_PROBE), QStringList());
    if (!probe.waitForFinished(30000)) {
        probe.kill();
        probe.waitForFinished(5000);
        return result;
    }
    result.output = probe.readAll().toStdString();
    result.ran = probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0;
    for (const QString& line : QString::fromStdString(result.output).split('\n', Qt::SkipEmptyParts)) {
        const QStringList words = line.split(' ');
        if (words[0] == "platform" && words.size() == 2)
            result.platform = words[1].toStdString();
        else if (words[0] == "screen")
            result.screen = line.mid(7).toStdString();
        else if (words[0] == "mode" && words.size() == 5)
            result.modes.push_back(text({words[1].toInt(), words[2].toInt(), words[3].toInt(), words[4].toInt()}));
    }
    return result;
}

QProcessEnvironment probeEnvironment(const QString& platform)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS", "QT_AUTO_SCREEN_SCALE_FACTOR",
                             "QT_ENABLE_HIGHDPI_SCALING", "WAYLAND_DISPLAY"})
        environment.remove(QString::fromLatin1(name));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    return environment;
}

// An Xvfb server on a display number it picks itself (-displayfd), running until destruction.
class XvfbServer
{
public:
    explicit XvfbServer(const QStringList& arguments)
    {
        _process.setProcessChannelMode(QProcess::SeparateChannels);
        _process.start(QStringLiteral("Xvfb"), QStringList{"-displayfd", "1", "-nolisten", "tcp"} + arguments);
        if (!_process.waitForStarted(10000))
            return;
        // Xvfb writes the display number once it accepts connections.
        QByteArray written;
        while (!written.contains('\n') && _process.state() == QProcess::Running && _process.waitForReadyRead(20000))
            written += _process.readAllStandardOutput();
        bool ok = false;
        const int number = written.trimmed().toInt(&ok);
        if (ok)
            _display = QStringLiteral(":%1").arg(number);
    }
    ~XvfbServer()
    {
        if (_process.state() == QProcess::NotRunning)
            return;
        _process.terminate();
        if (!_process.waitForFinished(10000)) {
            _process.kill();
            _process.waitForFinished(5000);
        }
    }
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    // ":N", or empty when the server did not come up.
    const QString& display() const { return _display; }
    std::string errors() { return _process.readAllStandardError().toStdString(); }

private:
    QProcess _process;
    QString _display;
};

ProbeResult probeOnXvfb(const XvfbServer& server)
{
    QProcessEnvironment environment = probeEnvironment(QStringLiteral("xcb"));
    environment.insert(QStringLiteral("DISPLAY"), server.display());
    return runProbe(environment);
}

TEST(DisplayModeRefresh, TimingsGiveWholeHertz)
{
    struct Case
    {
        unsigned long clock;
        unsigned hTotal;
        unsigned vTotal;
        bool interlaced;
        bool doubleScan;
        int expected;
    };
    const std::vector<Case> cases = {
        {148500000, 2200, 1125, false, false, 60}, // 1920 x 1080, exactly 60
        {148351648, 2200, 1125, false, false, 60}, // 59.94, the usual television-derived rate
        {147015000, 2200, 1125, false, false, 59}, // 59.4 stays 59
        {59500000, 1000, 1000, false, false, 60},  // halves round up
        {78750000, 1312, 800, false, false, 75},   // 1024 x 768 at 75.03
        {74250000, 2200, 1125, true, false, 60},   // 1080i: 30 frames, 60 fields
        {25175000, 800, 525, false, true, 30},     // double scan: 59.94 lines twice
        {0, 2200, 1125, false, false, 60},         // no timing, as Xvfb reports
        {148500000, 0, 1125, false, false, 60},    {148500000, 2200, 0, true, false, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.clock) + " / (" + std::to_string(c.hTotal) + " x " + std::to_string(c.vTotal) +
                     ")" + (c.interlaced ? " interlaced" : "") + (c.doubleScan ? " double-scan" : ""));
        EXPECT_EQ(Platform::refreshHzOfTiming(c.clock, c.hTotal, c.vTotal, c.interlaced, c.doubleScan), c.expected);
    }
}

// Qt's offscreen screen is 800 x 600 at depth 32 and 60 Hz.
TEST(DisplayModesOffscreen, OneModeOfThePrimaryScreen)
{
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("offscreen"));
    std::vector<std::string> modes;
    for (const Platform::DisplayMode& mode : Platform::displayModes())
        modes.push_back(text(mode));
    EXPECT_EQ(modes, std::vector<std::string>{"800x600 32bpp 60Hz"});
}

TEST(DisplayModesOffscreen, ScaledScreenIsCountedInDevicePixels)
{
    QProcessEnvironment environment = probeEnvironment(QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("QT_SCALE_FACTOR"), QStringLiteral("2"));
    const ProbeResult result = runProbe(environment);
    ASSERT_TRUE(result.ran) << result.output;
    ASSERT_EQ(result.screen, "400 300 2 32") << "the scale factor did not apply";
    EXPECT_EQ(result.modes, std::vector<std::string>{"800x600 32bpp 60Hz"});
}

// Xvfb offers one mode per screen, its size, without timing. The bits per pixel come from the
// server's pixmap format (depth 30 is stored in 32 bits), so those cases also show that XRandR
// answered: the primary screen's fallback reports depth 30 as 30.
TEST(DisplayModesXvfb, ModesOfTheOutput)
{
    struct Case
    {
        const char* name;
        QStringList arguments;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"depth 24", {"-screen", "0", "1280x1024x24"}, {"1280x1024 32bpp 60Hz"}},
        {"depth 30", {"-screen", "0", "1280x1024x30"}, {"1280x1024 32bpp 60Hz"}},
        {"depth 16", {"-screen", "0", "1024x768x16"}, {"1024x768 16bpp 60Hz"}},
        {"no RandR: the primary screen's mode",
         {"-extension", "RANDR", "-screen", "0", "1280x1024x30"},
         {"1280x1024 30bpp 60Hz"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XvfbServer server(c.arguments);
        ASSERT_FALSE(server.display().isEmpty()) << "Xvfb did not start: " << server.errors();
        const ProbeResult result = probeOnXvfb(server);
        ASSERT_TRUE(result.ran) << result.output;
        ASSERT_EQ(result.platform, "xcb") << result.output;
        EXPECT_EQ(result.modes, c.expected) << result.output;
    }
}

// A mode a client has created belongs to the screen but to no output until it is added to one:
// it is not a mode the display can show.
TEST(DisplayModesXvfb, ModesOnlyOfTheOutputNotOfTheScreen)
{
    XvfbServer server({"-screen", "0", "1280x1024x24"});
    ASSERT_FALSE(server.display().isEmpty()) << "Xvfb did not start: " << server.errors();
    const std::unique_ptr<Display, decltype(&XCloseDisplay)> display(XOpenDisplay(qPrintable(server.display())),
                                                                     &XCloseDisplay);
    ASSERT_TRUE(display);
    const Window root = DefaultRootWindow(display.get());
    char name[] = "1920x1080_test";
    XRRModeInfo mode{};
    mode.width = 1920;
    mode.height = 1080;
    mode.dotClock = 148500000;
    mode.hTotal = 2200;
    mode.vTotal = 1125;
    mode.name = name;
    mode.nameLength = sizeof name - 1;
    ASSERT_NE(XRRCreateMode(display.get(), root, &mode), 0u);
    XSync(display.get(), False);
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display.get(), root);
    ASSERT_TRUE(resources);
    const int screenModes = resources->nmode;
    XRRFreeScreenResources(resources);
    ASSERT_EQ(screenModes, 2) << "the created mode is not among the screen's modes";

    const ProbeResult result = probeOnXvfb(server);
    ASSERT_TRUE(result.ran) << result.output;
    ASSERT_EQ(result.platform, "xcb") << result.output;
    EXPECT_EQ(result.modes, std::vector<std::string>{"1280x1024 32bpp 60Hz"}) << result.output;
}

} // namespace
