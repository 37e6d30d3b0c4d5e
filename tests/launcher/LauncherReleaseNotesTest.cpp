// The release notes in the new-version prompt: fetched from the update host when the prompt
// opens, shown below the question when they come whole, valid, in time and (on a signed
// repository) signed at the version document's time; otherwise the prompt is the plain question.

#include "LauncherProbe.h"
#include "SignedRepository.h"
#include "dialogs/VersionTipsWnd.h"
#include "launcher/ReleaseNotesFetcher.h"
#include "util/ReleaseNotes.h"

#include <QDesktopServices>
#include <QScreen>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>
#include <QTranslator>
#include <gtest/gtest.h>

using AutoUpdate::AssetsManager;
using LauncherTest::InstallDir;
using LauncherTest::runInEventLoop;
using Orvane::Launcher;
using Orvane::LauncherProbe;
using SignedRepository::TestKey;

namespace {

const char* const kQuestion = "Your current version is v1.0.3. Do you want to update now?";
const char* const kTime = "20261201120000";
const std::string kNotesPath = "coredownload/1.0.4/notes.html";
const std::string kNotes = "<h3>What is new in 1.0.4</h3><ul><li>Faster previews</li><li>新的渲染器</li></ul>"
                           "<img src=\"file:///etc/hostname\" width=\"8\" height=\"8\">"
                           "<p><a href=\"https://mosslark.example/notes\">full notes</a> "
                           "<a href=\"file:///etc/passwd\">local file</a></p>";

// Receives what a click would open in the system's browser or hand to another program.
class OpenedUrls : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls << url; }
};

// Clicks the text `text` of the text box.
void clickText(QTextEdit* view, const QString& text)
{
    const QTextCursor found = view->document()->find(text);
    ASSERT_FALSE(found.isNull()) << text.toStdString();
    QTextCursor at(view->document());
    at.setPosition((found.selectionStart() + found.selectionEnd()) / 2);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, view->cursorRect(at).center());
}

const TestKey& publisher()
{
    static const TestKey key('\x52');
    return key;
}

// A repository announcing 1.0.4 to an installation of 1.0.3, served by nginx and by the fault
// server (for answers that are slow, fail or do not end).
class NotesRepository
{
public:
    NotesRepository()
    {
        TestSupport::writeFile(channelFile("version"), "<UpdateVersion>1.0.4</UpdateVersion>");
        nginx = std::make_unique<TestSupport::NginxServer>(_root.path());
        faults = std::make_unique<TestSupport::FaultServer>(_root.path());
    }
    std::string channelFile(const std::string& path) const { return _root.file("mosslark_beta/" + path); }
    void writeNotes(const std::string& bytes) const { TestSupport::writeFile(channelFile(kNotesPath), bytes); }
    void sign(const std::string& path, const std::string& time) const
    {
        SignedRepository::signDocument(_root.file("mosslark_beta"), "mosslark_beta", path, publisher(), time);
    }

    TestSupport::TempDir _root;
    std::unique_ptr<TestSupport::NginxServer> nginx;
    std::unique_ptr<TestSupport::FaultServer> faults;
};

class ReleaseNotes : public ::testing::Test
{
protected:
    void SetUp() override
    {
        InstallDir::instance().reset();
        TestSupport::writeFile(InstallDir::instance().file("version.txt"), "ver=1.0.3");
    }

    // Opens the prompt of a window checked against `urls` and returns what its text box shows:
    // once `until` is in it, or after `waitMs`. `inspect`, when given, sees the prompt first.
    QString promptText(const Orvane::LauncherUrls& urls, const QString& until, int waitMs,
                       const std::function<void(VersionTipsWnd*)>& inspect = nullptr)
    {
        Launcher window(urls);
        window.show();
        LauncherProbe probe(window);
        EXPECT_TRUE(TestSupport::waitUntil([&] { return probe.lastState() == AssetsManager::VERSION_CHECKED; }));
        QString shown;
        LauncherTest::ModalWatcher watcher([&](QWidget* modal) {
            auto* tips = qobject_cast<VersionTipsWnd*>(modal);
            ASSERT_NE(tips, nullptr);
            // The prompt does not wait for the notes: it opens with the question alone.
            const QString question = QCoreApplication::translate(
                                         "Orvane::Launcher", "Your current version is v%1. Do you want to update now?")
                                         .arg("1.0.3");
            EXPECT_TRUE(tips->ui.contentTxt->toPlainText().startsWith(question));
            TestSupport::waitUntil(
                [&] { return !until.isEmpty() && tips->ui.contentTxt->toPlainText().contains(until); }, waitMs);
            if (inspect)
                inspect(tips);
            shown = tips->ui.contentTxt->toPlainText();
            tips->close(); // as the title bar's close button: no callback runs
        });
        runInEventLoop([&] { probe.start(); }, 1000);
        EXPECT_TRUE(watcher.seen());
        return shown;
    }
    void screenshot(const QString& path);
};

