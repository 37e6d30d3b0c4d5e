#pragma once

#include <QRect>
#include <QSize>

class QDialog;
class QVBoxLayout;
class QWidget;

// The frame both small dialogs' forms start with: the dialog named `name` unless it has a name,
// not modal by itself (the caller's exec() makes it modal), sized `size`, preferred size policy;
// a container widget "verticalLayoutWidget" at `containerGeometry` with the vertical layout
// "verticalLayout" (spacing 12, margins 10). UI thread only.
struct DialogFrame
{
    QWidget* container = nullptr;
    QVBoxLayout* layout = nullptr;

    static DialogFrame build(QDialog* dialog, const char* name, const QSize& size, const QRect& containerGeometry);
};
