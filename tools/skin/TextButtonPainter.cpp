#include "TextButtonPainter.h"

#include "PaintTools.h"
#include "Theme.h"

#include <QPainter>

#include <algorithm>

namespace MosslarkSkin {

QImage paintTextButton(const Theme& theme, TextButtonRole role, ButtonLook look, const QSize& size)
{
    QImage image = newImage(size);
    QPainter painter(&image);
    setUpPainter(painter);

    const bool primary = role == TextButtonRole::Primary;
    QColor top = primary ? theme.primaryTop : theme.secondaryTop;
    QColor bottom = primary ? theme.primaryBottom : theme.secondaryBottom;
    QColor border = primary ? theme.primaryBorder : theme.secondaryBorder;
    // The faces stay dark enough under white text in every look: hover lightens the top more
    // than the bottom, and the accent-coloured start button, already the lightest, less than the
    // others.
    switch (look) {
    case ButtonLook::Normal:
        break;
    case ButtonLook::Hover:
        top = mix(top, Qt::white, primary ? 0.10 : 0.16);
        bottom = mix(bottom, Qt::white, primary ? 0.05 : 0.08);
        border = mix(border, theme.accentLight, 0.75);
        break;
    case ButtonLook::Pressed:
        top = mix(top, Qt::black, 0.28);
        bottom = mix(bottom, Qt::black, 0.22);
        break;
    }

    const QRectF face(0, 0, size.width(), size.height());
    const qreal radius = std::min<qreal>(primary ? 8 : 4, size.height() / 4.0);
    paintPanel(painter, face, radius, top, bottom, border, look == ButtonLook::Pressed);

    if (primary && look != ButtonLook::Pressed) {
        // A gloss over the upper half gives the main button its lift.
        const QRectF gloss = face.adjusted(2, 2, -2, -size.height() / 2.0);
        painter.fillPath(
            roundedRect(gloss, radius - 2),
            verticalGradient(gloss.top(), gloss.bottom(), QColor(255, 255, 255, 44), QColor(255, 255, 255, 8)));
    }
    return image;
}

} // namespace MosslarkSkin
