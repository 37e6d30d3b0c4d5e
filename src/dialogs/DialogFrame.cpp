/*
 * Sets up the dialog, then hangs a container and a vertical layout on it and hands both back for
 * the form to fill.
 */
#include "dialogs/DialogFrame.h"

#include <QDialog>
#include <QVBoxLayout>

DialogFrame DialogFrame::build(QDialog* dialog, const char* name, const QSize& size, const QRect& containerGeometry)
{
    if (dialog->objectName().isEmpty())
        dialog->setObjectName(QLatin1String(name));
    dialog->setWindowModality(Qt::NonModal);
    dialog->resize(size);
    dialog->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);

    DialogFrame frame;
    // Qt parentage owns both objects: deleting the dialog deletes the container and its layout, so
    // callers never delete the returned pointers.
    frame.container = new QWidget(dialog);
    frame.container->setObjectName(QStringLiteral("verticalLayoutWidget"));
    frame.container->setGeometry(containerGeometry);
    frame.layout = new QVBoxLayout(frame.container);
    frame.layout->setObjectName(QStringLiteral("verticalLayout"));
    frame.layout->setSpacing(12);
    frame.layout->setContentsMargins(10, 10, 10, 10);
    return frame;
}