TEST_F(ReleaseNotes, ShownBelowTheQuestionWhenTheyComeWholeAndInTime)
{
    NotesRepository repository;
    const Orvane::LauncherUrls urls = LauncherTest::serverUrls(repository.nginx->baseUrl());

    repository.writeNotes(kNotes);
    QStringList images;
    OpenedUrls opened;
    for (const char* scheme : {"http", "https", "file"})
        QDesktopServices::setUrlHandler(scheme, &opened, "open");
    const QString html = promptText(urls, "Faster previews", 10000, [&](VersionTipsWnd* tips) {
        // A web link opens in the browser; a link to a local file does not.
        clickText(tips->ui.contentTxt, "full notes");
        clickText(tips->ui.contentTxt, "local file");
        const QTextDocument* document = tips->ui.contentTxt->document();
        for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
            for (auto it = block.begin(); !it.atEnd(); ++it) {
                const QTextImageFormat image = it.fragment().charFormat().toImageFormat();
                if (image.isValid())
                    images << image.name();
            }
        }
    });
    for (const char* scheme : {"http", "https", "file"})
        QDesktopServices::unsetUrlHandler(scheme);
    EXPECT_EQ(opened.urls, QList<QUrl>({QUrl("https://mosslark.example/notes")}));
    EXPECT_TRUE(html.startsWith(kQuestion)) << html.toStdString();
    EXPECT_TRUE(html.contains("What is new in 1.0.4"));
    EXPECT_TRUE(html.contains("新的渲染器"));
    // Like the welcome page, the notes load nothing from the disk.
    ASSERT_EQ(images.size(), 1);
    EXPECT_FALSE(images[0].contains("hostname")) << images[0].toStdString();

    // Plain text keeps its lines and shows its markup characters as they are.
    repository.writeNotes("Faster previews\nFixed: a < b & c\n");
    const QString plain = promptText(urls, "Fixed", 10000);
    EXPECT_EQ(plain.toStdString(), std::string(kQuestion) + "\n\nFaster previews\nFixed: a < b & c");
}

