#pragma once

// The colours of one skin. Every painter takes its colours from here, so a skin's images agree
// with each other; the hovered and pressed looks are derived from these in the painters.

#include <QColor>

namespace MosslarkSkin {

struct Theme
{
    // Top band with the product name and the window buttons.
    QColor bandTop;
    QColor bandBottom;
    QColor bandHighlight; // one line along the top edge
    QColor bandGlow;      // soft light behind the logo, alpha included

    // The rest of the window.
    QColor bodyTop;
    QColor bodyBottom;
    QColor windowEdge; // one-pixel outline of the whole window

    // The accent: the line under the band, the progress chunks and the start button.
    QColor accent;
    QColor accentLight;
    QColor accentDark;

    // The product name: the first syllable in nameColour, the second in nameAccentColour.
    QColor nameColour;
    QColor nameAccentColour;

    // The frame around the content area (a white page lies inside).
    QColor frameOuter;
    QColor frameInner;

    // The light plate under the grey legal notice.
    QColor plateTop;
    QColor plateBottom;
    QColor plateBorder;

    // The recess under the status line, the progress track and the buttons.
    QColor consoleFill;
    QColor consoleBorder;

    // The progress track.
    QColor trackFill;
    QColor trackShadow;
    QColor trackEdgeLight;

    // The start button (white bold text) and the small text buttons (white text).
    QColor primaryTop;
    QColor primaryBottom;
    QColor primaryBorder;
    QColor secondaryTop;
    QColor secondaryBottom;
    QColor secondaryBorder;

    // The glyph buttons of the band.
    QColor glyph;
    QColor glyphActive;
    QColor closeHover;

    // The copyright mark.
    QColor mark;
};

// The dark moss-green skin the launcher window uses.
Theme vornTheme();
// A light skin with a slate-blue band and an amber accent.
Theme keliTheme();
// A dark plum skin with a coral accent.
Theme drasselTheme();

} // namespace MosslarkSkin
