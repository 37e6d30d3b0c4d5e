// The reference for the launcher's start-up: the least a Qt program does to show a frameless
// 650 x 435 window with the launcher's title.

#include <QApplication>
#include <QWidget>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowFlags(Qt::FramelessWindowHint);
    window.setFixedSize(650, 435);
    window.setWindowTitle(QStringLiteral("Mosslark beta"));
    window.show();
    return app.exec();
}
