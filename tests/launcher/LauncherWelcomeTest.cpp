// The welcome page: fetched from a real nginx, its wiki links made absolute, cached in
// "qconfig.ini", kept on a failed fetch; and only web links leave the page.

#include "LauncherProbe.h"
#include "launcher/OfflineTextDocument.h"

#include <QDesktopServices>
#include <QImage>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPainter>
#include <QTextBlock>
#include <QTextDocument>
#include <QUrl>
#include <gtest/gtest.h>

#include <set>
#include <sys/inotify.h>
#include <unistd.h>

using LauncherTest::InstallDir;
using Orvane::Launcher;
using Orvane::LauncherProbe;

namespace {

// Only a part of the built-in text, so the tests look for it with contains() and not by equality.
const char* const kDefaultPlain = "Mosslark is a free movie making tool for everyone.";
// Relative to the server's root folder; a request for /twiki/bin/view/Main/Welcome is answered
// from this file.
const char* const kPagePath = "twiki/bin/view/Main/Welcome";

// Runs the window against different wikis and compares two things: what the browser shows and what
// is left in "qconfig.ini". The cached page is shown during construction, so a test has to seed it
// before it builds the window.
class WelcomePage : public ::testing::Test
{
protected:
    void SetUp() override { InstallDir::instance().reset(); }

