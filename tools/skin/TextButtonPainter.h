#pragma once

// The buttons that carry a text of their own (drawn by the widget, in white): the primary start
// button in the accent colour and the secondary update and folder buttons. Each image is exactly
// the widget's size, because a style-sheet background tiles.

#include "ButtonLook.h"

#include <QImage>
#include <QSize>

namespace MosslarkSkin {

struct Theme;

enum class TextButtonRole
{
    Primary,
    Secondary
};

// One look of a text button of `size`. Hover lights the face and rings it in the accent; pressed
// sinks it, darker and lit from below.
QImage paintTextButton(const Theme& theme, TextButtonRole role, ButtonLook look, const QSize& size);

} // namespace MosslarkSkin
