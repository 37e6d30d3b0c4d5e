// The demo client "OrvaneClient.exe". The launcher starts it from the installation directory
// once the installation is up to date. It records the arguments it received in
// "client_args.txt" (one per line) and shows them, with the version that "version.txt" names,
// in a small window that stays until the user closes it.

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextStream>
#include <QVBoxLayout>
#include <QWidget>

namespace {

// The version recorded by the launcher: the text after "ver=" in "version.txt", or a note when
// there is none.
QString installedVersion()
{
    QFile file(QStringLiteral("version.txt"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("(no version.txt)");
    const QString text = QString::fromUtf8(file.readAll()).trimmed();
    if (!text.startsWith(QLatin1String("ver=")))
        return QStringLiteral("(unreadable version.txt)");
    return text.mid(4);
}

// Writes the arguments one per line. Returns false when the file cannot be written.
bool recordArguments(const QStringList& arguments)
{
    QFile file(QStringLiteral("client_args.txt"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QByteArray bytes;
    for (const QString& argument : arguments)
        bytes += argument.toUtf8() + '\n';
    return file.write(bytes) == bytes.size();
}

} // namespace

int main(int argc, char** argv)
{
    // Taken before QApplication, which removes the arguments it understands itself.
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);

    QApplication app(argc, argv);
    const bool recorded = recordArguments(arguments);

    QWidget window;
    window.setWindowTitle(QStringLiteral("Orvane demo client"));
    window.resize(560, 300);

    auto* layout = new QVBoxLayout(&window);
    auto* versionLabel = new QLabel(QStringLiteral("Installed version: %1").arg(installedVersion()), &window);
    QFont bold = versionLabel->font();
    bold.setBold(true);
    bold.setPixelSize(18);
    versionLabel->setFont(bold);
    layout->addWidget(versionLabel);

    layout->addWidget(new QLabel(QStringLiteral("Arguments received (%1):").arg(arguments.size()), &window));
    auto* argumentsView = new QPlainTextEdit(arguments.join(QLatin1Char('\n')), &window);
    argumentsView->setObjectName(QStringLiteral("argumentsView"));
    argumentsView->setReadOnly(true);
    layout->addWidget(argumentsView);

    if (!recorded)
        layout->addWidget(new QLabel(QStringLiteral("Could not write client_args.txt in this folder."), &window));

    auto* closeButton = new QPushButton(QStringLiteral("Close"), &window);
    QObject::connect(closeButton, &QPushButton::clicked, &window, &QWidget::close);
    layout->addWidget(closeButton);

    window.show();
    return app.exec();
}
