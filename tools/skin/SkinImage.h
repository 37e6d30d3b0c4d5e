#pragma once

#include <QImage>
#include <QString>

namespace MosslarkSkin {

// One painted image and the resource file name it is written under.
struct SkinImage
{
    QString fileName;
    QImage image;
};

} // namespace MosslarkSkin
