/*
 * Hands tests the dialog's own widgets and runs its slots directly, so a test can change a
 * control, confirm and read the written file without clicking a button. It holds only a reference
 * to the dialog, which must outlive it.
 */
#pragma once

// Test access to the settings dialog's controls and slots.

#include "settings/ConfigWnd.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QSlider>

namespace Orvane {

class ConfigWndProbe
{
public:
    explicit ConfigWndProbe(ConfigWnd& dialog) : d(dialog) {}

    QComboBox* resolution() const { return d.resolutionBox; }
    QComboBox* graphics() const { return d.graphicsDetailBox; }
    QComboBox* antiAliasing() const { return d.antiAliasingBox; }
    QComboBox* texture() const { return d.textureSizeBox; }
    QComboBox* language() const { return d.languageBox; }
    QSlider* viewDistance() const { return d.viewDistanceSlider; }
    QSlider* volume() const { return d.volumeSlider; }
    QLabel* viewDistanceLabel() const { return d.viewDistanceLabel; }
    QLabel* volumeLabel() const { return d.volumeLabel; }
    QCheckBox* fullscreen() const { return d.fullscreenBox; }
    QCheckBox* invertMouse() const { return d.invertMouseBox; }
    QLabel* description() const { return d.descriptionLabel; }
    const std::vector<ResolutionEntry>& resolutions() const { return d.resolutions; }

    // The nine input controls in their description order.
    std::vector<QWidget*> inputs() const
    {
        // The focus test walks this list with the Tab key, so it must match the dialog's tab order
        // too: entry i goes with description i + 1.
        return {d.resolutionBox,      d.graphicsDetailBox, d.antiAliasingBox, d.textureSizeBox, d.languageBox,
                d.viewDistanceSlider, d.volumeSlider,      d.fullscreenBox,   d.invertMouseBox};
    }

    // Both slots run at once, even on a dialog that was never shown.
    void reset() { d.onReset(); }
    void confirm() { d.onConfirm(); }

private:
    ConfigWnd& d;
};

} // namespace Orvane
