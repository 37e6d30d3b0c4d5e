#include "SkinCatalog.h"

#include "BackgroundLayout.h"
#include "BackgroundPainter.h"
#include "IconPainter.h"
#include "NoticeMarkPainter.h"
#include "ProgressPainter.h"
#include "TextButtonPainter.h"
#include "Theme.h"
#include "WindowButtonPainter.h"

namespace MosslarkSkin {

namespace {

// The launcher window's geometry (650 × 435): the page at 37,66 579 × 276; the status line at
// 35,355, the progress track at 35,385, the start button at 425,360 and the update and folder
// buttons at 555,365 and 555,395 on a dark console; the grey notice at 50,400 with its mark at
// 33,408 on a light plate inside it; the window buttons at y 5 in the band.
BackgroundLayout vornLayout()
{
    BackgroundLayout layout;
    layout.size = QSize(650, 435);
    layout.bandHeight = 56;
    layout.logo = QPoint(30, 12);
    layout.logoSize = 32;
    layout.nameBaseline = QPoint(74, 38);
    layout.namePixelSize = 26;
    layout.content = QRect(37, 66, 579, 276);
    layout.noticePlate = QRect(28, 401, 386, 24);
    layout.console = QRect(24, 350, 604, 81);
    return layout;
}

// The keli background is larger (914 × 557); its page and footer follow the same pattern.
BackgroundLayout keliLayout()
{
    BackgroundLayout layout;
    layout.size = QSize(914, 557);
    layout.bandHeight = 64;
    layout.logo = QPoint(30, 12);
    layout.logoSize = 40;
    layout.nameBaseline = QPoint(82, 43);
    layout.namePixelSize = 28;
    layout.content = QRect(36, 80, 842, 380);
    layout.noticePlate = QRect(30, 518, 470, 28);
    return layout;
}

// drassel has the launcher window's size and a plainer face: no console.
BackgroundLayout drasselLayout()
{
    BackgroundLayout layout = vornLayout();
    layout.console = QRect();
    return layout;
}

struct LookName
{
    ButtonLook look;
    const char* lower;   // "normal", "in", "down"
    const char* capital; // "Normal", "In", "Down"
};

const LookName kLooks[] = {
    {ButtonLook::Normal, "normal", "Normal"},
    {ButtonLook::Hover, "in", "In"},
    {ButtonLook::Pressed, "down", "Down"},
};

// The window buttons' file stems; the settings button's looks are spelt with capitals.
struct WindowButtonFiles
{
    const char* stem;
    WindowGlyph glyph;
    bool capitalLooks;
};

const WindowButtonFiles kWindowButtons[] = {
    {"closebtn", WindowGlyph::Close, false},
    {"minbtn", WindowGlyph::Minimize, false},
    {"configBtn", WindowGlyph::Settings, true},
};

QString fileName(const char* stem, const char* look, const char* tag)
{
    return QStringLiteral("%1%2_%3.png").arg(QLatin1String(stem), QLatin1String(look), QLatin1String(tag));
}

// The window buttons, the start button when the skin has one and the update button, three looks each.
void addButtons(std::vector<SkinImage>& images, const Theme& theme, const char* tag, int windowButtonSize,
                bool withStartButton, const QSize& updateButtonSize)
{
    for (const WindowButtonFiles& button : kWindowButtons) {
        for (const LookName& look : kLooks)
            images.push_back({fileName(button.stem, button.capitalLooks ? look.capital : look.lower, tag),
                              paintWindowButton(theme, button.glyph, look.look, windowButtonSize)});
    }
    if (withStartButton) {
        for (const LookName& look : kLooks)
            images.push_back({fileName("startgamebtn", look.lower, tag),
                              paintTextButton(theme, TextButtonRole::Primary, look.look, QSize(128, 64))});
    }
    for (const LookName& look : kLooks)
        images.push_back({fileName("updatagamebtn", look.lower, tag),
                          paintTextButton(theme, TextButtonRole::Secondary, look.look, updateButtonSize)});
}

} // namespace

std::vector<SkinImage> paintAllImages()
{
    std::vector<SkinImage> images;

    const Theme vorn = vornTheme();
    images.push_back({QStringLiteral("background_vorn.png"), paintBackground(vorn, vornLayout())});
    images.push_back({QStringLiteral("icon_vorn.png"), paintIcon(vorn, 32)});
    addButtons(images, vorn, "vorn", 22, true, QSize(64, 24));
    images.push_back({QStringLiteral("progress_vorn.png"), paintProgressChunk(vorn, QSize(8, 9))});
    images.push_back({QStringLiteral("progressbg_vorn.png"), paintProgressTrack(vorn, QSize(390, 13))});

    const Theme keli = keliTheme();
    images.push_back({QStringLiteral("background_keli.png"), paintBackground(keli, keliLayout())});
    images.push_back({QStringLiteral("icon_keli.png"), paintIcon(keli, 48)});
    addButtons(images, keli, "keli", 20, false, QSize(93, 26));
    images.push_back({QStringLiteral("progress_keli.png"), paintProgressChunk(keli, QSize(8, 9))});
    images.push_back({QStringLiteral("progressbg_keli.png"), paintProgressTrack(keli, QSize(370, 16))});

    const Theme drassel = drasselTheme();
    images.push_back({QStringLiteral("background_drassel.png"), paintBackground(drassel, drasselLayout())});
    images.push_back({QStringLiteral("icon_drassel.png"), paintIcon(drassel, 64)});

    images.push_back({QStringLiteral("copyright.png"), paintNoticeMark(vorn.mark, 16)});
    return images;
}

} // namespace MosslarkSkin
