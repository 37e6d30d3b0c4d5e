// The two translation catalogs: every entry of the Chinese one in its context, the English
// descriptions, and the texts the window and the dialogs really show with the Chinese catalog
// installed (a source text in the code that drifted from the catalog shows in English there).

#include "BuildConfig.h"
#include "ConfigWndProbe.h"
#include "LauncherProbe.h"
#include "dialogs/MessageWnd.h"
#include "dialogs/VersionTipsWnd.h"

#include <QCoreApplication>
#include <QGroupBox>
#include <QTextEdit>
#include <QTranslator>
#include <gtest/gtest.h>

using AutoUpdate::AssetsManager;

namespace {

// One row of the expected Chinese catalog. Rows are plain UTF-8 literals, so the table needs no
// running application and can be built before any test starts.
struct Entry
{
    // The context is part of the lookup key. "Update" and "Message" each stand in the table under
    // two contexts, and a row under the wrong one would not be found.
    const char* context;
    // Must match the text in the code byte for byte, including trailing spaces and case. "Update"
    // and "update" are separate entries of the same context with different translations.
    const char* source;
    // Read with fromUtf8 wherever it is compared, because the literal holds multi-byte characters
    // that a Latin-1 reading would split into wrong ones.
    const char* translation;
};

// The Chinese catalog as the product defines it, typed from its table; the welcome-address row
// comes from the build's settings and is checked apart.
const Entry kChinese[] = {
    {"MessageWnd",
     "1. some of above files are readonly, please manually remove read-only tag or restart in admin mode. ",
     "1.上述文件为只读，请手工去掉只读属性或以管理员模式重新运行。"},
    {"MessageWnd", "2. some of above files are being used by other applications, please close them and restart. ",
     "2.上述文件正在被使用，无法覆盖，请关闭相关程序，重新运行。"},
    {"MessageWnd", "Can not override following files:", "无法覆盖文件："},
    {"MessageWnd", "Message", "提示"},
    {"MessageWnd", "ok", "确定"},
    {"MessageWnd", "possible reasons:", "可能原因："},
    {"Orvane::ConfigWnd", "Anti-Aliasing", "抗锯齿"},
    {"Orvane::ConfigWnd", "Cancel", "取消"},
    {"Orvane::ConfigWnd", "Description", "说明"},
    {"Orvane::ConfigWnd", "Description 1", "高分辨率能使显示更加清晰,但也会影响游戏运行速度."},
    {"Orvane::ConfigWnd", "Description 2", "设置游戏特效，降低画质可提高游戏性能."},
    {"Orvane::ConfigWnd", "Description 3", "提高多重采样可使模型边缘更平滑,但是会明显降低游戏运行速度."},
    {"Orvane::ConfigWnd", "Description 4", "调整纹理大小，较小的纹理可略微提高游戏性能."},
    {"Orvane::ConfigWnd", "Description 5", "选择游戏语言."},
    {"Orvane::ConfigWnd", "Description 6", "调整可视距离，选择较小的值可提高程序运行速度."},
    {"Orvane::ConfigWnd", "Description 7", "选择游戏主音量大小."},
    {"Orvane::ConfigWnd", "Description 8", "以全屏模式运行游戏."},
    {"Orvane::ConfigWnd", "Description 9", "反转鼠标移动方向."},
    {"Orvane::ConfigWnd", "English", "简体中文"},
    {"Orvane::ConfigWnd", "Fullscreen", "全屏显示"},
    {"Orvane::ConfigWnd", "Game Setting", "游戏设置"},
    {"Orvane::ConfigWnd", "Graphics Detail", "特效设置"},
    {"Orvane::ConfigWnd", "High", "高等画质"},
    {"Orvane::ConfigWnd", "Invert Mouse", "翻转鼠标"},
    {"Orvane::ConfigWnd", "language", "语言"},
    {"Orvane::ConfigWnd", "low", "较低画质"},
    {"Orvane::ConfigWnd", "Medium", "中等画质"},
    {"Orvane::ConfigWnd", "MSAA 2x", "多重采样 x2"},
    {"Orvane::ConfigWnd", "MSAA 4x", "多重采样 x4"},
    {"Orvane::ConfigWnd", "Off", "关闭抗锯齿"},
    {"Orvane::ConfigWnd", "OK", "确定"},
    {"Orvane::ConfigWnd", "Reset", "恢复默认"},
    {"Orvane::ConfigWnd", "Resolution", "分辨率"},
    {"Orvane::ConfigWnd", "Small", "较小纹理"},
    {"Orvane::ConfigWnd", "Standard", "标准纹理"},
    {"Orvane::ConfigWnd", "Texture Size", "纹理质量"},
    {"Orvane::ConfigWnd", "Very High", "特效全开"},
    {"Orvane::ConfigWnd", "View Distance", "可视距离"},
    {"Orvane::ConfigWnd", "Volume", "音量大小"},
    {"Orvane::Launcher", "<h3>Mosslark is a free movie making tool for everyone. </h3>",
     "<h3>Mosslark是一款免费的3D个人电影创作软件</h3>"},
    {"Orvane::Launcher", "A new version v%1 is available to download.", "新版本v%1已经提供下载。"},
    {"Orvane::Launcher", "assets downloaded", "资源下载完毕"},
    {"Orvane::Launcher", "can not get version number from server", "无法从服务器获取版本号"},
    {"Orvane::Launcher", "checking", "检测中"},
    {"Orvane::Launcher", "cur version", "当前版本"},
    {"Orvane::Launcher", "downloading assets", "资源下载中"},
    {"Orvane::Launcher", "downloading manifest", "资源列表下载中"},
    {"Orvane::Launcher", "failed download", "下载失败"},
    {"Orvane::Launcher", "failed update", "更新失败"},
    {"Orvane::Launcher", "finished", "更新完成"},
    {"Orvane::Launcher", "Folder", "打开目录"},
    {"Orvane::Launcher", "latest version", "最新版本"},
    {"Orvane::Launcher", "manifest downloaded", "资源列表下载成功"},
    {"Orvane::Launcher", "manifest error", "资源列表错误"},
    {"Orvane::Launcher", "Mosslark", "Mosslark"},
    {"Orvane::Launcher", "ready to check", "准备检测"},
    {"Orvane::Launcher", "ready to download assets", "准备下载资源"},
    {"Orvane::Launcher", "ready to download manifest", "准备下载资源列表"},
    {"Orvane::Launcher", "ready to update", "准备更新"},
    {"Orvane::Launcher", "Retry", "重试"},
    {"Orvane::Launcher", "Run", "开始"},
    {"Orvane::Launcher", "Tips", "提示"},
    {"Orvane::Launcher", "uncheck", "未检测"},
    {"Orvane::Launcher", "Update", "更 新"},
    {"Orvane::Launcher", "update", "更新"},
    {"Orvane::Launcher", "updating", "更新中"},
    {"Orvane::Launcher", "version", "版本"},
    {"Orvane::Launcher", "WebHome", "访问官网"},
    {"Orvane::Launcher", "Your current version is v%1. Do you want to update now?",
     "你目前的版本是v%1，现在需要更新吗？"},
    {"VersionTipsWnd", "Message", "提示"},
    {"VersionTipsWnd", "Skip", "跳 过"},
    {"VersionTipsWnd", "Update", "更 新"},
    {"Orvane::Launcher", "Tovik2", "托维克2"},
};

// Installs the catalog at `path` for the lifetime of the object.
class Catalog
{
public:
    // Loads first and installs afterwards. The constructor cannot report a failed load, so a test
    // that depends on the catalog itself asks loaded() before it compares texts. Without a loaded
    // catalog, lookups would hand back the source texts.
    explicit Catalog(const char* path)
    {
        _loaded = _translator.load(QString::fromLatin1(path));
        QCoreApplication::installTranslator(&_translator);
    }
    // The application keeps only a pointer to the translator, so it has to be taken out before the
    // member is destroyed. It also keeps one test's language from reaching the next.
    ~Catalog() { QCoreApplication::removeTranslator(&_translator); }
    bool loaded() const { return _loaded; }

private:
    // Owned by value, so the installed pointer stays valid exactly as long as the Catalog object.
    // QTranslator cannot be copied, which makes Catalog non-copyable too.
    QTranslator _translator;
    bool _loaded = false;
};

// Asks the application, not one translator, so the result is what a widget would show. With no
// matching entry Qt returns the source text itself, and the negative checks below depend on that.
QString tr(const char* context, const char* source)
{
    return QCoreApplication::translate(context, source);
}

// Checks the table in one direction, row by row, then compares row counts per context. The counts
// guard the table itself: a row dropped or filed under another context would otherwise go
// unnoticed.
TEST(Catalog, ChineseEntriesInTheirContexts)
{
    Catalog zh(":/launcher_zh.qm");
    // Stops here on a missing resource, because otherwise almost every row would fail with the
    // same cause.
    ASSERT_TRUE(zh.loaded());
    int perContext[4] = {};
    for (const Entry& entry : kChinese) {
        EXPECT_EQ(tr(entry.context, entry.source), QString::fromUtf8(entry.translation))
            << entry.context << " / " << entry.source;
        // A std::string is needed for the comparisons below; == on two const char pointers would
        // compare addresses, not text.
        const std::string context = entry.context;
        ++perContext[context == "MessageWnd"          ? 0
                     : context == "Orvane::ConfigWnd" ? 1
                     : context == "Orvane::Launcher"  ? 2
                                                      : 3];
    }
    // With the welcome-address row: 6, 33, 32 and 3 entries.
    EXPECT_EQ(perContext[0], 6);
    EXPECT_EQ(perContext[1], 33);
    // The table holds 31 rows for this context. The welcome-address row is not among them and is
    // checked on its own below, which gives 31 + 1 = 32.
    EXPECT_EQ(perContext[2] + 1, 32);
    EXPECT_EQ(perContext[3], 3);
    EXPECT_EQ(tr("Orvane::Launcher", BuildConfig::welcomePageUrl), QString::fromUtf8(BuildConfig::welcomePageUrlZh));

    // Lookups are exact: no entry, another context, a missing trailing space.
    EXPECT_EQ(tr("Orvane::ConfigWnd", "1280 x 720  (16:9)"), "1280 x 720  (16:9)");
    // "Message" has entries under MessageWnd and VersionTipsWnd, but none under this context, so
    // the source text must come back. A lookup that ignored the context would return the Chinese
    // word.
    EXPECT_EQ(tr("Orvane::Launcher", "Message"), "Message");
    EXPECT_EQ(tr("MessageWnd", "Update"), "Update");
    EXPECT_EQ(tr("MessageWnd", "possible reasons: "), "possible reasons: ");
    // "Mosslark" has an entry, but a longer text that merely starts with it must not match. The
    // window title relies on this and stays as it is.
    EXPECT_EQ(tr("Orvane::Launcher", "Mosslark beta"), "Mosslark beta");
}

// With the English catalog the nine numbered descriptions become a single space, so their
// placeholder keys never show. The other source texts of the Chinese table must come out
// unchanged.
TEST(Catalog, EnglishOnlyBlanksTheDescriptions)
{
    Catalog en(":/launcher_en.qm");
    ASSERT_TRUE(en.loaded());
    for (int i = 1; i <= 9; ++i) {
        // The key is kept in a named variable because constData() points into it and is used in
        // the next statement. For i = 3 it is "Description 3".
        const QByteArray key = "Description " + QByteArray::number(i);
        EXPECT_EQ(tr("Orvane::ConfigWnd", key.constData()), " ") << i;
    }
    for (const Entry& entry : kChinese) {
        // The trailing space in the prefix matters: it skips "Description 1" to "Description 9"
        // but keeps the plain caption "Description", which has to stay readable in English.
        if (QByteArray(entry.source).startsWith("Description "))
            continue;
        // Passes both when the catalog has no entry and when an entry repeats its source, since
        // the shown text is the same either way.
        EXPECT_EQ(tr(entry.context, entry.source), QString::fromUtf8(entry.source)) << entry.source;
    }
}

// Base for the tests that read texts from real widgets. The catalog is a member, so it is
// installed before SetUp and the test body run, and removed only after the body's windows are
// gone. Widgets that fetch their texts while being built therefore already get Chinese.
class ShownTexts : public ::testing::Test
{
protected:
    // Clears what an earlier test left in the shared installation folder, so that saved settings
    // or a version file cannot change the texts a window shows.
    void SetUp() override { LauncherTest::InstallDir::instance().reset(); }
    Catalog zh{":/launcher_zh.qm"};
};

// Feeds states in by hand and reads the status line and the button after each one. No server is
// involved, so every text follows from the state alone.
TEST_F(ShownTexts, Window)
{
    Orvane::Launcher window(LauncherTest::unreachableUrls());
    Orvane::LauncherProbe probe(window);
    // Done before any state is set, so that the window's own timer does not move it on between
    // setting a state and reading the text.
    probe.stopTimer();
    EXPECT_EQ(probe.runText(), "开始");
    EXPECT_EQ(probe.updateButton()->text(), "更 新");
    EXPECT_EQ(probe.folderButton()->text(), "打开目录");
    EXPECT_EQ(window.windowTitle(), "Mosslark beta"); // no entry: stays English
    probe.state(AssetsManager::READY_TO_CHECK);
    EXPECT_EQ(probe.status(), "准备检测");
    probe.state(AssetsManager::VERSION_CHECK_FAILED);
    EXPECT_EQ(probe.status(), "无法从服务器获取版本号");
    // The same button changes its caption with the state: "重试" after a failed check, and back to
    // "开始" once the state is FINISHED, as the lines below confirm.
    EXPECT_EQ(probe.runText(), "重试");
    probe.state(AssetsManager::FINISHED);
    EXPECT_EQ(probe.status(), "更新完成");
    EXPECT_EQ(probe.runText(), "开始");
}

// Runs a real version check against a local server, 1.0.3 installed against 1.0.4 offered, because
// the prompt's texts contain both numbers and only appear after a successful check.
TEST_F(ShownTexts, NewVersionPrompt)
{
    TestSupport::TempDir root;
    TestSupport::writeFile(root.file("mosslark_beta/version"), "<UpdateVersion>1.0.4</UpdateVersion>");
    TestSupport::NginxServer server(root.path());
    // Written before the window is built, so the installed version is in place when the check
    // runs.
    TestSupport::writeFile(LauncherTest::InstallDir::instance().file("version.txt"), "ver=1.0.3");

    Orvane::Launcher window(LauncherTest::serverUrls(server.baseUrl()));
    window.show();
    Orvane::LauncherProbe probe(window);
    // The prompt is started only after the check has ended. The wait is fatal on timeout, since
    // without a known new version the prompt checks below would mean nothing.
    ASSERT_TRUE(TestSupport::waitUntil([&] { return probe.lastState() == AssetsManager::VERSION_CHECKED; }));
    EXPECT_EQ(probe.status(), "当前版本(v 1.0.3) 最新版本(v 1.0.4)");

    // Filled inside the watcher while the prompt is open and compared after it has closed, so that
    // no check touches a dialog that no longer exists.
    QString title, heading, question, skip, update;
    LauncherTest::ModalWatcher watcher([&](QWidget* modal) {
        auto* tips = qobject_cast<VersionTipsWnd*>(modal);
        // A fatal check inside a lambda leaves only the lambda, not the test. The separate seen()
        // check and the text comparisons below catch the rest.
        ASSERT_NE(tips, nullptr);
        title = tips->windowTitle();
        heading = tips->ui.title->text();
        question = tips->ui.contentTxt->toPlainText();
        skip = tips->ui.skip_btn->text();
        update = tips->ui.ok_btn->text();
        tips->close();
    });
    LauncherTest::runInEventLoop([&] { probe.start(); }, 300);
    ASSERT_TRUE(watcher.seen());
    EXPECT_EQ(title, "提示");
    // The number replaces %1 after translation, so the server's 1.0.4 lands inside the Chinese
    // sentence; the question below takes the installed 1.0.3 the same way.
    EXPECT_EQ(heading, "新版本v1.0.4已经提供下载。");
    EXPECT_EQ(question, "你目前的版本是v1.0.3，现在需要更新吗？");
    EXPECT_EQ(skip, "跳 过");
    EXPECT_EQ(update, "更 新");
}

TEST_F(ShownTexts, FileOverrideDialog)
{
    MessageWnd dialog;
    EXPECT_EQ(dialog.windowTitle(), "提示");
    EXPECT_EQ(dialog.ui.label->text(), "无法覆盖文件：");
    EXPECT_EQ(dialog.ui.label_2->text(), "可能原因：");
    EXPECT_EQ(dialog.ui.label_3->text(), "1.上述文件为只读，请手工去掉只读属性或以管理员模式重新运行。");
    EXPECT_EQ(dialog.ui.label_4->text(), "2.上述文件正在被使用，无法覆盖，请关闭相关程序，重新运行。");
    EXPECT_EQ(dialog.ui.pushButton->text(), "确定");
}

// Compares captions, list items, buttons and one description. Captions are searched in any order,
// while the buttons must come in exactly the order given.
TEST_F(ShownTexts, SettingsDialog)
{
    // The display modes are passed in as a function, so the resolution list does not depend on the
    // screen of the machine that runs the test.
    Orvane::ConfigWnd dialog(nullptr, [] {
        return std::vector<Platform::DisplayMode>{{1920, 1080, 32, 60}, {1280, 720, 32, 60}};
    });
    Orvane::ConfigWndProbe probe(dialog);
    EXPECT_EQ(dialog.windowTitle(), "游戏设置");
    QStringList labels;
    for (const QLabel* label : dialog.findChildren<QLabel*>())
        labels << label->text();
    for (const char* caption : {"分辨率", "特效设置", "抗锯齿", "纹理质量", "语言", "可视距离", "音量大小"})
        EXPECT_TRUE(labels.contains(QString::fromUtf8(caption))) << caption;
    EXPECT_EQ(probe.language()->itemText(0), "简体中文");
    // Nothing is saved, so the default detail index 1 is selected. The list counts down from "Very
    // High" at 0, which makes index 1 "High".
    EXPECT_EQ(probe.graphics()->currentText(), "高等画质");
    EXPECT_EQ(probe.antiAliasing()->itemText(2), "多重采样 x4");
    EXPECT_EQ(probe.texture()->itemText(1), "较小纹理");
    EXPECT_EQ(probe.fullscreen()->text(), "全屏显示");
    EXPECT_EQ(probe.invertMouse()->text(), "翻转鼠标");
    EXPECT_EQ(dialog.findChild<QGroupBox*>()->title(), "说明");
    EXPECT_EQ(probe.resolution()->itemText(1), "1280 x 720  (16:9)"); // no entry: unchanged
    QStringList buttons;
    for (const QPushButton* button : dialog.findChildren<QPushButton*>())
        buttons << button->text();
    EXPECT_EQ(buttons, QStringList({"恢复默认", "确定", "取消"}));

    dialog.show();
    // Focus reaches a widget only in the active window. Without this line setFocus would merely be
    // remembered and the description would not follow it.
    QApplication::setActiveWindow(&dialog);
    // The third input brings up "Description 3", the multi-sampling text, so the description
    // number is the input's position counted from one.
    probe.inputs()[2]->setFocus(Qt::OtherFocusReason);
    EXPECT_EQ(probe.description()->text(), "提高多重采样可使模型边缘更平滑,但是会明显降低游戏运行速度.");
}

} // namespace
