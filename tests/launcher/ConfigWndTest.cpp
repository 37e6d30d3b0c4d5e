// The settings dialog: the resolution list from the display's modes, the controls from the
// configuration file and back, the description panel, Reset and Cancel, and the window's
// settings button.

#include "ConfigWndProbe.h"
#include "LauncherProbe.h"

#include <QApplication>
#include <QGroupBox>
#include <QPushButton>
#include <QTest>
#include <QTranslator>
#include <gtest/gtest.h>

using Orvane::ConfigWnd;
using Orvane::ConfigWndProbe;
using Platform::DisplayMode;

namespace {

// The file that OK writes, relative to the install folder. Once it exists, its values win over
// those of config.txt.
const std::string kNewFile = "config/config.new.txt";

// The defaults, 32 bits and 60 Hz, are the depth and rate the dialog lists; a test that wants a
// mode dropped passes others.
DisplayMode mode(int width, int height, int bits = 32, int hz = 60)
{
    return DisplayMode{width, height, bits, hz};
}

// The lambda owns a copy of the list, so the source stays valid after the argument is gone and
// gives the same modes at each call.
ConfigWnd::ModeSource modes(std::vector<DisplayMode> list)
{
    return [list] { return list; };
}

// A typical laptop panel's modes, in the order a system might report them.
std::vector<DisplayMode> laptopModes()
{
    // Sorted by width, 1280 x 720 comes third, so a default taken by position instead of by size
    // would be noticed.
    return {mode(1024, 768), mode(1280, 720), mode(1920, 1080), mode(1366, 768), mode(800, 600)};
}

QStringList labels(const QComboBox* box)
{
    QStringList items;
    for (int i = 0; i < box->count(); ++i)
        items << box->itemText(i);
    return items;
}

// Compares the whole text, case included, and gives nullptr when no button has it. The callers
// click the result at once, so pass only a text the dialog shows.
QPushButton* button(ConfigWnd& dialog, const char* text)
{
    for (QPushButton* b : dialog.findChildren<QPushButton*>()) {
        if (b->text() == QLatin1String(text))
            return b;
    }
    return nullptr;
}

// The install folder is one shared instance, so it is reset before each test; the tests of the
// defaults count on finding no configuration file there.
class ConfigWndTest : public ::testing::Test
{
protected:
    void SetUp() override { LauncherTest::InstallDir::instance().reset(); }
    static std::string dir() { return LauncherTest::InstallDir::instance().path(); }
    static void writeConfig(const std::string& text) { TestSupport::writeFile(dir() + "/config/config.txt", text); }
    static std::string written() { return TestSupport::readFile(dir() + "/" + kNewFile); }
    static bool newFileExists() { return QFile::exists(QString::fromStdString(dir() + "/" + kNewFile)); }
};

TEST_F(ConfigWndTest, ResolutionLabelsFilterAndOrder)
{
    ConfigWnd dialog(nullptr, modes({
                                  mode(640, 480),          // too narrow
                                  mode(1280, 1024),        // 4:3
                                  mode(1280, 768),         // 16:10
                                  mode(1366, 768),         // 16:9
                                  mode(1360, 768),         // 16:9
                                  mode(1680, 1050),        // 16:10
                                  mode(2560, 1080),        // no tag
                                  mode(1920, 1200),        // reported before 1920 x 1080
                                  mode(1920, 1080),        //
                                  mode(1600, 900, 32, 59), // wrong rate
                                  mode(1600, 900, 32, 75), //
                                  mode(1440, 900, 16, 60), // wrong depth
                                  mode(800, 600),          // the narrowest that is listed
                                  mode(1280, 1024),        // listed once
                                  mode(1920, 1080, 32, 60),
                              }));
    ConfigWndProbe probe(dialog);
    EXPECT_EQ(labels(probe.resolution()),
              QStringList({"2560 x 1080", "1920 x 1200  (16:10)", "1920 x 1080  (16:9)", "1680 x 1050  (16:10)",
                           "1366 x 768  (16:9)", "1360 x 768  (16:9)", "1280 x 1024  (4:3)", "1280 x 768  (16:10)",
                           "800 x 600  (4:3)"}));
    // Fifteen modes went in; four are filtered out and two are repeats, which leaves nine. The
    // entries run parallel to the labels, so index 1 is 1920 x 1200 in both.
    ASSERT_EQ(probe.resolutions().size(), 9u);
    EXPECT_EQ(probe.resolutions()[1].width, 1920);
    EXPECT_EQ(probe.resolutions()[1].height, 1200);
    // No 1280 x 720 and no file: the first entry.
    EXPECT_EQ(probe.resolution()->currentIndex(), 0);
}

// Entries of one width keep the order the system reported them in, whichever that is: a sort by
// width and then height would put them in one fixed order.
TEST_F(ConfigWndTest, EqualWidthsKeepTheReportedOrder)
{
    const struct
    {
        std::vector<DisplayMode> reported;
        QStringList listed;
    } cases[] = {
        {{mode(1280, 720), mode(1920, 1080), mode(1920, 1200), mode(2560, 1440)},
         {"2560 x 1440  (16:9)", "1920 x 1080  (16:9)", "1920 x 1200  (16:10)", "1280 x 720  (16:9)"}},
        {{mode(1280, 720), mode(1920, 1200), mode(1920, 1080), mode(2560, 1440)},
         {"2560 x 1440  (16:9)", "1920 x 1200  (16:10)", "1920 x 1080  (16:9)", "1280 x 720  (16:9)"}},
        {{mode(1280, 1024), mode(1920, 1080), mode(1280, 720), mode(1280, 800), mode(1920, 1200)},
         {"1920 x 1080  (16:9)", "1920 x 1200  (16:10)", "1280 x 1024  (4:3)", "1280 x 720  (16:9)",
          "1280 x 800  (16:10)"}},
    };
    for (const auto& c : cases) {
        ConfigWnd dialog(nullptr, modes(c.reported));
        ConfigWndProbe probe(dialog);
        EXPECT_EQ(labels(probe.resolution()), c.listed);
        ASSERT_EQ(probe.resolutions().size(), static_cast<std::size_t>(c.listed.size()));
        for (int i = 0; i < c.listed.size(); ++i)
            EXPECT_EQ(QString::fromStdString(probe.resolutions()[i].label), c.listed[i]) << "same order as the box";
    }
}

// Marks every text it is asked for in the dialog's context, so a text that skips the lookup
// shows unmarked.
class MarkingTranslator : public QTranslator
{
public:
    bool isEmpty() const override { return false; }
    QString translate(const char* context, const char* source, const char*, int) const override
    {
        if (QLatin1String(context) != QLatin1String("Orvane::ConfigWnd"))
            return QString();
        return QStringLiteral("<") + QString::fromUtf8(source) + QStringLiteral(">");
    }
};

TEST_F(ConfigWndTest, ResolutionLabelsPassThroughTheTranslation)
{
    MarkingTranslator translator;
    QCoreApplication::installTranslator(&translator);
    {
        ConfigWnd dialog(nullptr, modes({mode(1920, 1080), mode(1280, 720)}));
        ConfigWndProbe probe(dialog);
        EXPECT_EQ(labels(probe.resolution()), QStringList({"<1920 x 1080  (16:9)>", "<1280 x 720  (16:9)>"}));
        EXPECT_EQ(labels(probe.graphics()), QStringList({"<Very High>", "<High>", "<Medium>", "<low>"}));
        // The label is translated for showing only: the file still gets the numbers.
        probe.resolution()->setCurrentIndex(0);
        probe.confirm();
    }
    QCoreApplication::removeTranslator(&translator);
    EXPECT_NE(written().find("ScreenWidth=1920\r\nScreenHeight=1080\r\n"), std::string::npos) << written();
}

// The dialog stays 400 wide when a larger interface font only needs more height; it widens only
// when a caption leaves its control no room at all, and then just enough.
TEST_F(ConfigWndTest, KeepsItsWidthUnlessACaptionCannotFit)
{
    const QFont original = QApplication::font();
    for (const int pixels : {11, 13, 16, 20}) {
        QFont font = original;
        font.setPixelSize(pixels);
        QApplication::setFont(font);
        ConfigWnd dialog(nullptr, modes(laptopModes()));
        EXPECT_EQ(dialog.width(), 400) << pixels << " px";
        EXPECT_GE(dialog.height(), 410) << pixels << " px";
        EXPECT_EQ(dialog.minimumSize(), dialog.maximumSize());
    }
    QFont huge = original;
    huge.setPixelSize(48);
    QApplication::setFont(huge);
    {
        ConfigWnd dialog(nullptr, modes(laptopModes()));
        const QLabel* caption = nullptr;
        for (const QLabel* label : dialog.findChildren<QLabel*>()) {
            if (label->text() == QLatin1String("Graphics Detail"))
                caption = label;
        }
        ASSERT_NE(caption, nullptr);
        const int captionWidth = QFontMetrics(huge).horizontalAdvance(caption->text());
        ASSERT_GT(captionWidth, 300) << "the font must make the caption too wide for 400";
        EXPECT_GT(dialog.width(), 400);
        EXPECT_GE(caption->width(), captionWidth);
        EXPECT_LE(dialog.width(), captionWidth + 200) << "just enough for the caption and its control";
    }
    QApplication::setFont(original);
}

TEST_F(ConfigWndTest, DefaultsWithoutFileAndTheirBytes)
{
    ConfigWnd dialog(nullptr, modes(laptopModes()));
    ConfigWndProbe probe(dialog);
    EXPECT_EQ(probe.resolution()->currentText(), "1280 x 720  (16:9)");
    EXPECT_EQ(probe.graphics()->currentText(), "High");
    EXPECT_EQ(probe.antiAliasing()->currentText(), "Off");
    EXPECT_EQ(probe.texture()->currentText(), "Standard");
    EXPECT_EQ(probe.language()->currentText(), "English");
    EXPECT_EQ(probe.viewDistance()->value(), 420);
    EXPECT_EQ(probe.volume()->value(), 100);
    // The labels are filled by the sliders' change signals. Both defaults differ from the sliders'
    // starting values, 100 and 0, so both labels have a text already.
    EXPECT_EQ(probe.viewDistanceLabel()->text(), "420m");
    EXPECT_EQ(probe.volumeLabel()->text(), "100%");
    EXPECT_FALSE(probe.fullscreen()->isChecked());
    EXPECT_FALSE(probe.invertMouse()->isChecked());
    EXPECT_EQ(dialog.windowTitle(), "Game Setting");
    // 400 x 410, fixed; taller only where the interface font needs more room for every row.
    EXPECT_EQ(dialog.width(), 400);
    EXPECT_GE(dialog.height(), 410);
    // Equal minimum and maximum sizes are what keeps the user from resizing the dialog.
    EXPECT_EQ(dialog.minimumSize(), dialog.maximumSize());

    probe.confirm();
    // The comparison is byte for byte: a fixed key order, CRLF between the lines and none after
    // the last one. A full volume is written as 1, not as 1.0 or 100.
    EXPECT_EQ(written(), "GameEffectSet=2\r\nInverseMouse=false\r\nMultiSampleQuality=0\r\nMultiSampleType=0\r\n"
                         "ScreenWidth=1280\r\nScreenHeight=720\r\nSoundVolume=1\r\nStartFullscreen=false\r\n"
                         "TextureOD=0\r\nViewDistance=420\r\nlanguage=zhCN");
}

TEST_F(ConfigWndTest, FileValuesShowAndGoBack)
{
    // The first line holds two settings parted by a space, so the reader has to split at blanks as
    // well as at line ends.
    writeConfig("ScreenWidth=1920 ScreenHeight=1080\r\nGameEffectSet=3\r\nMultiSampleType=2\r\nTextureOD=1\r\n"
                "ViewDistance=777\r\nSoundVolume=0.53\r\nStartFullscreen=true\r\nInverseMouse=True\r\nlanguage=enUS\r\n"
                "Unknown=kept-out\r\n");
    ConfigWnd dialog(nullptr, modes(laptopModes()));
    ConfigWndProbe probe(dialog);
    EXPECT_EQ(probe.resolution()->currentText(), "1920 x 1080  (16:9)");
    EXPECT_EQ(probe.graphics()->currentText(), "Very High");
    EXPECT_EQ(probe.antiAliasing()->currentText(), "MSAA 4x");
    EXPECT_EQ(probe.texture()->currentText(), "Small");
    EXPECT_EQ(probe.viewDistance()->value(), 777);
    // The file keeps the volume as a fraction and the slider as a percentage: 0.53 shows as 53 and
    // is written back as 0.53.
    EXPECT_EQ(probe.volume()->value(), 53);
    EXPECT_TRUE(probe.fullscreen()->isChecked());
    // The file says True with a capital letter, and only the lower-case word switches an option
    // on, as StartFullscreen=true does above.
    EXPECT_FALSE(probe.invertMouse()->isChecked());

    probe.confirm();
    // The file is built from the controls alone, so the unknown key of config.txt is not carried
    // over.
    EXPECT_EQ(written(), "GameEffectSet=3\r\nInverseMouse=false\r\nMultiSampleQuality=0\r\nMultiSampleType=2\r\n"
                         "ScreenWidth=1920\r\nScreenHeight=1080\r\nSoundVolume=0.53\r\nStartFullscreen=true\r\n"
                         "TextureOD=1\r\nViewDistance=777\r\nlanguage=zhCN");
    // The written file now shadows config.txt: a new dialog reads the same values.
    ConfigWnd again(nullptr, modes(laptopModes()));
    EXPECT_EQ(ConfigWndProbe(again).volume()->value(), 53);
    EXPECT_EQ(ConfigWndProbe(again).resolution()->currentText(), "1920 x 1080  (16:9)");
}

TEST_F(ConfigWndTest, MissingResolutionFallsBack)
{
    // The display below does report 1024 x 768, but at 75 Hz, so it is filtered out and the saved
    // size finds no match. The fallback to 1280 x 720 comes before the one to the first entry,
    // which would be 1920 x 1080.
    writeConfig("ScreenWidth=1024\nScreenHeight=768\n");
    {
        // The display lacks 1024 x 768: 1280 x 720, written back as such.
        ConfigWnd dialog(nullptr, modes({mode(1920, 1080), mode(1280, 720), mode(1024, 768, 32, 75)}));
        ConfigWndProbe probe(dialog);
        EXPECT_EQ(probe.resolution()->currentText(), "1280 x 720  (16:9)");
        probe.confirm();
        EXPECT_NE(written().find("ScreenWidth=1280\r\nScreenHeight=720\r\n"), std::string::npos) << written();
    }
    writeConfig("ScreenWidth=1024\nScreenHeight=768\n");
    // The confirm above left a file with 1280 x 720 that would be read in place of config.txt, so
    // it has to go for 1024 x 768 to be the saved size again.
    QFile::remove(QString::fromStdString(dir() + "/" + kNewFile));
    {
        // No 1280 x 720 either: the first entry.
        ConfigWnd dialog(nullptr, modes({mode(1600, 900), mode(1920, 1080)}));
        ConfigWndProbe probe(dialog);
        // First means first after sorting: 1600 x 900 was reported earlier but is narrower.
        EXPECT_EQ(probe.resolution()->currentText(), "1920 x 1080  (16:9)");
    }
}

TEST_F(ConfigWndTest, EmptyModeListWritesTheDefaultResolution)
{
    writeConfig("ScreenWidth=1920\nScreenHeight=1080\n");
    // One mode is too narrow and the other has the wrong depth, so nothing is left to list,
    // although the saved size is among the reported ones.
    ConfigWnd dialog(nullptr, modes({mode(640, 480), mode(1920, 1080, 16, 60)}));
    ConfigWndProbe probe(dialog);
    EXPECT_EQ(probe.resolution()->count(), 0);
    // Reset has no entry to select here and must leave the box without a selection.
    probe.reset();
    EXPECT_EQ(probe.resolution()->currentIndex(), -1);
    probe.confirm();
    // With index -1 there is no entry to take the size from, so the default is written, not the
    // 1920 x 1080 of config.txt.
    EXPECT_NE(written().find("ScreenWidth=1280\r\nScreenHeight=720\r\n"), std::string::npos) << written();
}

TEST_F(ConfigWndTest, ValueLabelsWaitForTheFirstMove)
{
    // 100 is where the view distance slider starts after its range is set, 0 where the volume
    // slider starts: neither sends a change, so both labels stay empty.
    writeConfig("ViewDistance=100\nSoundVolume=0\n");
    ConfigWnd dialog(nullptr, modes(laptopModes()));
    ConfigWndProbe probe(dialog);
    EXPECT_EQ(probe.viewDistance()->value(), 100);
    EXPECT_EQ(probe.volume()->value(), 0);
    EXPECT_EQ(probe.viewDistanceLabel()->text(), "");
    EXPECT_EQ(probe.volumeLabel()->text(), "");
    // One step away from the starting value is enough to send the change signal that fills the
    // label.
    probe.viewDistance()->setValue(101);
    probe.volume()->setValue(7);
    EXPECT_EQ(probe.viewDistanceLabel()->text(), "101m");
    EXPECT_EQ(probe.volumeLabel()->text(), "7%");
}

TEST_F(ConfigWndTest, FocusShowsDescriptionsAndClicksElsewhereDoNot)
{
    ConfigWnd dialog(nullptr, modes(laptopModes()));
    ConfigWndProbe probe(dialog);
    dialog.show();
    QApplication::setActiveWindow(&dialog);
    // Widgets get keyboard focus only in the active window, so the test waits for activation
    // before it moves the focus.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));

    // Without a catalog the keys themselves show.
    const std::vector<QWidget*> inputs = probe.inputs();
    inputs.front()->setFocus(Qt::OtherFocusReason);
    EXPECT_EQ(probe.description()->text(), "Description 1");
    for (std::size_t i = 1; i < inputs.size(); ++i) {
        // The key goes to whichever widget has the focus, so each step starts where the last one
        // ended. A control missing from the tab order or out of place stops the loop at its index.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        ASSERT_EQ(QApplication::focusWidget(), inputs[i]) << i;
        EXPECT_EQ(probe.description()->text(), QString("Description %1").arg(i + 1));
    }

    // A caption and the description panel take no focus: the text stays.
    for (QLabel* caption : dialog.findChildren<QLabel*>()) {
        if (caption->text() == "Resolution")
            QTest::mouseClick(caption, Qt::LeftButton);
    }
    // The loop left the focus on the ninth input, so description 9 is the one that must survive
    // both clicks.
    QTest::mouseClick(dialog.findChild<QGroupBox*>(), Qt::LeftButton);
    EXPECT_EQ(probe.description()->text(), "Description 9");
}

TEST_F(ConfigWndTest, ResetThenCancelKeepsTheFileAndTheResetShowsNextTime)
{
    writeConfig("GameEffectSet=0\nViewDistance=900\nSoundVolume=0.2\nStartFullscreen=true\nInverseMouse=true\n");
    TestSupport::writeFile(dir() + "/" + kNewFile, "GameEffectSet=0\nViewDistance=900\n");
    ConfigWnd dialog(nullptr, modes(laptopModes()));
    ConfigWndProbe probe(dialog);
    EXPECT_EQ(probe.graphics()->currentText(), "low");
    EXPECT_EQ(probe.viewDistance()->value(), 900);

    // exec() blocks until the dialog closes, so the watcher is set up before it; its function
    // works the dialog from inside and has to end with a button that closes it.
    LauncherTest::ModalWatcher watcher([&](QWidget*) {
        probe.graphics()->setCurrentIndex(2);
        probe.fullscreen()->setChecked(true);
        // No control had the focus to put a text here, so one is set by hand to show that Reset
        // clears the panel.
        probe.description()->setText("something");
        button(dialog, "Reset")->click();
        EXPECT_EQ(probe.description()->text(), "");
        button(dialog, "Cancel")->click();
    });
    dialog.exec();
    ASSERT_TRUE(watcher.seen());
    // The bare line feeds and the two keys are exactly what the test wrote, so neither Reset nor
    // Cancel touched the file.
    EXPECT_EQ(written(), "GameEffectSet=0\nViewDistance=900\n");

    // The same object shows the reset controls at its next exec().
    LauncherTest::ModalWatcher second([&](QWidget*) {
        // The file still holds 0 and 900. Seeing High and 420 proves that exec() does not read it
        // again and that Cancel does not undo the Reset.
        EXPECT_EQ(probe.graphics()->currentText(), "High");
        EXPECT_EQ(probe.resolution()->currentText(), "1280 x 720  (16:9)");
        EXPECT_EQ(probe.viewDistance()->value(), 420);
        EXPECT_EQ(probe.volume()->value(), 100);
        EXPECT_FALSE(probe.fullscreen()->isChecked());
        EXPECT_FALSE(probe.invertMouse()->isChecked());
        button(dialog, "OK")->click();
    });
    dialog.exec();
    ASSERT_TRUE(second.seen());
    // OK replaces the whole file: the two old lines are gone and the full set of keys stands in
    // their place.
    EXPECT_EQ(written(), "GameEffectSet=2\r\nInverseMouse=false\r\nMultiSampleQuality=0\r\nMultiSampleType=0\r\n"
                         "ScreenWidth=1280\r\nScreenHeight=720\r\nSoundVolume=1\r\nStartFullscreen=false\r\n"
                         "TextureOD=0\r\nViewDistance=420\r\nlanguage=zhCN");
}

TEST_F(ConfigWndTest, OkClosesEvenWhenTheFileCannotBeWritten)
{
    // A plain file named config takes the place of the folder, so config.new.txt cannot be created
    // beneath it.
    TestSupport::writeFile(dir() + "/config", "a file where the folder should be");
    ConfigWnd dialog(nullptr, modes(laptopModes()));
    LauncherTest::ModalWatcher watcher([&](QWidget*) { button(dialog, "OK")->click(); });
    // That exec() returns at all is part of the test: the failed write must not keep the dialog
    // open.
    dialog.exec();
    EXPECT_TRUE(watcher.seen());
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(TestSupport::readFile(dir() + "/config"), "a file where the folder should be");
}

TEST_F(ConfigWndTest, MetaObjectNamesTheContextAndTheSlots)
{
    // The class name is the translation context of every text of the dialog.
    const QMetaObject& meta = ConfigWnd::staticMetaObject;
    EXPECT_STREQ(meta.className(), "Orvane::ConfigWnd");
    QStringList methods;
    // Starting at methodOffset() leaves out the methods inherited from the base classes. The list
    // follows the order of declaration, so adding, renaming or moving a slot changes it.
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i)
        methods << QString::fromLatin1(meta.method(i).methodSignature());
    EXPECT_EQ(methods, QStringList({"valueChanged_viewDist(int)", "valueChanged_volume(int)",
                                    "eventFilter(QObject*,QEvent*)", "onReset()", "onConfirm()", "onCancel()"}));
}