    // Reads the settings file through its own QSettings object. A missing key and an empty page
    // both come back as "", so a test that needs the difference has to seed a page first.
    std::string cached() const
    {
        QSettings written(QString::fromStdString(InstallDir::instance().file("qconfig.ini")), QSettings::IniFormat);
        return written.value("welcome/welcome").toString().toStdString();
    }
    void seedCache(const std::string& page)
    {
        // The object writes its values to the file at the latest when it is destroyed at the end
        // of this function, in time for the window built next.
        QSettings seed(QString::fromStdString(InstallDir::instance().file("qconfig.ini")), QSettings::IniFormat);
        seed.setValue("welcome/welcome", QString::fromStdString(page));
    }
};

// Waits for the window's welcome-page reply to be handled.
void waitForReply(Launcher& window)
{
    bool answered = false;
    // Connected before the wait starts, so the reply cannot finish unnoticed. A failed request
    // also ends with this signal, which lets the same helper serve the tests without a network.
    QObject::connect(LauncherProbe(window).network(), &QNetworkAccessManager::finished,
                     [&answered](QNetworkReply*) { answered = true; });
    ASSERT_TRUE(TestSupport::waitUntil([&] { return answered; }, 60000));
}

TEST_F(WelcomePage, FetchedPageIsShownWithAbsoluteWikiLinksAndCached)
{
    TestSupport::TempDir root;
    // Only the first link is to be changed. The others differ by single quotes, capital letters in
    // the tag or in the path, or a host of their own, and have to stay as they are.
    const std::string page = "<html><body><p>Hello from the wiki</p>"
                             "<a href=\"/twiki/bin/view/Main/Start\">start</a>"
                             "<a href='/twiki/single'>single</a>"
                             "<A HREF=\"/twiki/upper\">upper</A>"
                             "<a href=\"/TWIKI/path\">path</a>"
                             "<a href=\"http://other.test/twiki/x\">abs</a>"
                             "</body></html>";
    // The length is given because a plain literal would end at the zero byte: one zero and 15
    // letters and spaces make 16. The cached page is expected to end before that byte.
    TestSupport::writeFile(root.file(kPagePath), page + std::string("\0tail after zero", 16));
    TestSupport::NginxServer server(root.path());
    const Orvane::LauncherUrls urls = LauncherTest::serverUrls(server.baseUrl());
    {
        Launcher window(urls);
        LauncherProbe probe(window);
        EXPECT_TRUE(probe.welcomeBrowser()->toPlainText().contains(kDefaultPlain)); // nothing cached yet
        waitForReply(window);
        EXPECT_TRUE(probe.welcomeBrowser()->toPlainText().contains("Hello from the wiki"));
    }
    // Built from the page without the tail, with the server's address put in front of the one path
    // that is rewritten.
    std::string expected = page;
    const std::string from = "<a href=\"/twiki/bin";
    expected.replace(expected.find(from), from.size(), "<a href=\"" + server.baseUrl() + "/twiki/bin");
    EXPECT_EQ(cached(), expected);
    int welcomeRequests = 0;
    for (const std::string& request : server.requests())
        welcomeRequests += request == "GET /twiki/bin/view/Main/Welcome?skin=plain HTTP/1.1";
    EXPECT_EQ(welcomeRequests, 1);

    // The next run shows the cached page at once.
    Launcher next(LauncherTest::unreachableUrls());
    // No event has run since the window was built, so the text can only come from "qconfig.ini".
    EXPECT_TRUE(LauncherProbe(next).welcomeBrowser()->toPlainText().contains("Hello from the wiki"));
}

TEST_F(WelcomePage, NotFoundKeepsTheCache)
{
    TestSupport::TempDir root; // serves no page: 404
    TestSupport::NginxServer server(root.path());
    seedCache("<p>cached page</p>");
    {
        Launcher window(LauncherTest::serverUrls(server.baseUrl()));
        LauncherProbe probe(window);
        // Shown before the reply arrives; the same check after the wait proves that the 404 page
        // did not take its place.
        EXPECT_EQ(probe.welcomeBrowser()->toPlainText(), "cached page");
        waitForReply(window);
        EXPECT_EQ(probe.welcomeBrowser()->toPlainText(), "cached page");
    }
    EXPECT_EQ(cached(), "<p>cached page</p>");
}

TEST_F(WelcomePage, NoNetworkAndNoCacheShowsTheDefaultText)
{
    Launcher window(LauncherTest::unreachableUrls());
    LauncherProbe probe(window);
    waitForReply(window);
    EXPECT_TRUE(probe.welcomeBrowser()->toPlainText().contains(kDefaultPlain));
    // The default text is only shown and not stored, so the cache stays empty for a later
    // successful fetch.
    EXPECT_EQ(cached(), "");
}

TEST_F(WelcomePage, EmptyPageIsCachedAndTheNextRunShowsTheDefault)
{
    TestSupport::TempDir root;
    // An empty file is still answered with 200, and that makes it a valid page, unlike the 404
    // above.
    TestSupport::writeFile(root.file(kPagePath), "");
    TestSupport::NginxServer server(root.path());
    seedCache("<p>old page</p>");
    {
        Launcher window(LauncherTest::serverUrls(server.baseUrl()));
        waitForReply(window);
        EXPECT_EQ(LauncherProbe(window).welcomeBrowser()->toPlainText(), "");
    }
    // The old page was replaced by the empty one. The window built next treats an empty cache like
    // a missing one and falls back to the default text.
    EXPECT_EQ(cached(), "");
    Launcher next(LauncherTest::unreachableUrls());
    EXPECT_TRUE(LauncherProbe(next).welcomeBrowser()->toPlainText().contains(kDefaultPlain));
}

// Answers every request with a body that does not end (tests/servers/endless_server.py).
class EndlessServer : public TestSupport::ServerProcess
{
public:
    EndlessServer()
    {
        // The same port goes to the script as its argument and to start(), so both have to use
        // this one value.
        const int port = TestSupport::freePort();
        start("python3",
              {TestSupport::sourceDir() + "/tests/servers/endless_server.py", "--port", std::to_string(port)}, port);
    }
};

// A wiki whose page has moved, and answers that are not a welcome page. Only a page reached in at
// most two redirects over http, answered 200 with at most 1 MiB, replaces the cached page.
TEST_F(WelcomePage, OnlyAWholePageAnswered200WithinTwoRedirectsReplacesTheCache)
{
    TestSupport::TempDir root;
    TestSupport::writeFile(root.file("good.html"), "<p>moved page</p>");
    TestSupport::writeFile(root.file("limit.html"), "<p>" + std::string(1024 * 1024 - 8, 'x') + "</p>");
    TestSupport::writeFile(root.file("big.html"), "<p>" + std::string(2 * 1024 * 1024, 'x') + "</p>");
    // Each address leads to the one before it: /moved2 needs two redirects to reach good.html and
    // /moved3 needs three. /loop never arrives at a page.
    TestSupport::NginxServer wiki(root.path(), "location = /moved1 { return 301 /good.html; }\n"
                                               "location = /moved2 { return 301 /moved1; }\n"
                                               "location = /moved3 { return 301 /moved2; }\n"
                                               "location = /loop { return 301 /loop; }\n"
                                               "location = /to-ftp { return 301 ftp://127.0.0.1/good.html; }\n"
                                               "location = /to-file { return 301 file:///etc/passwd; }\n"
                                               "location = /no-content { return 204; }\n"
                                               "location = /error { return 500 \"<p>error page</p>\"; }\n");
    EndlessServer endless;

    const std::string kept = "<p>cached page</p>";
    struct Case
    {
        std::string url;
        std::string shown; // what the page shows in the end (plain text, a prefix for long pages)
    };
    const std::string base = wiki.baseUrl();
    const Case cases[] = {
        {base + "/moved2", "moved page"},        // two redirects are followed
        {base + "/limit.html", "xxxx"},          // exactly 1 MiB is still a page
        {base + "/moved3", "cached page"},       // a third is not
        {base + "/loop", "cached page"},         //
        {base + "/to-ftp", "cached page"},       // nor one to another scheme
        {base + "/to-file", "cached page"},      //
        {base + "/missing.html", "cached page"}, // 404
        {base + "/error", "cached page"},        // 500 with a body
        {base + "/no-content", "cached page"},   // a success, but not the page
    };
    // Past 1 MiB the transfer itself is stopped: the page is never held whole.
    const std::string tooLong[] = {
        base + "/big.html",          // its length announced
        endless.baseUrl() + "/page", // without end
    };
    // Runs one address from a fresh directory with a seeded page, checks both the shown and the
    // cached text, and returns the reply's error so that the caller can see how the transfer
    // ended.
    const auto fetch = [&](const std::string& url, const std::string& shown) {
        SCOPED_TRACE(url);
        InstallDir::instance().reset();
        seedCache(kept);
        Orvane::LauncherUrls urls = LauncherTest::serverUrls(base);
        // Only the address of the welcome page is replaced; the other addresses still point at the
        // wiki server.
        urls.welcomePageUrl = url;
        QNetworkReply::NetworkError error = QNetworkReply::NoError;
        {
            Launcher window(urls);
            // Connected before waitForReply() adds its own handler. Qt calls handlers in the order
            // of connection, so the error is stored by the time the wait ends.
            QObject::connect(LauncherProbe(window).network(), &QNetworkAccessManager::finished,
                             [&error](QNetworkReply* reply) { error = reply->error(); });
            waitForReply(window);
            const QString plain = LauncherProbe(window).welcomeBrowser()->toPlainText();
            // Compared by its beginning because the long page is far longer than the expected
            // text; a failure message shows 40 characters at most.
            EXPECT_TRUE(plain.startsWith(QString::fromStdString(shown))) << plain.left(40).toStdString();
        }
        // This text marks the refused answers: the cache then has to be exactly the seeded page.
        // Otherwise the comparison covers the three characters of "<p>" and the expected
        // beginning.
        if (shown == "cached page")
            EXPECT_EQ(cached(), kept);
        else
            EXPECT_EQ(cached().substr(0, 3 + shown.size()), "<p>" + shown);
        return error;
    };
    for (const Case& c : cases)
        fetch(c.url, c.shown);
    for (const std::string& url : tooLong)
        EXPECT_EQ(fetch(url, "cached page"), QNetworkReply::OperationCanceledError) << url;
}

// Reports every file of the watched folders that is opened or read (inotify), by name.
class OpenedFiles
{
public:
    explicit OpenedFiles(const std::vector<std::string>& folders) : _fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        for (const std::string& folder : folders)
            EXPECT_GE(::inotify_add_watch(_fd, folder.c_str(), IN_OPEN | IN_ACCESS), 0) << folder;
    }
    ~OpenedFiles() { ::close(_fd); }
    // The names opened since the last call that start with `prefix`.
    std::set<std::string> take(const std::string& prefix)
    {
        std::set<std::string> names;
        alignas(inotify_event) char buffer[64 * 1024];
        for (ssize_t got; (got = ::read(_fd, buffer, sizeof buffer)) > 0;) {
            for (char* at = buffer; at < buffer + got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                const std::string name = event->len ? std::string(event->name) : std::string();
                if (name.compare(0, prefix.size(), prefix) == 0)
                    names.insert(name);
                at += sizeof(inotify_event) + event->len;
            }
        }
        return names;
    }

private:
    int _fd;
};