// Without notes, or when they fail, are too large, are not text or come too slowly, the prompt is
// the question alone, and it opened at once all the same.
TEST_F(ReleaseNotes, MissingFailingOrSlowNotesLeaveThePlainQuestion)
{
    NotesRepository repository;
    const std::string faults = repository.faults->baseUrl();
    struct Case
    {
        const char* what;
        std::string host;  // the update host
        std::string notes; // written as the notes ("" leaves none)
        int waitMs;        // how long the prompt is watched
    };
    const Case cases[] = {
        {"no notes", repository.nginx->baseUrl(), "", 2000},
        {"a failing server", faults + "/on/notes.html/status/500", kNotes, 2000},
        {"a zero byte", repository.nginx->baseUrl(), "<p>Faster previews</p>" + std::string(1, '\0'), 2000},
        {"not UTF-8", repository.nginx->baseUrl(), "<p>Faster previews \xff</p>", 2000},
        {"past the cap", repository.nginx->baseUrl(), "<p>Faster previews</p>" + std::string(256 * 1024, ' '), 2000},
        {"no end", faults + "/on/notes.html/endless/nolength", kNotes, 3000},
        // One byte every half second: still arriving when its time is up.
        {"a slow server", faults + "/on/notes.html/stall", kNotes, 6000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InstallDir::instance().reset();
        TestSupport::writeFile(InstallDir::instance().file("version.txt"), "ver=1.0.3");
        QFile::remove(QString::fromStdString(repository.channelFile(kNotesPath)));
        if (!c.notes.empty())
            repository.writeNotes(c.notes);
        Orvane::LauncherUrls urls = LauncherTest::serverUrls(c.host);
        EXPECT_EQ(promptText(urls, "Faster previews", c.waitMs), kQuestion);
    }
}

// On a signed repository the notes need a ".sig" that verifies at the version document's time.
TEST_F(ReleaseNotes, SignedNotesMustCarryTheVersionDocumentsTime)
{
    NotesRepository repository;
    Orvane::LauncherUrls urls = LauncherTest::serverUrls(repository.nginx->baseUrl());
    urls.updatePublicKeys = publisher().publicBase64;
    repository.sign("version", kTime);
    struct Case
    {
        const char* what;
        std::function<void()> prepare;
        bool shown;
    };
    const Case cases[] = {
        {"signed with the version document", [&] { repository.sign(kNotesPath, kTime); }, true},
        {"no signature", [] {}, false},
        {"signed at another time", [&] { repository.sign(kNotesPath, "20261201115959"); }, false},
        {"changed after signing",
         [&] {
             repository.sign(kNotesPath, kTime);
             repository.writeNotes(kNotes + "<p>added later</p>");
         },
         false},
        {"signed for another path",
         [&] {
             TestSupport::writeFile(repository.channelFile("coredownload/1.0.4/list/notes.html"), kNotes);
             repository.sign("coredownload/1.0.4/list/notes.html", kTime);
             QFile::rename(QString::fromStdString(repository.channelFile("coredownload/1.0.4/list/notes.html.sig")),
                           QString::fromStdString(repository.channelFile(kNotesPath + ".sig")));
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InstallDir::instance().reset();
        TestSupport::writeFile(InstallDir::instance().file("version.txt"), "ver=1.0.3");
        QFile::remove(QString::fromStdString(repository.channelFile(kNotesPath + ".sig")));
        repository.writeNotes(kNotes);
        c.prepare();
        const QString shown = promptText(urls, "Faster previews", c.shown ? 10000 : 2000);
        if (c.shown)
            EXPECT_TRUE(shown.startsWith(QString(kQuestion) + "\n") && shown.contains("Faster previews"))
                << shown.toStdString();
        else
            EXPECT_EQ(shown, kQuestion);
    }
    // An unsigned launcher asks for no ".sig" and shows the notes as they are.
    InstallDir::instance().reset();
    TestSupport::writeFile(InstallDir::instance().file("version.txt"), "ver=1.0.3");
    QFile::remove(QString::fromStdString(repository.channelFile(kNotesPath + ".sig")));
    urls.updatePublicKeys.clear();
    const std::size_t before = repository.nginx->requests().size();
    EXPECT_TRUE(promptText(urls, "Faster previews", 10000).contains("Faster previews"));
    const std::vector<std::string> requests = repository.nginx->requests();
    for (std::size_t i = before; i < requests.size(); ++i)
        EXPECT_EQ(requests[i].find("notes.html.sig"), std::string::npos) << requests[i];
}

// With MOSSLARK_SCREENSHOTS set to a folder, the prompt with its notes is saved there as the
// screen shows it, in English and in Chinese (run under Xvfb to look at them).
TEST_F(ReleaseNotes, Screenshots)
{
    const QString folder = qEnvironmentVariable("MOSSLARK_SCREENSHOTS");
    if (folder.isEmpty())
        GTEST_SKIP() << "MOSSLARK_SCREENSHOTS is not set";
    for (const char* language : {"en", "zh"}) {
        InstallDir::instance().reset();
        TestSupport::writeFile(InstallDir::instance().file("version.txt"), "ver=1.0.3");
        QTranslator translator;
        ASSERT_TRUE(translator.load(QStringLiteral(":/launcher_%1.qm").arg(QLatin1String(language))));
        QCoreApplication::installTranslator(&translator);
        screenshot(folder + "/prompt-notes-" + language + ".png");
        QCoreApplication::removeTranslator(&translator);
    }
}
void ReleaseNotes::screenshot(const QString& path)
{
    NotesRepository repository;
    repository.writeNotes("<h3>Mosslark 1.0.4</h3><ul><li>Faster previews of large scenes</li>"
                          "<li>New renderer for soft shadows</li><li>新的柔和阴影渲染器</li></ul>"
                          "<p>Full notes: <a href=\"https://mosslark.example/notes\">mosslark.example</a></p>");
    promptText(LauncherTest::serverUrls(repository.nginx->baseUrl()), "Faster previews", 10000,
               [&](VersionTipsWnd* tips) {
                   QTest::qWait(300);
                   const QPixmap shot = tips->screen()->grabWindow(tips->winId());
                   EXPECT_TRUE(shot.save(path)) << path.toStdString();
               });
}

} // namespace

#include "LauncherReleaseNotesTest.moc"
