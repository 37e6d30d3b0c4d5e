#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

namespace MosslarkSkin {

// Where a background's parts lie, in window coordinates. An empty rectangle leaves that part out.
struct BackgroundLayout
{
    QSize size;
    int bandHeight = 0;    // the top band; the accent line lies just below it
    QPoint logo;           // top-left corner of the logo in the band
    int logoSize = 0;      // 0: no logo
    QPoint nameBaseline;   // start of the product name's baseline
    int namePixelSize = 0; // 0: no name
    QRect content;         // the area a white page covers; framed from outside
    QRect noticePlate;     // light plate under the grey notice
    QRect console;         // recess behind the status line, the progress track and the buttons
};

} // namespace MosslarkSkin
