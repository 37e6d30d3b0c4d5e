// The launcher window: construction, widgets and skin, window dragging and the small slots.

#include "launcher/Launcher.h"

#include "BuildConfig.h"
#include "launcher/OfflineTextDocument.h"
#include "launcher/Skin.h"
#include "platform/platform.h"

#include <QApplication>
#include <QCloseEvent>
#include <QIcon>
#include <QLabel>
#include <QMouseEvent>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTextBrowser>
#include <QTimer>

#include <algorithm>

namespace Orvane {

namespace {

QLabel* makeLabel(QWidget* parent, const char* name, const QRect& geometry)
{
    auto* label = new QLabel(parent);
    label->setObjectName(QLatin1String(name));
    label->setGeometry(geometry);
    return label;
}

QLabel* makePicture(QWidget* parent, const char* name, const QRect& geometry, const char* picture)
{
    QLabel* label = makeLabel(parent, name, geometry);
    label->setPixmap(QPixmap(QString::fromLatin1(picture)));
    return label;
}

// A text label: font pixel size, weight, colour (window-text role, all colour groups), aligned
// left and vertically centred.
void styleTextLabel(QLabel* label, int pixelSize, int weight, const QColor& colour)
{
    QFont font = label->font();
    font.setPixelSize(pixelSize);
    if (weight >= 0)
        font.setWeight(weight);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
}

QPushButton* makeButton(QWidget* parent, const char* name, const QRect& geometry, const char* style,
                        const QString& text = QString())
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QLatin1String(name));
    button->setGeometry(geometry);
    button->setStyleSheet(QString::fromLatin1(style));
    return button;
}

} // namespace

Launcher::Launcher(QWidget* parent) : Launcher(LauncherUrls::fromBuildConfig(), parent) {}

Launcher::Launcher(const LauncherUrls& serverUrls, QWidget* parent) : QMainWindow(parent), urls(serverUrls)
{
    setWindowIcon(QIcon(QString::fromLatin1(kIconPath)));
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint);
    setFixedSize(650, 435);
    setAttribute(Qt::WA_TranslucentBackground);

    createWidgets();

    // The network access manager is made on first use, by the welcome request on the event loop's
    // first turn: making it loads the network stack's bearer plugins and starts their thread,
    // which the first paint does not need.

    setWindowTitle(tr("Mosslark beta"));

    settings = new QSettings(QStringLiteral("qconfig.ini"), QSettings::IniFormat, this);

    setUpEngine();

    // The cached page came from the server as well: it loads nothing from the disk either.
    OfflineTextDocument::showHtml(welcomeBrowser, QString::fromStdString(getWelcome()));

    // The first paint needs neither the version request nor the welcome page: both go out on the
    // event loop's first turn, after the entry point has shown the window, and just as well in a
    // window that is never shown. The status line already reads "ready to check", and the cached
    // page stays until the reply is handled.
    QTimer::singleShot(0, this, &Launcher::startTransfers);
}

Launcher::~Launcher()
{
    // The timer and the engine go before the widgets: tasks the engine's Downloader still has
    // queued then find it gone and do nothing, instead of reporting into a window that no
    // longer exists.
    delete updateTimer;
    updateTimer = nullptr;
    assetsManager.reset();
}

void Launcher::startTransfers()
{
    // The version request first, then the welcome request: the version's answer sets the status
    // line and the main button, while the welcome page only replaces what the window already
    // shows. The two are independent; nothing depends on their order.
    assetsManager->sendPreparedCheck();
    requestWelcome();
}

QNetworkAccessManager* Launcher::networkManager()
{
    if (!network) {
        network = new QNetworkAccessManager(this);
        connect(network, &QNetworkAccessManager::finished, this, &Launcher::finished);
    }
    return network;
}

