/*
 * Holds the colour values of the three skins. Each function fills a default-constructed Theme
 * field by field and returns it by value, so the skins share no state and can be edited
 * separately. A field added to Theme needs a value in every function here, because a default
 * QColor is invalid.
 */
#include "Theme.h"

namespace MosslarkSkin {

Theme vornTheme()
{
    Theme t;
    // The single-number form takes 0xRRGGBB and ignores alpha, so the colour is opaque: 0x2c4139
    // is red 44, green 65, blue 57.
    t.bandTop = QColor(0x2c4139);
    t.bandBottom = QColor(0x1b2a25);
    t.bandHighlight = QColor(0x4a6a5d);
    // The four-number form is needed for alpha; 46 of 255 is about 18 percent cover.
    t.bandGlow = QColor(140, 200, 90, 46);

    t.bodyTop = QColor(0x1f2f2a);
    t.bodyBottom = QColor(0x15211d);
    t.windowEdge = QColor(0x0a110e);

    t.accent = QColor(0x76b843);
    // paintTextButton also mixes this into the border of a hovered text button.
    t.accentLight = QColor(0xaee06b);
    t.accentDark = QColor(0x3f7d22);

    t.nameColour = QColor(0xeef4ef);
    t.nameAccentColour = QColor(0x9fd65c);

    t.frameOuter = QColor(0x0b1310);
    t.frameInner = QColor(0x4f6e61);

    t.plateTop = QColor(0xe9efea);
    t.plateBottom = QColor(0xd9e2dc);
    t.plateBorder = QColor(0x0c1411);

    // Darker than bodyBottom in every skin, the light one included, which makes the area read as
    // sunken.
    t.consoleFill = QColor(0x111b17);
    t.consoleBorder = QColor(0x33493f);

    t.trackFill = QColor(0x0a100e);
    t.trackShadow = QColor(0x050807);
    t.trackEdgeLight = QColor(0x4b6a5c);

    // This is the resting face; paintTextButton mixes in white for hover, so a lighter value here
    // also brings the hovered face closer to its white text.
    t.primaryTop = QColor(0x529a2e);
    t.primaryBottom = QColor(0x2b6315);
    t.primaryBorder = QColor(0x122a08);
    t.secondaryTop = QColor(0x456358);
    t.secondaryBottom = QColor(0x2a3f37);
    t.secondaryBorder = QColor(0x0b1310);

    // Used only at rest; paintWindowButton switches to glyphActive for both hover and pressed.
    t.glyph = QColor(0xc9d8d0);
    t.glyphActive = QColor(0xffffff);
    t.closeHover = QColor(0xc8423a);

    t.mark = QColor(0x626262);
    return t;
}

Theme keliTheme()
{
    Theme t;
    t.bandTop = QColor(0x35507a);
    t.bandBottom = QColor(0x233858);
    t.bandHighlight = QColor(0x5674a0);
    t.bandGlow = QColor(255, 200, 110, 36);

    t.bodyTop = QColor(0xe8edf3);
    t.bodyBottom = QColor(0xd3dbe6);
    t.windowEdge = QColor(0x17243a);

    t.accent = QColor(0xe0a235);
    t.accentLight = QColor(0xf6cc6e);
    t.accentDark = QColor(0xa8701a);

    // The band is dark although the body is light, so the name and the button glyphs keep light
    // colours here.
    t.nameColour = QColor(0xf4f7fb);
    t.nameAccentColour = QColor(0xf6c35a);

    t.frameOuter = QColor(0x8795aa);
    t.frameInner = QColor(0xfbfcfe);

    t.plateTop = QColor(0xf4f6f9);
    t.plateBottom = QColor(0xe6ebf1);
    t.plateBorder = QColor(0xa3afc0);

    t.consoleFill = QColor(0xc9d2de);
    t.consoleBorder = QColor(0xadb9c9);

    t.trackFill = QColor(0x2a3a52);
    t.trackShadow = QColor(0x1a2638);
    t.trackEdgeLight = QColor(0xf7f9fc);

    t.primaryTop = QColor(0xd99a30);
    t.primaryBottom = QColor(0xa56a14);
    t.primaryBorder = QColor(0x6b440a);
    t.secondaryTop = QColor(0x4a6792);
    t.secondaryBottom = QColor(0x2d4469);
    t.secondaryBorder = QColor(0x1a2a45);

    t.glyph = QColor(0xd4ddea);
    t.glyphActive = QColor(0xffffff);
    // paintWindowButton derives the hovered border and the pressed fill from this red, so one
    // change shifts all of them.
    t.closeHover = QColor(0xc8423a);

    t.mark = QColor(0x626262);
    return t;
}

Theme drasselTheme()
{
    Theme t;
    t.bandTop = QColor(0x3b2c42);
    t.bandBottom = QColor(0x271d2d);
    t.bandHighlight = QColor(0x5b4763);
    t.bandGlow = QColor(240, 140, 110, 40);

    t.bodyTop = QColor(0x2b2131);
    t.bodyBottom = QColor(0x1c1520);
    t.windowEdge = QColor(0x0e0a10);

    t.accent = QColor(0xe0846a);
    t.accentLight = QColor(0xf4b29c);
    t.accentDark = QColor(0xa4503a);

    t.nameColour = QColor(0xf5eff6);
    t.nameAccentColour = QColor(0xf0a088);

    // The same near-black also serves windowEdge, plateBorder and secondaryBorder; change the four
    // together to keep the outlines matched.
    t.frameOuter = QColor(0x0e0a10);
    t.frameInner = QColor(0x5e4a66);

    t.plateTop = QColor(0xefe9f0);
    t.plateBottom = QColor(0xe0d7e2);
    t.plateBorder = QColor(0x0e0a10);

    t.consoleFill = QColor(0x17111a);
    t.consoleBorder = QColor(0x46364d);

    t.trackFill = QColor(0x0f0b11);
    t.trackShadow = QColor(0x070508);
    t.trackEdgeLight = QColor(0x55425c);

    t.primaryTop = QColor(0xc9664c);
    t.primaryBottom = QColor(0x8c3a28);
    t.primaryBorder = QColor(0x3e160d);
    t.secondaryTop = QColor(0x5a4662);
    t.secondaryBottom = QColor(0x3a2c40);
    t.secondaryBorder = QColor(0x0e0a10);

    t.glyph = QColor(0xdccfe0);
    t.glyphActive = QColor(0xffffff);
    t.closeHover = QColor(0xc8423a);

    t.mark = QColor(0x626262);
    return t;
}

} // namespace MosslarkSkin
