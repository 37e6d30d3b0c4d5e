#include "launcher/WebLinkOpener.h"

#include <QDesktopServices>
#include <QMouseEvent>
#include <QTextEdit>
#include <QUrl>

namespace Orvane {

WebLinkOpener::WebLinkOpener(QTextEdit* textEdit) : QObject(textEdit), view(textEdit), viewport(textEdit->viewport()) {}

void WebLinkOpener::attach(QTextEdit* textEdit)
{
    if (textEdit->findChild<WebLinkOpener*>(QString(), Qt::FindDirectChildrenOnly))
        return;
    auto* opener = new WebLinkOpener(textEdit);
    opener->viewport->setMouseTracking(true);
    opener->viewport->installEventFilter(opener);
}

bool WebLinkOpener::eventFilter(QObject* watched, QEvent* event)
{
    // Compared with the viewport kept at attach(): while the text box is being destroyed its
    // viewport still sends events, and the text box can no longer be asked for it.
    if (watched != viewport)
        return false;
    if (event->type() == QEvent::MouseMove) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (view->anchorAt(mouse->pos()).isEmpty())
            viewport->unsetCursor();
        else
            viewport->setCursor(Qt::PointingHandCursor);
    } else if (event->type() == QEvent::MouseButtonRelease) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        // The notes come from a server: only web addresses leave the prompt, never a local file
        // or another program's scheme.
        const QUrl url(view->anchorAt(mouse->pos()), QUrl::StrictMode);
        const QString scheme = url.scheme().toLower();
        if (mouse->button() == Qt::LeftButton && (scheme == QLatin1String("http") || scheme == QLatin1String("https")))
            QDesktopServices::openUrl(url);
    }
    return false; // selecting text still works
}

} // namespace Orvane