// Every image name the document holds.
QStringList imageNames(const QTextDocument* document)
{
    QStringList names;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextImageFormat image = it.fragment().charFormat().toImageFormat();
            if (image.isValid())
                names << image.name();
        }
    }
    return names;
}

// Paints the page as a screen of twice the pixel density would: the layout then looks for
// "name@2x.png" beside every image it is asked for.
void paintPage(QTextBrowser* browser)
{
    browser->grab();
    QImage dense(browser->viewport()->size() * 2, QImage::Format_ARGB32);
    dense.setDevicePixelRatio(2);
    QPainter painter(&dense);
    browser->document()->drawContents(&painter);
}

// A page that names canary files in every way HTML can make a text browser load one: images
// and style sheets by relative, absolute and file: names, the forms a Windows network share
// takes, backgrounds, and a style sheet's import. None of them is opened, in the fetched page
// and in the cached one, the text still shows, and the launcher's own images still load.
TEST_F(WelcomePage, LoadsNothingFromTheDiskOrANetworkShare)
{
    TestSupport::TempDir canaries;
    const std::string abs = canaries.path();
    const std::string install = InstallDir::instance().path();
    const std::string png = TestSupport::readFile(TestSupport::sourceDir() + "/src/resources/Resources/copyright.png");
    for (const std::string& folder : {abs, install}) {
        for (const char* name : {"canary.png", "canary@2x.png", "canary-bg.png", "canary-bg@2x.png"})
            TestSupport::writeFile(folder + "/" + name, png);
        TestSupport::writeFile(folder + "/canary.css", "p { color: red; background-image: url(canary-bg.png); }");
        TestSupport::writeFile(folder + "/canary-import.css", "p { color: blue; }");
    }
    const std::string page =
        "<html><head>"
        "<link rel=\"stylesheet\" type=\"text/css\" href=\"canary.css\">"
        "<link rel=\"stylesheet\" type=\"text/css\" href=\"file://" +
        abs +
        "/canary.css\">"
        "<link rel=\"stylesheet\" type=\"text/css\" href=\"" +
        abs +
        "/canary.css\">"
        "<style>@import url(\"" +
        abs +
        "/canary-import.css\"); @import url(canary-import.css);</style>"
        "</head><body background=\"" +
        abs +
        "/canary-bg.png\">"
        "<p>Welcome text stays</p>"
        "<img src=\"canary.png\"><img src=\"./canary.png\" width=\"40\" height=\"30\">"
        "<img src=\"" +
        abs + "/canary.png\"><img src=\"file://" + abs +
        "/canary.png\">"
        "<img src=\"file://localhost" +
        abs + "/canary.png\"><img src=\"FILE:" + abs +
        "/canary.png\">"
        "<img src=\"//localhost" +
        abs +
        "/canary.png\"><img src=\"\\\\localhost\\share\\canary.png\">"
        "<img src=\"file://localhost/share/canary.png\"><img src=\"http://127.0.0.1:1/canary.png\">"
        "<img src=\"qrc://host/Resources/copyright.png\">"
        "<table background=\"canary-bg.png\"><tr><td style=\"background-image: url(" +
        abs +
        "/canary-bg.png)\"><img src=\"canary.png\">in a table</td></tr></table>"
        "<p style=\"background-image: url(file://" +
        abs +
        "/canary-bg.png)\">styled</p>"
        "<img src=\"qrc:/Resources/copyright.png\">"
        "</body></html>";
    TestSupport::TempDir root;
    TestSupport::writeFile(root.file(kPagePath), page);
    TestSupport::NginxServer server(root.path());

    const auto check = [&](Launcher& window, const char* which) {
        SCOPED_TRACE(which);
        QTextBrowser* browser = LauncherProbe(window).welcomeBrowser();
        window.show();
        paintPage(browser);
        const QString plain = browser->toPlainText();
        EXPECT_TRUE(plain.contains("Welcome text stays")) << plain.toStdString();
        EXPECT_TRUE(plain.contains("in a table"));
        EXPECT_TRUE(plain.contains("styled"));
        // No foreign name is left for a layout to look up; the launcher's own image loads.
        const QStringList names = imageNames(browser->document());
        EXPECT_EQ(names.size(), 13);
        EXPECT_EQ(names.filter("canary").size(), 0) << names.join(' ').toStdString();
        EXPECT_EQ(names.last(), "qrc:/Resources/copyright.png");
        const QVariant own =
            browser->document()->resource(QTextDocument::ImageResource, QUrl("qrc:/Resources/copyright.png"));
        EXPECT_EQ(qvariant_cast<QImage>(own).size(), QSize(16, 16));
    };

    OpenedFiles opened({abs, install});
    {
        Launcher window(LauncherTest::serverUrls(server.baseUrl()));
        waitForReply(window);
        check(window, "fetched page");
    }
    EXPECT_EQ(cached(), page);
    EXPECT_EQ(opened.take("canary"), std::set<std::string>());
    {
        Launcher window(LauncherTest::unreachableUrls());
        check(window, "cached page");
        waitForReply(window); // the failed fetch shows the cached page again
        check(window, "cached page after the failed fetch");
    }
    EXPECT_EQ(opened.take("canary"), std::set<std::string>());
}

