#pragma once

#include "platform/DisplayModes.h"
#include "settings/ConfigFile.h"
#include "settings/ResolutionEntry.h"

#include <QDialog>
#include <functional>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLayout;
class QSlider;

namespace Orvane {

// The modal "Game Setting" dialog: the client's resolution, graphics detail, anti-aliasing,
// texture size, language, view distance, volume, full-screen start and mouse inversion. It reads
// its starting values from the client's configuration file once, at construction, and writes
// "config.new.txt" when the user presses OK; OK and Cancel both end it with close(). A panel
// describes the control that has the keyboard focus. UI thread only.
class ConfigWnd : public QDialog
{
    Q_OBJECT

public:
    // Where the resolution list comes from: the current display's modes in the order the system
    // reports them.
    using ModeSource = std::function<std::vector<Platform::DisplayMode>()>;

    // Builds the dialog on the current display's modes and the configuration file in the current
    // directory.
    explicit ConfigWnd(QWidget* parent = nullptr);
    // The same on the modes `modes` returns; the tests feed mode lists through it.
    ConfigWnd(QWidget* parent, ModeSource modes);
    ~ConfigWnd() override;

    // Chooses the configuration file and stores its entries into `map`; a file that cannot be read
    // leaves it unchanged.
    void readConfigFile(ConfigMap& map);
    // Sets the controls from the file's entries; missing or out-of-range values take the defaults.
    void applyConfig(const ConfigMap& map);
    // Writes the controls' state to "config.new.txt"; a file that cannot be written is not reported.
    void writeConfigFile();

private slots:
    void valueChanged_viewDist(int value);
    void valueChanged_volume(int value);
    // Shows the description of a control that gets the focus; always false, so every event
    // still reaches its control.
    bool eventFilter(QObject* watched, QEvent* event) override;
    void onReset();
    void onConfirm();
    void onCancel();

private:
    friend class ConfigWndProbe; // the dialog tests

    void buildForm();
    void fitToFont(QLayout* layout, int captionWidth);
    void fillResolutions();
    // Selects the first entry of `width` x `height`; false when the list has none.
    bool selectResolution(int width, int height);
    // The entry 1280 x 720 if the list has one, else entry 0 (nothing on an empty list).
    void selectDefaultResolution();

    QComboBox* resolutionBox = nullptr;
    QComboBox* graphicsDetailBox = nullptr;
    QComboBox* antiAliasingBox = nullptr;
    QComboBox* textureSizeBox = nullptr;
    QComboBox* languageBox = nullptr;
    QSlider* viewDistanceSlider = nullptr;
    QSlider* volumeSlider = nullptr;
    QLabel* viewDistanceLabel = nullptr;
    QLabel* volumeLabel = nullptr;
    QCheckBox* fullscreenBox = nullptr;
    QCheckBox* invertMouseBox = nullptr;
    QLabel* descriptionLabel = nullptr;
    std::vector<ResolutionEntry> resolutions;
    const int minViewDistance = 100;
    const int maxViewDistance = 1000;
    const int defaultGraphicsDetail = 1;
    const int defaultAntiAliasing = 0;
    const int defaultWidth = 1280;
    const int defaultHeight = 720;
    const int defaultVolume = 1; // full scale: 1.0 in the file, 100 on the slider
    const int defaultTextureSize = 0;
    const int defaultViewDistance = 420;
    const int defaultLanguage = 0;

    ModeSource modeSource;
};

} // namespace Orvane