TEST_F(ConfigWndTest, SettingsButtonKeepsOneDialog)
{
    Orvane::Launcher window(LauncherTest::unreachableUrls());
    Orvane::LauncherProbe probe(window);
    probe.stopTimer();
    // The window creates the dialog at the first press of the button, not in its constructor.
    EXPECT_EQ(probe.configWnd(), nullptr);

    QPushButton* settingsButton = window.findChild<QPushButton*>("configButton");
    ASSERT_NE(settingsButton, nullptr);
    ConfigWnd* first = nullptr;
    // The first press records the dialog and the second must bring up the same object. Each round
    // needs its own watcher, since click() returns only after the modal dialog is closed.
    for (int press = 0; press < 2; ++press) {
        LauncherTest::ModalWatcher watcher([&](QWidget* modal) {
            auto* dialog = qobject_cast<ConfigWnd*>(modal);
            ASSERT_NE(dialog, nullptr);
            EXPECT_EQ(dialog->parentWidget(), &window);
            if (!first)
                first = dialog;
            EXPECT_EQ(dialog, first);
            button(*dialog, "Cancel")->click();
        });
        settingsButton->click();
        EXPECT_TRUE(watcher.seen());
    }
    EXPECT_EQ(probe.configWnd(), first);
    // Both rounds ended with Cancel, so opening and leaving the dialog must not have written
    // anything.
    EXPECT_FALSE(newFileExists());
}

} // namespace
