#pragma once

// The window's skin: the "vorn" pictures and style sheets of the embedded resources. A picture
// that is not in the resources leaves its widget bare. The buttons that carry text dim it while
// they are disabled ("Update" while up to date, the main button during a download), so that they
// do not look pressable; their images stay.
namespace Orvane {

constexpr const char* kIconPath = ":/Resources/icon_vorn.png";
constexpr const char* kBackgroundPath = ":/Resources/background_vorn.png";
constexpr const char* kProgressBackgroundPath = ":/Resources/progressbg_vorn.png";
constexpr const char* kCopyrightIconPath = ":/Resources/copyright.png";

constexpr const char* kCloseButtonStyle =
    "QPushButton{background:url(:/Resources/closebtnnormal_vorn.png);border:0px;}"
    "QPushButton:hover{background:url(:/Resources/closebtnin_vorn.png);border:0px;}"
    "QPushButton:pressed{background:url(:/Resources/closebtndown_vorn.png);}";

constexpr const char* kMinimizeButtonStyle =
    "QPushButton{background:url(:/Resources/minbtnnormal_vorn.png);border:0px;}"
    "QPushButton:hover{background:url(:/Resources/minbtnin_vorn.png);border:0px;}"
    "QPushButton:pressed{background:url(:/Resources/minbtndown_vorn.png);}";

constexpr const char* kConfigButtonStyle =
    "QPushButton{background:url(:/Resources/configBtnNormal_vorn.png);border:0px;}"
    "QPushButton:hover{background:url(:/Resources/configBtnIn_vorn.png);border:0px;}"
    "QPushButton:pressed{background:url(:/Resources/configBtnDown_vorn.png);}";

constexpr const char* kStartButtonStyle =
    "QPushButton{font-weight:bold;color:#ffffff;font-size:24px;}"
    "QPushButton{background:url(:/Resources/startgamebtnnormal_vorn.png);border:0px;}"
    "QPushButton:hover{background:url(:/Resources/startgamebtnin_vorn.png);border:0px;}"
    "QPushButton:pressed{background:url(:/Resources/startgamebtndown_vorn.png);}"
    "QPushButton:disabled{color:rgba(255,255,255,96);}";

constexpr const char* kUpdateButtonStyle =
    "QPushButton{font-weight:normal;color:#ffffff;font-size:14px;}"
    "QPushButton{background:url(:/Resources/updatagamebtnnormal_vorn.png);border:0px;}"
    "QPushButton:hover{background:url(:/Resources/updatagamebtnin_vorn.png);border:0px;}"
    "QPushButton:pressed{background:url(:/Resources/updatagamebtndown_vorn.png);}"
    "QPushButton:disabled{color:rgba(255,255,255,96);}";

// The folder button looks like the update button.
constexpr const char* kFolderButtonStyle = kUpdateButtonStyle;

constexpr const char* kProgressBarStyle =
    "QProgressBar{border:0px;background-color:rgba(0,0,0,0);}"
    "QProgressBar:chunk{background:url(:/Resources/progress_vorn.png);width:8px;height:9px;}";

} // namespace Orvane