TEST(OfflineTextDocument, OnlyTheLaunchersOwnResourcesAreItsOwn)
{
    for (const char* own : {"qrc:/Resources/copyright.png", "QRC:/x.css", "qrc:/"})
        EXPECT_TRUE(Orvane::OfflineTextDocument::isOwnResource(QUrl(own))) << own;
    for (const char* foreign :
         {"file:///etc/passwd", "/etc/passwd", "canary.png", "./a.png", "../a.png", "//host/share/x.png",
          "\\\\host\\share\\x.png", "file://host/share/x.png", "C:/Windows/x.png", "C:\\x.png", "http://h/x.png",
          "https://h/x.png", "qrc://host/x.png", "data:image/png;base64,AAAA", ":/Resources/copyright.png", ""})
        EXPECT_FALSE(Orvane::OfflineTextDocument::isOwnResource(QUrl(foreign))) << foreign;
}

// Receives what the page would open in the system's browser or hand to another program.
class OpenedUrls : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    // Has to stay a slot with this name and a QUrl argument, because QDesktopServices finds it by
    // the text "open".
    void open(const QUrl& url) { urls << url; }
};

TEST_F(WelcomePage, OnlyWebLinksLeaveThePage)
{
    OpenedUrls opened;
    // The refused schemes get a handler as well: a link that wrongly got through would be recorded
    // here instead of starting a program on the test machine.
    for (const char* scheme : {"http", "https", "file", "mailto", "steam", "ms-settings"})
        QDesktopServices::setUrlHandler(scheme, &opened, "open");

    Launcher window(LauncherTest::unreachableUrls());
    QTextBrowser* browser = LauncherProbe(window).welcomeBrowser();
    // Taken before the links are followed, to compare the browser's content at the end.
    const QString before = browser->toHtml();
    for (const char* link :
         {"http://127.0.0.1:1/twiki/a", "HTTPS://127.0.0.1:1/b", "file:///etc/passwd", "mailto:someone@example.test",
          "steam://run/1", "ms-settings:privacy", "/twiki/relative", "#anchor"})
        emit browser->anchorClicked(QUrl(link));

    // The handlers are registered for the whole process while `opened` lives only in this test, so
    // they have to be removed before it goes away.
    for (const char* scheme : {"http", "https", "file", "mailto", "steam", "ms-settings"})
        QDesktopServices::unsetUrlHandler(scheme);
    // Only the two web links may arrive, and the test has to stop here otherwise, as the next
    // lines use both entries.
    ASSERT_EQ(opened.urls.size(), 2);
    EXPECT_EQ(opened.urls[0], QUrl("http://127.0.0.1:1/twiki/a"));
    // QUrl turns the scheme into lower case, so "HTTPS" counts as a web link too.
    EXPECT_EQ(opened.urls[1].scheme(), "https");
    EXPECT_EQ(browser->toHtml(), before); // the browser itself navigated nowhere
}

} // namespace

#include "LauncherWelcomeTest.moc"