// Each widget lies above the ones created before it.
void Launcher::createWidgets()
{
    makePicture(this, "backgroundLabel", QRect(0, 0, 650, 435), kBackgroundPath);

    QPushButton* configButton = makeButton(this, "configButton", QRect(564, 5, 22, 22), kConfigButtonStyle);
    connect(configButton, &QPushButton::clicked, this, &Launcher::onConfig);
    QPushButton* minimizeButton = makeButton(this, "minimizeButton", QRect(591, 5, 22, 22), kMinimizeButtonStyle);
    connect(minimizeButton, &QPushButton::clicked, this, &Launcher::onHide);
    QPushButton* closeButton = makeButton(this, "closeButton", QRect(618, 5, 22, 22), kCloseButtonStyle);
    connect(closeButton, &QPushButton::clicked, this, &Launcher::onClose);

    makePicture(this, "noticeIcon", QRect(33, 408, 16, 16), kCopyrightIconPath);
    QLabel* noticeLabel = makeLabel(this, "noticeLabel", QRect(50, 400, 390, 24));
    noticeLabel->setText(QString::fromUtf8(BuildConfig::noticeText)); // a legal notice is not translated
    styleTextLabel(noticeLabel, 12, -1, QColor(QStringLiteral("#626262")));

    statusLabel = makeLabel(this, "statusLabel", QRect(35, 355, 413, 22));
    styleTextLabel(statusLabel, 14, 75, Qt::white);

    makePicture(this, "progressBackground", QRect(35, 385, 390, 13), kProgressBackgroundPath);
    progressBar = new QProgressBar(this);
    progressBar->setObjectName(QStringLiteral("progressBar"));
    progressBar->setGeometry(37, 387, 386, 9);
    progressBar->setTextVisible(false);
    progressBar->setStyleSheet(QString::fromLatin1(kProgressBarStyle));
    progressBar->setRange(0, 100);

    runButton = makeButton(this, "runButton", QRect(425, 360, 128, 64), kStartButtonStyle, tr("Run"));
    connect(runButton, &QPushButton::clicked, this, &Launcher::onStart);
    updateButton = makeButton(this, "updateButton", QRect(555, 365, 64, 24), kUpdateButtonStyle, tr("Update"));
    connect(updateButton, &QPushButton::clicked, this, &Launcher::onTryUpdate);
    folderButton = makeButton(this, "folderButton", QRect(555, 395, 64, 24), kFolderButtonStyle, tr("Folder"));
    connect(folderButton, &QPushButton::clicked, this, &Launcher::onOpenFolder);

    // The page comes from the network, so the browser follows no link by itself: every click
    // goes through openWelcomeLink, which lets only web addresses out to the system's browser.
    // Its documents are OfflineTextDocuments, which load no image or style sheet from outside.
    welcomeBrowser = new QTextBrowser(this);
    welcomeBrowser->setObjectName(QStringLiteral("welcomeBrowser"));
    welcomeBrowser->setGeometry(37, 66, 579, 276);
    welcomeBrowser->setOpenLinks(false);
    welcomeBrowser->setOpenExternalLinks(false);
    connect(welcomeBrowser, &QTextBrowser::anchorClicked, this, &Launcher::openWelcomeLink);
}

void Launcher::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    const QPoint cursor = event->screenPos().toPoint(); // rounds each coordinate
    dragOffset.x = cursor.x() - pos().x();
    dragOffset.y = cursor.y() - pos().y();
    event->accept();
}

void Launcher::mouseMoveEvent(QMouseEvent* event)
{
    // Exactly the left button: a drag with another button held as well does not move the window.
    if (event->buttons() != Qt::LeftButton)
        return;
    const QPoint cursor = event->screenPos().toPoint();
    move(cursor.x() - dragOffset.x, cursor.y() - dragOffset.y);
    event->accept();
}

void Launcher::onHide()
{
    showMinimized();
}

void Launcher::onClose()
{
    // A file half moved into place is no installation: the engine first ends its current window
    // of moves (the idle callback tells it), and the launcher ends when it has returned.
    if (applying) {
        closeAfterApply = true;
        hide();
        return;
    }
    QApplication::exit(0);
}

void Launcher::closeEvent(QCloseEvent* event)
{
    // Accepted, the close would end the event loop only once the whole installation had run,
    // with the window gone meanwhile; the close button's way stops it after its current window.
    if (applying) {
        event->ignore();
        onClose();
        return;
    }
    QMainWindow::closeEvent(event);
}

void Launcher::onOpenFolder()
{
    std::string folder = appDir;
    std::replace(folder.begin(), folder.end(), '/', '\\');
    Platform::shellOpen("explorer.exe", folder);
}

void Launcher::onOpenWebHome()
{
    Platform::shellOpen("explorer.exe", urls.webHomeUrl);
}

} // namespace Orvane
